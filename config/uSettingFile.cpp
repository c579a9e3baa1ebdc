#include "config/uSettingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "config/qzStream.h"
#include "platform/vcl/messages.h"
#include "support/qzFileUtil.h"
#include "support/qzListUtil.h"

namespace config {

namespace {

// A stream over an open file descriptor, which it closes. Reads go through a
// buffer, since the stream reader asks for a few bytes at a time.
class TFileStream : public TStream {
 public:
  explicit TFileStream(int Fd) : FFd(Fd) {}
  ~TFileStream() override {
    if (FFd >= 0) ::close(FFd);
  }

  int64_t Read(void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    if (FNext == FEnd) {
      if (FBuffer.empty()) FBuffer.resize(kReadBufferSize);
      const ssize_t N = Retry([&] { return ::read(FFd, FBuffer.data(), FBuffer.size()); });
      if (N <= 0) return 0;
      FNext = 0;
      FEnd = static_cast<size_t>(N);
    }
    const size_t N = std::min(static_cast<size_t>(Count), FEnd - FNext);
    std::memcpy(Buffer, FBuffer.data() + FNext, N);
    FNext += N;
    return static_cast<int64_t>(N);
  }

  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    const ssize_t N =
        Retry([&] { return ::write(FFd, Buffer, static_cast<size_t>(Count)); });
    return N < 0 ? 0 : N;
  }

  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    // Bytes buffered ahead are given back before the file position moves.
    const off_t Ahead = static_cast<off_t>(FEnd - FNext);
    FNext = FEnd = 0;
    off_t Position;
    switch (Origin) {
      case TSeekOrigin::soBeginning: Position = ::lseek(FFd, Offset, SEEK_SET); break;
      case TSeekOrigin::soCurrent: Position = ::lseek(FFd, Offset - Ahead, SEEK_CUR); break;
      default: Position = ::lseek(FFd, Offset, SEEK_END); break;
    }
    return Position;
  }

  // Flushes the file to disk and closes it; EWriteError when either fails.
  void SyncAndClose() {
    const int Fd = FFd;
    FFd = -1;
    const bool Synced = ::fsync(Fd) == 0;
    if (::close(Fd) != 0 || !Synced) throw vcl::EWriteError(SWriteError);
  }

 private:
  template <class F>
  static ssize_t Retry(F&& Call) {
    ssize_t N;
    do N = Call();
    while (N < 0 && errno == EINTR);
    return N;
  }

  static constexpr size_t kReadBufferSize = 64 * 1024;
  int FFd;
  std::vector<char> FBuffer;  // made by the first read
  size_t FNext = 0;
  size_t FEnd = 0;
};

