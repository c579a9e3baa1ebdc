/*
 * Finds a per-user directory for lock files and holds an exclusive, non-waiting flock on one file
 * in it. Only a lock refused because another holder has it stops the caller; every other failure
 * lets the process run.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace corvane {

namespace {

// lstat refuses a symbolic link. The directory must belong to the effective user and grant group
// and others nothing.
bool IsPrivateDirectory(const std::string& Path) {
  struct stat St{};
  return ::lstat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode) && St.st_uid == ::geteuid() &&
         (St.st_mode & 077) == 0;
}

}  // namespace

std::string TSingleInstance::RuntimeDirectory() {
  // $XDG_RUNTIME_DIR only has to be a directory; it is not checked for ownership.
  if (const char* Env = std::getenv("XDG_RUNTIME_DIR"); Env && *Env) {
    struct stat St{};
    if (::stat(Env, &St) == 0 && S_ISDIR(St.st_mode)) {
      std::string Dir = Env;
      if (Dir.back() != '/') Dir += '/';
      return Dir;
    }
  }
  // A directory of our own, so that nobody else can plant or hold the file.
  std::error_code Ignored;
  std::string Dir = (std::filesystem::temp_directory_path(Ignored) / ("corvane-" + std::to_string(::geteuid())))
                        .string();
  // An existing directory is accepted here, but only if the next check finds it private to this
  // user.
  if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (!IsPrivateDirectory(Dir)) return {};
  return Dir + '/';
}

TSingleInstance::TSingleInstance(std::string MutexName) {
  std::string Dir = RuntimeDirectory();
  // With no directory, FFileName stays empty and Acquire succeeds without any lock.
  if (!Dir.empty()) FFileName = Dir + MutexName + ".lock";
}

TSingleInstance::~TSingleInstance() { Release(); }

bool TSingleInstance::Acquire() {
  // A second Acquire while holding the lock succeeds again without reopening the file.
  if (FOwned) return true;
  if (FFileName.empty()) return true;
  // O_NOFOLLOW refuses a lock file that is a symbolic link.
  FHandle = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FHandle < 0) return true;
  int Result;
  do {
    // An interrupted flock is retried, so EINTR never counts as a failure.
    Result = ::flock(FHandle, LOCK_EX | LOCK_NB);
  } while (Result != 0 && errno == EINTR);
  if (Result == 0) {
    FOwned = true;
    return true;
  }
  // Only EWOULDBLOCK means another holder; any other error lets this process run unlocked.
  const bool HeldByOther = errno == EWOULDBLOCK;
  ::close(FHandle);
  FHandle = -1;
  return !HeldByOther;
}

void TSingleInstance::Release() {
  if (FHandle >= 0) {
    if (FOwned) ::flock(FHandle, LOCK_UN);
    ::close(FHandle);
  }
  FHandle = -1;
  FOwned = false;
}

}  // namespace corvane
