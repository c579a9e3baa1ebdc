/*
 * Resolves files kept beside the executable, performs delete, rename and backup steps that raise
 * EFileOperation, appends to a log, builds an operating-system text, and converts between string
 * lists and variant arrays. The executable path is read once and cached. HomeDirectory prefers an
 * override guarded by HomeLock, falls back to the executable's directory, and both
 * PathBesideExecutable and LogFileName build on it. BackupFile chains FileExists,
 * DeleteFileChecked and RenameFileChecked, so a failure at either step raises.
 */
#include "support/qzFileUtil.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>

#include "platform/vcl/syncobjs.h"

namespace corvane {

namespace {

constexpr const char* SUnableToDelete = "Unable to delete '%s'";
constexpr const char* SUnableToRename = "Unable to rename '%s' to '%s'";
constexpr const char* SUnableToCreateTemp = "Unable to create a temporary file in '%s'";
constexpr const char* SVersionFormat = "%s %d.%.2d (%s)";

std::string ReadExecutablePath() {
  char Buf[PATH_MAX];
  // readlink does not terminate the buffer, so only N bytes are used; a failure (-1) yields an
  // empty path.
  ssize_t N = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  return N > 0 ? std::string(Buf, N) : std::string();
}

// Keeps the lines of concurrent writers of the log apart.
vcl::TMutex& LogLock() {
  // The mutex is never destroyed, so it stays usable for log writes during static destruction.
  static auto* M = new vcl::TMutex();
  return *M;
}

vcl::TMutex HomeLock;
std::string HomeOverride GUARDED_BY(HomeLock);

}  // namespace

const std::string& ExecutablePath() {
  static const std::string Path = ReadExecutablePath();
  return Path;
}

std::string HomeDirectory() {
  {
    vcl::TMutexLock G(&HomeLock);
    // The override is copied out under the lock; the fallback needs no lock.
    if (!HomeOverride.empty()) return HomeOverride;
  }
  return vcl::ExtractFilePath(ExecutablePath());
}

void SetHomeDirectory(const std::string& Directory) {
  vcl::TMutexLock G(&HomeLock);
  HomeOverride = Directory;
  // For example, "/srv/data" becomes "/srv/data/"; an empty value stays empty, so HomeDirectory
  // falls back to the default.
  if (!HomeOverride.empty() && HomeOverride.back() != '/') HomeOverride += '/';
}

std::string PathBesideExecutable(const std::string& Name) {
  // Any slash counts as a directory part, so "./x" and "sub/x" are returned as given.
  if (Name.find('/') != std::string::npos) return Name;
  return HomeDirectory() + Name;
}

std::string MakeTempFile(const std::string& Directory) {
  // An empty Directory gives "./tmpXXXXXX". mkstemp rewrites the six X characters in place, which
  // is why a mutable buffer is passed.
  std::string Dir = Directory.empty() ? "./" : Directory;
  if (Dir.back() != '/') Dir += '/';
  std::string Template = Dir + "tmpXXXXXX";
  // mkstemp creates the file exclusively with mode 0600.
  int Fd = mkstemp(Template.data());
  if (Fd < 0) throw EFileOperation(vcl::Format(SUnableToCreateTemp, Directory));
  // Only the name is returned, so the descriptor is closed; the file stays on disk.
  close(Fd);
  return Template;
}

void DeleteFileChecked(const std::string& Name) {
  if (unlink(Name.c_str()) != 0) throw EFileOperation(vcl::Format(SUnableToDelete, Name));
}

void RenameFileChecked(const std::string& OldName, const std::string& NewName) {
  // With RENAME_NOREPLACE, the call fails instead of overwriting an existing NewName.
  int R = static_cast<int>(
      syscall(SYS_renameat2, AT_FDCWD, OldName.c_str(), AT_FDCWD, NewName.c_str(), RENAME_NOREPLACE));
  // EINVAL and ENOSYS mean the flag or the call is unsupported; any other error, such as an
  // existing target, raises directly.
  if (R != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without the no-replace rename: a hard link fails when the
    // target exists, which gives the same guarantee.
    R = link(OldName.c_str(), NewName.c_str());
    // When the old name cannot be unlinked, the new link is removed again so no second name is
    // left, and R = -1 makes the call raise.
    if (R == 0 && unlink(OldName.c_str()) != 0) {
      unlink(NewName.c_str());
      R = -1;
    }
  }
  if (R != 0) throw EFileOperation(vcl::Format(SUnableToRename, OldName, NewName));
}

void BackupFile(const std::string& Name) {
  if (!vcl::FileExists(Name)) return;
  std::string Bak = vcl::ChangeFileExt(Name, ".bak");
  // The old backup must go first, because RenameFileChecked never replaces an existing file.
  if (vcl::FileExists(Bak)) DeleteFileChecked(Bak);
  RenameFileChecked(Name, Bak);
}

void RaiseWarning(const std::string& Message) { throw EWarningMessage(Message); }

std::string LogFileName() {
  std::string Exe = vcl::ExtractFileName(ExecutablePath());
  // An executable name without extension gets ".log" appended.
  return HomeDirectory() + vcl::ChangeFileExt(Exe, ".log");
}

void WriteLog(const std::string& Text) {
  try {
    // The line is built before the lock is taken, so the lock covers only open, write and close.
    std::string Line = vcl::DateTimeToStr(vcl::Now()) + " " + Text + "\n";
    vcl::TMutexLock G(&LogLock());
    // The name is recomputed on every call, so a later SetHomeDirectory redirects the log.
    // O_APPEND with one write per line keeps each line whole at the end.
    int Fd = open(LogFileName().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (Fd < 0) return;
    ssize_t W = write(Fd, Line.data(), Line.size());
    (void)W;
    close(Fd);
  } catch (...) {
    // The log never reports its own failures.
  }
}

std::string WindowsVersionText() {
  struct utsname U {};
  uname(&U);
  int Major = 0, Minor = 0;
  // Fields that do not parse stay 0. The minor number is printed zero-padded to two digits, so 1
  // prints as 01.
  std::sscanf(U.release, "%d.%d", &Major, &Minor);
  std::string Pretty;
  std::ifstream In("/etc/os-release");
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=". A value of "X Y" in matching single or double quotes
    // becomes X Y.
    Pretty = Line.substr(12);
    if (Pretty.size() >= 2 && (Pretty.front() == '"' || Pretty.front() == '\'') &&
        Pretty.back() == Pretty.front())
      Pretty = Pretty.substr(1, Pretty.size() - 2);
    // Only the first PRETTY_NAME line is used; without one, the text is empty.
    break;
  }
  return vcl::Format(SVersionFormat, U.sysname, Major, Minor, Pretty);
}

}  // namespace corvane