// Flushes the directory entries of Directory to disk. A failure is not
// reported: the save has already taken effect.
void SyncDirectory(const std::string& Directory) {
  const int Fd = ::open(Directory.empty() ? "." : Directory.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return;
  ::fsync(Fd);
  ::close(Fd);
}

// Replaces the plain stored passwords of Tree's users with their hashes.
// Costs a tenth of a second or more per plain password and nothing for the
// others; a tree without plain passwords is not changed at all.
void HashStoredPasswords(TSettings& Tree) {
  // A root holds users branches only (TSettings::InsertItem).
  for (int32_t B = 0; B < Tree.Count(); ++B) {
    auto* Users = static_cast<TUserSettings*>(Tree.Items(B));
    for (int32_t I = 0; I < Users->UserCount(); ++I) Users->Users(I)->HashStoredPassword();
  }
}

// Closes a file descriptor at the end of its scope.
class TFdGuard {
 public:
  explicit TFdGuard(int Fd) : FFd(Fd) {}
  ~TFdGuard() {
    if (FFd >= 0) ::close(FFd);
  }
  TFdGuard(const TFdGuard&) = delete;
  TFdGuard& operator=(const TFdGuard&) = delete;
  int Get() const { return FFd; }
  // Closes now; false when the close fails.
  bool Close() {
    const int Fd = FFd;
    FFd = -1;
    return ::close(Fd) == 0;
  }

 private:
  int FFd;
};

// Deletes a file at the end of its scope unless it was kept.
class TFileRemover {
 public:
  explicit TFileRemover(std::string Name) : FName(std::move(Name)) {}
  ~TFileRemover() {
    if (!FName.empty()) ::unlink(FName.c_str());
  }
  TFileRemover(const TFileRemover&) = delete;
  TFileRemover& operator=(const TFileRemover&) = delete;
  void Keep() { FName.clear(); }

 private:
  std::string FName;
};

// Whether Name is a regular file readable and writable by its owner only
// (not a symbolic link).
bool IsOwnerOnlyFile(const std::string& Name) {
  struct stat St {};
  return ::lstat(Name.c_str(), &St) == 0 && S_ISREG(St.st_mode) && (St.st_mode & 077) == 0;
}

// Copies the content of Source into a new file of mode 0600 in Directory,
// flushed to disk, which then takes the name Target in one rename. False
// when any step fails; no file is then left behind.
bool CopyToNewFile(const std::string& Source, const std::string& Directory,
                   const std::string& Target) {
  TFdGuard In(::open(Source.c_str(), O_RDONLY | O_CLOEXEC));
  if (In.Get() < 0) return false;
  std::string Copy;
  try {
    Copy = corvane::MakeTempFile(Directory);
  } catch (const corvane::EFileOperation&) {
    return false;
  }
  TFileRemover Remover(Copy);
  TFdGuard Out(::open(Copy.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (Out.Get() < 0) return false;
  std::vector<char> Buffer(64 * 1024);
  for (;;) {
    const ssize_t N = ::read(In.Get(), Buffer.data(), Buffer.size());
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return false;
    if (N == 0) break;
    for (ssize_t Done = 0; Done < N;) {
      const ssize_t W = ::write(Out.Get(), Buffer.data() + Done, static_cast<size_t>(N - Done));
      if (W < 0 && errno == EINTR) continue;
      if (W <= 0) return false;
      Done += W;
    }
  }
  if (::fsync(Out.Get()) != 0 || !Out.Close()) return false;
  if (std::rename(Copy.c_str(), Target.c_str()) != 0) return false;
  Remover.Keep();
  return true;
}

void WriteTemporaryFile(const std::string& Temp, TSettings& Tree) {
  const int Fd = ::open(Temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (Fd < 0) throw vcl::EStreamError(vcl::Format(SFCreateError, Temp));
  TFileStream Stream(Fd);
  WriteStream(Stream, Tree);
  Stream.SyncAndClose();
}

// The current file becomes the backup while it keeps its name, until the new
// content takes its place in one rename. The backup is a second link to the
// current file when that file is readable by its owner only; otherwise (a
// file written by hand with a wider mode, or a file system without hard
// links) it is a copy of the file made with mode 0600, so that the backup
// never shows its content, plain passwords of an older file included, to
// anyone else.
void ReplaceWithBackup(const std::string& Temp, const std::string& FileName,
                       const std::string& Directory) {
  if (vcl::FileExists(FileName)) {
    const std::string Bak = vcl::ChangeFileExt(FileName, SBackupExtension);
    if (vcl::FileExists(Bak)) corvane::DeleteFileChecked(Bak);
    const bool Linked = IsOwnerOnlyFile(FileName) && ::link(FileName.c_str(), Bak.c_str()) == 0;
    if (!Linked && !CopyToNewFile(FileName, Directory, Bak))
      throw corvane::EFileOperation(vcl::Format(SUnableToRenameFile, FileName, Bak));
  }
  if (std::rename(Temp.c_str(), FileName.c_str()) != 0)
    throw corvane::EFileOperation(vcl::Format(SUnableToRenameFile, Temp, FileName));
}

}  // namespace

std::string SettingsFilePath() { return corvane::PathBesideExecutable(SSettingsFileName); }

void LoadSettingsFile(const std::string& FileName, TSettings& Settings) {
  support::TCursorGuard Cursor(vcl::crHourGlass);
  {
    const int Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) throw vcl::EStreamError(vcl::Format(SFOpenError, FileName));
    TFileStream Stream(Fd);
    ReadStream(Stream, Settings);
  }
  HashStoredPasswords(Settings);
}

void SaveSettingsFile(const std::string& FileName, TSettings& Tree) {
  support::TCursorGuard Cursor(vcl::crHourGlass);
  // Trees read by LoadSettingsFile hold no plain passwords: this changes
  // nothing then, and it runs before the settings lock is taken.
  HashStoredPasswords(Tree);
  TSettingsLockGuard Lock;
  const std::string Directory = vcl::ExtractFilePath(FileName);
  const std::string Temp = corvane::MakeTempFile(Directory);
  TFileRemover Remover(Temp);
  WriteTemporaryFile(Temp, Tree);
  ReplaceWithBackup(Temp, FileName, Directory);
  Remover.Keep();
  SyncDirectory(Directory);
}

TSettings* LoadStartupSettings(vcl::TComponent* Owner) {
  // The tree is read, and the plain passwords of an older file hashed, while
  // it is private to this thread and without the settings lock: logins go on
  // against the configuration published before.
  std::unique_ptr<TSettings> Settings(CreateEmptySettings(nullptr));
  // The file supplies the users branch.
  delete GetUserSettings(*Settings);
  try {
    LoadSettingsFile(SettingsFilePath(), *Settings);
  } catch (...) {
    return nullptr;
  }
  if (Settings->Count() != 1) return nullptr;
  if (Owner) {
    TSettingsLockGuard Lock;
    try {
      Owner->InsertComponent(Settings.get());
    } catch (const vcl::Exception&) {
      return nullptr;  // a stored root name that another component of Owner has
    }
  }
  return Settings.release();
}

}  // namespace config
