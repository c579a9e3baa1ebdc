// The engine itself: its drivers, its configuration (persistent aliases in
// engine.ini), its system version record and the current session of each
// thread.
//
// engine.ini lies in the engine's home directory: the directory given by
// SetEngineHome (the server passes its --home), else $CORVANE_HOME, else the
// directory of the executable. Each section is a persistent alias; its lines
// are DRIVER= and the driver's parameters. A relative PATH is taken relative
// to the home directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/driver.h"
#include "platform/vcl/syncobjs.h"

namespace engine {

class TSession;

using TParamLines = std::vector<std::pair<std::string, std::string>>;

struct TAliasDef {
  std::string Name;
  std::string Driver;
  TParamLines Params;  // without DRIVER
};

// The engine's version record.
struct TSysVersion {
  uint16_t iVersion = 0;    // 500 or higher
  uint16_t iIntfLevel = 0;
  int32_t dateVer = 0;      // engine date: days since 0001-01-01
  int32_t timeVer = 0;      // engine time: milliseconds since midnight
};

inline constexpr uint16_t EngineVersion = 510;
inline constexpr uint16_t EngineInterfaceLevel = 500;

// Fills the version record.
void GetSysVersion(TSysVersion& Version);
// Engine date and time; raise the engine error for a value out of range.
int32_t DateEncode(int Year, int Month, int Day);
void DateDecode(int32_t Date, uint16_t& Month, uint16_t& Day, int16_t& Year);
int32_t TimeEncode(int Hour, int Minute, int MilliSecond);
// MilliSecond counts within the minute (0 .. 59999).
void TimeDecode(int32_t Time, uint16_t& Hour, uint16_t& Minute, uint16_t& MilliSecond);

// The current session of the calling thread; the default session until set.
TSession* GetCurrentSession();
void SetCurrentSession(TSession* Session);

// The engine's home directory (with a trailing '/').
void SetEngineHome(const std::string& Directory);
std::string EngineHome();
std::string EngineConfigFile();

// Registered drivers; SQLITE is always there.
void RegisterDriver(std::unique_ptr<IDriver> Driver);
IDriver* FindDriver(std::string_view Name);
std::vector<std::string> DriverNames();

// Persistent aliases, read from engine.ini at first use and again after
// ReloadConfig.
void ReloadConfig();
std::vector<std::string> PersistentAliasNames();
bool FindPersistentAlias(std::string_view Name, TAliasDef& Alias);
void AddPersistentAlias(const TAliasDef& Alias);   // replaces one of that name
void DeletePersistentAlias(std::string_view Name);
// Writes the persistent aliases to engine.ini (mode 0600, atomically).
void SaveConfig();

// The lock that guards the session list, the databases of all sessions and
// their shared handles. Not re-entrant; never held across a connect, a
// disconnect or any other call into a driver.
vcl::TMutex& EngineLock();

}  // namespace engine
