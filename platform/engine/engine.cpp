/*
 * Keeps the engine's process-wide state: the registered drivers, the home directory and the
 * persistent aliases from engine.ini, all behind one mutex in a state object built on first use,
 * plus a separate engine lock and each thread's current session. The alias functions load the file
 * lazily through EnsureConfig and change only the in-memory list; SaveConfig writes the whole list
 * back. The date and time functions convert between calendar values and the engine's day and
 * millisecond numbers, and raise the engine error on out-of-range input.
 */
#include "platform/engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/pg_driver.h"
#include "platform/engine/internal/sqlite_driver.h"
#include "platform/engine/session.h"
#include "platform/vcl/sysutils.h"

namespace engine {

namespace {

using vcl::CivilFromDays;
using vcl::DaysFromCivil;
// Day 0 of the engine's date numbering is 0001-01-01.
const int64_t kDay0 = DaysFromCivil(1, 1, 1);

// Maps the three-letter month at the start of a __DATE__ text to 1 .. 12 by comparing only its
// first three characters; an unknown name gives 1.
int MonthOf(const char* Name) {
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int I = 0; I < 12; ++I)
    if (std::strncmp(Name, Months[I], 3) == 0) return I + 1;
  return 1;
}

// The engine's own settings. Lock order: the engine lock (sessions and
// databases) may be held when this one is taken, never the other way round.
struct TEngineState {
  vcl::TMutex Lock;
  // Empty means no home was set, and HomeLocked then falls back to the environment or the
  // executable's directory.
  std::string Home GUARDED_BY(Lock);
  // Drivers are added or replaced, never removed while the process runs.
  std::vector<std::unique_ptr<IDriver>> Drivers GUARDED_BY(Lock);
  // Cleared by SetEngineHome, so the aliases are read again from the new home at their next use.
  bool ConfigLoaded GUARDED_BY(Lock) = false;
  // Kept in file order; lookups compare names case-insensitively and take the first match, so a
  // section name repeated in the file yields two entries of which only the first is found.
  std::vector<TAliasDef> Aliases GUARDED_BY(Lock);
};

// Built once, on the first call, by the function-local static initialiser, which the language runs
// only once even when threads race. The object is allocated and never freed, so it stays valid for
// calls made while statics are being destroyed. The lock is held while the built-in drivers are
// added because Drivers is guarded by it.
TEngineState& State() {
  static TEngineState* S = [] {
    auto* Result = new TEngineState;
    vcl::TMutexLock Guard(&Result->Lock);
    Result->Drivers.push_back(internal::CreateSQLiteDriver());
    Result->Drivers.push_back(internal::CreatePostgreSQLDriver());
    return Result;
  }();
  return *S;
}

// The sessions, the databases of all sessions and their shared handles.
vcl::TMutex& TheEngineLock() {
  // Allocated and never freed, like the state object, so it outlives every static destructor.
  static vcl::TMutex* Lock = new vcl::TMutex;
  return *Lock;
}

// Null until the thread calls SetCurrentSession; GetCurrentSession then answers the default
// session.
thread_local TSession* CurrentSession = nullptr;

// readlink does not add a terminating NUL, so the text is built from the returned length N; one
// byte of the buffer is kept spare. A failure or an empty result gives "./".
std::string ExecutableDirectory() {
  char Buffer[4096];
  const ssize_t N = readlink("/proc/self/exe", Buffer, sizeof(Buffer) - 1);
  if (N <= 0) return "./";
  return vcl::ExtractFilePath(std::string(Buffer, static_cast<size_t>(N)));
}

// Example: "" gives "./", "/srv/db" gives "/srv/db/", and "/srv/db/" stays as it is.
std::string WithSlash(std::string Dir) {
  if (Dir.empty()) return "./";
  if (Dir.back() != '/') Dir += '/';
  return Dir;
}

// Nothing is cached: the environment is read on every call while no home is set, and an empty
// variable counts as unset.
std::string HomeLocked(TEngineState& S) REQUIRES(S.Lock) {
  if (!S.Home.empty()) return S.Home;
  if (const char* Env = std::getenv("CORVANE_HOME"); Env && *Env) return WithSlash(Env);
  return ExecutableDirectory();
}

// The list is cleared and marked loaded before the file is opened, so a missing file yields no
// aliases and is not retried until ReloadConfig or SetEngineHome. Blank lines, lines starting with
// ';' or '#', lines before the first section and lines without '=' are skipped. DRIVER (any case)
// sets the driver, the last one winning; every other line becomes a parameter. Example: with home
// "/srv/", "PATH=data" is stored as "/srv/data".
void LoadConfigLocked(TEngineState& S) REQUIRES(S.Lock) {
  S.Aliases.clear();
  S.ConfigLoaded = true;
  const std::string Home = HomeLocked(S);
  std::ifstream In(Home + "engine.ini");
  if (!In) return;
  std::string Line;
  TAliasDef* Current = nullptr;
  while (std::getline(In, Line)) {
    const std::string L = vcl::Trim(Line);
    if (L.empty() || L[0] == ';' || L[0] == '#') continue;
    if (L.front() == '[' && L.back() == ']') {
      S.Aliases.push_back(TAliasDef{vcl::Trim(L.substr(1, L.size() - 2)), {}, {}});
      // push_back may move the vector's storage, but Current is set again right after each
      // push_back, so it always points into the current storage.
      Current = &S.Aliases.back();
      continue;
    }
    if (!Current) continue;
    const size_t Eq = L.find('=');
    if (Eq == std::string::npos) continue;
    std::string Name = vcl::Trim(L.substr(0, Eq));
    std::string Value = vcl::Trim(L.substr(Eq + 1));
    if (vcl::SameTextAscii(Name, "DRIVER")) {
      Current->Driver = Value;
    } else {
      if (vcl::SameTextAscii(Name, "PATH") && !Value.empty() && Value[0] != '/')
        Value = Home + Value;
      Current->Params.emplace_back(std::move(Name), std::move(Value));
    }
  }
}

// Every alias accessor calls this under the lock, which makes the first access of any of them load
// the file.
void EnsureConfig(TEngineState& S) REQUIRES(S.Lock) {
  if (!S.ConfigLoaded) LoadConfigLocked(S);
}

}  // namespace

