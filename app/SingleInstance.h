// The single-instance mutex: an exclusive lock (flock) on a lock file named
// after the mutex in the user's runtime directory ($XDG_RUNTIME_DIR, else a
// private directory "corvane-<uid>" in the temporary directory).
//
// The lock belongs to the open file, so it is released when the owning
// process ends in any way (kill -9 included): a later start takes it over and
// runs normally, which is what an abandoned mutex allows. The file itself is
// left in place; its presence means nothing.
#pragma once

#include <string>

namespace corvane {

class TSingleInstance {
 public:
  explicit TSingleInstance(std::string MutexName);
  // Releases the lock and closes the file.
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // Creates the lock file when missing and tries to take the lock without
  // waiting. False only when another live process holds it; any other
  // failure (no runtime directory, a file that cannot be opened) lets this
  // process run, as a failed wait on the mutex does.
  bool Acquire();
  void Release();
  bool Owned() const { return FOwned; }

  const std::string& FileName() const { return FFileName; }

  // The directory that holds the lock files, with a trailing '/'; empty when
  // none can be made.
  static std::string RuntimeDirectory();

 private:
  std::string FFileName;
  int FHandle = -1;
  bool FOwned = false;
};

}  // namespace corvane