namespace corvane {

void StringsFromVarArray(const com::Variant& Value, vcl::TStrings& Strings) {
  Strings.BeginUpdate();
  try {
    Strings.Clear();
    if (com::VarIsArray(Value) && com::VarArrayDimCount(Value) == 1) {
      // Both bounds are inclusive and the low bound may be anything: bounds 1 to 3 give three
      // lines.
      for (int32_t I = com::VarArrayLowBound(Value, 1), H = com::VarArrayHighBound(Value, 1); I <= H; ++I)
        Strings.Add(com::VarToStr(com::VarArrayGet(Value, {I})));
    }
  } catch (...) {
    // EndUpdate runs on both paths, so the update count stays balanced when a conversion throws.
    Strings.EndUpdate();
    throw;
  }
  Strings.EndUpdate();
}

com::Variant VarArrayFromStrings(const vcl::TStrings& Strings) {
  // An empty list gives Null, not an empty array.
  if (Strings.Count() == 0) return com::Null();
  // Bounds start at 0; three lines give bounds 0 to 2.
  com::Variant A = com::VarArrayCreate({0, Strings.Count() - 1}, com::varOleStr);
  for (int32_t I = 0; I < Strings.Count(); ++I) com::VarArrayPut(A, com::Variant(Strings.Get(I)), {I});
  return A;
}

}  // namespace corvane