vcl::TMutex& EngineLock() { return TheEngineLock(); }

// Uses the compiler's build date and time of this file. Seconds are multiplied by 1000 because
// TimeEncode takes milliseconds within the minute, so 27 seconds become 27000.
void GetSysVersion(TSysVersion& Version) {
  static const char BuildDate[] = __DATE__;  // "Mmm dd yyyy"
  static const char BuildTime[] = __TIME__;  // "hh:mm:ss"
  Version.iVersion = EngineVersion;
  Version.iIntfLevel = EngineInterfaceLevel;
  // __DATE__ pads a one-digit day with a space, which atoi skips; atoi also stops at the space
  // after the day and at each ':' of the time.
  const int Day = std::atoi(BuildDate + 4);
  const int Year = std::atoi(BuildDate + 7);
  Version.dateVer = DateEncode(Year, MonthOf(BuildDate), Day);
  Version.timeVer = TimeEncode(std::atoi(BuildTime), std::atoi(BuildTime + 3),
                               std::atoi(BuildTime + 6) * 1000);
}

// Counts days from the first day of year 1: year 1, month 1, day 1 gives 0 and day 2 gives 1.
// Out-of-range parts raise DBIERR_INVALIDPARAM before any counting.
int32_t DateEncode(int Year, int Month, int Day) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > 31)
    DbiError(DBIERR_INVALIDPARAM, vcl::Format(consts::SInvalidDate, Year, Month, Day));
  return static_cast<int32_t>(DaysFromCivil(Year, static_cast<unsigned>(Month),
                                            static_cast<unsigned>(Day)) - kDay0);
}

// Inverse of DateEncode over 0 .. 3652058; any other number raises DBIERR_INVALIDPARAM.
void DateDecode(int32_t Date, uint16_t& Month, uint16_t& Day, int16_t& Year) {
  if (Date < 0 || Date > 3652058)  // 9999-12-31
    DbiError(DBIERR_INVALIDPARAM, vcl::Format(consts::SInvalidVersionDate, Date));
  int64_t Y;
  unsigned M, D;
  CivilFromDays(Date + kDay0, Y, M, D);
  Year = static_cast<int16_t>(Y);
  Month = static_cast<uint16_t>(M);
  Day = static_cast<uint16_t>(D);
}

// Example: hour 1, minute 2, 3000 ms gives (60 + 2) * 60000 + 3000 = 3723000.
int32_t TimeEncode(int Hour, int Minute, int MilliSecond) {
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || MilliSecond < 0 ||
      MilliSecond > 59999)
    DbiError(DBIERR_INVALIDPARAM, vcl::Format(consts::SInvalidTime, Hour, Minute, MilliSecond));
  return (Hour * 60 + Minute) * 60000 + MilliSecond;
}

// Example: 3723000 gives hour 3723000 / 3600000 = 1, minute 62 % 60 = 2 and 3723000 % 60000 = 3000
// ms.
void TimeDecode(int32_t Time, uint16_t& Hour, uint16_t& Minute, uint16_t& MilliSecond) {
  if (Time < 0 || Time >= 86400000)
    DbiError(DBIERR_INVALIDPARAM, vcl::Format(consts::SInvalidVersionTime, Time));
  Hour = static_cast<uint16_t>(Time / 3600000);
  Minute = static_cast<uint16_t>(Time / 60000 % 60);
  MilliSecond = static_cast<uint16_t>(Time % 60000);
}

TSession* GetCurrentSession() { return CurrentSession ? CurrentSession : Session(); }

void SetCurrentSession(TSession* S) { CurrentSession = S; }

// Because ConfigLoaded is cleared, aliases added or deleted but not yet saved are dropped when the
// next alias call reloads from the new home.
void SetEngineHome(const std::string& Directory) {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  S.Home = WithSlash(Directory);
  S.ConfigLoaded = false;
}

std::string EngineHome() {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  return HomeLocked(S);
}

std::string EngineConfigFile() { return EngineHome() + "engine.ini"; }

// A driver whose name matches one already registered (ignoring ASCII case) takes that one's place
// and position; otherwise it is appended.
void RegisterDriver(std::unique_ptr<IDriver> Driver) {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  for (auto& D : S.Drivers) {
    if (vcl::SameTextAscii(D->Name(), Driver->Name())) {
      D = std::move(Driver);
      return;
    }
  }
  S.Drivers.push_back(std::move(Driver));
}

// Answers the first driver whose name matches ignoring ASCII case, or null when none matches; the
// lock is released on return.
IDriver* FindDriver(std::string_view Name) {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  for (auto& D : S.Drivers)
    if (vcl::SameTextAscii(D->Name(), Name)) return D.get();
  return nullptr;
}

std::vector<std::string> DriverNames() {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  std::vector<std::string> Names;
  for (auto& D : S.Drivers) Names.push_back(D->Name());
  return Names;
}

// Rereads the file at once, discarding any alias changes not yet written by SaveConfig.
void ReloadConfig() {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  LoadConfigLocked(S);
}

std::vector<std::string> PersistentAliasNames() {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  EnsureConfig(S);
  std::vector<std::string> Names;
  for (const TAliasDef& A : S.Aliases) Names.push_back(A.Name);
  return Names;
}

// Copies the first alias whose name matches ignoring case into Alias; Alias is left untouched when
// none matches.
bool FindPersistentAlias(std::string_view Name, TAliasDef& Alias) {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  EnsureConfig(S);
  for (const TAliasDef& A : S.Aliases) {
    if (vcl::SameText(A.Name, Name)) {
      Alias = A;
      return true;
    }
  }
  return false;
}

// Changes only the in-memory list: a same-named alias is overwritten where it stands, else the
// alias is appended; SaveConfig makes it persistent.
void AddPersistentAlias(const TAliasDef& Alias) {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  EnsureConfig(S);
  for (TAliasDef& A : S.Aliases) {
    if (vcl::SameText(A.Name, Alias.Name)) {
      A = Alias;
      return;
    }
  }
  S.Aliases.push_back(Alias);
}

// Removes every alias of that name, not just the first.
void DeletePersistentAlias(std::string_view Name) {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  EnsureConfig(S);
  std::erase_if(S.Aliases, [&](const TAliasDef& A) { return vcl::SameText(A.Name, Name); });
}

// Writes in the layout LoadConfigLocked reads, rebuilt from the list alone, so comments and
// skipped lines of the old file are lost, and PATH values already made absolute are written
// absolute. The text goes to a ".tmp" file that is fsynced and then renamed over engine.ini, so a
// reader sees either the old file or the new one whole.
void SaveConfig() {
  TEngineState& S = State();
  vcl::TMutexLock Guard(&S.Lock);
  EnsureConfig(S);
  std::ostringstream Out;
  for (const TAliasDef& A : S.Aliases) {
    Out << '[' << A.Name << "]\n";
    Out << "DRIVER=" << A.Driver << '\n';
    for (const auto& [N, V] : A.Params) Out << N << '=' << V << '\n';
    Out << '\n';
  }
  const std::string Text = Out.str();
  const std::string FileName = HomeLocked(S) + "engine.ini";
  const std::string Temp = FileName + ".tmp";
  // O_TRUNC empties a temporary file left behind earlier; mode 0600 gives the owner alone read and
  // write access.
  const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) DbiError(DBIERR_INVALIDCFGFILE, vcl::SysErrorMessage(errno));
  const bool Written = ::write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size()) &&
                       ::fsync(Fd) == 0;
  ::close(Fd);
  // The rename happens only after a full write and a successful fsync; on any failure the
  // temporary file is removed and DBIERR_INVALIDCFGFILE is raised with the system message.
  if (!Written || ::rename(Temp.c_str(), FileName.c_str()) != 0) {
    const int Error = errno;
    ::unlink(Temp.c_str());
    DbiError(DBIERR_INVALIDCFGFILE, vcl::SysErrorMessage(Error));
  }
}

}  // namespace engine
