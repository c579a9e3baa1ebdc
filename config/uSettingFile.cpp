#include "config/uSettingFile.h"

#include <fcntl.h>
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

// Stored plain passwords become hashes when a tree is saved.
void HashStoredPasswords(TSettings& Tree) {
  if (Tree.Count() == 0) return;
  TUserSettings* Users = GetUserSettings(Tree);
  for (int32_t I = 0; I < Users->UserCount(); ++I) Users->Users(I)->HashStoredPassword();
}

void WriteTemporaryFile(const std::string& Temp, TSettings& Tree) {
  const int Fd = ::open(Temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (Fd < 0) throw vcl::EStreamError(vcl::Format(SFCreateError, Temp));
  TFileStream Stream(Fd);
  WriteStream(Stream, Tree);
  Stream.SyncAndClose();
}

// The current file becomes the backup by a second link to it, so that it
// keeps its name until the new content takes its place in one rename.
void ReplaceWithBackup(const std::string& Temp, const std::string& FileName) {
  if (vcl::FileExists(FileName)) {
    const std::string Bak = vcl::ChangeFileExt(FileName, SBackupExtension);
    if (vcl::FileExists(Bak)) corvane::DeleteFileChecked(Bak);
    if (::link(FileName.c_str(), Bak.c_str()) != 0)
      throw corvane::EFileOperation(vcl::Format(SUnableToRenameFile, FileName, Bak));
  }
  if (std::rename(Temp.c_str(), FileName.c_str()) != 0)
    throw corvane::EFileOperation(vcl::Format(SUnableToRenameFile, Temp, FileName));
}

}  // namespace

std::string SettingsFilePath() { return corvane::PathBesideExecutable(SSettingsFileName); }

void LoadSettingsFile(const std::string& FileName, TSettings& Settings) {
  support::TCursorGuard Cursor(vcl::crHourGlass);
  const int Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw vcl::EStreamError(vcl::Format(SFOpenError, FileName));
  TFileStream Stream(Fd);
  ReadStream(Stream, Settings);
}

void SaveSettingsFile(const std::string& FileName, TSettings& Tree) {
  TSettingsLockGuard Lock;
  support::TCursorGuard Cursor(vcl::crHourGlass);
  HashStoredPasswords(Tree);
  const std::string Directory = vcl::ExtractFilePath(FileName);
  const std::string Temp = corvane::MakeTempFile(Directory);
  try {
    WriteTemporaryFile(Temp, Tree);
    ReplaceWithBackup(Temp, FileName);
  } catch (...) {
    ::unlink(Temp.c_str());
    throw;
  }
  SyncDirectory(Directory);
}

TSettings* LoadStartupSettings(vcl::TComponent* Owner) {
  TSettingsLockGuard Lock;
  std::unique_ptr<TSettings> Settings(CreateEmptySettings(Owner));
  // The file supplies the users branch.
  delete GetUserSettings(*Settings);
  try {
    LoadSettingsFile(SettingsFilePath(), *Settings);
  } catch (...) {
    return nullptr;
  }
  if (Settings->Count() != 1) return nullptr;
  return Settings.release();
}

}  // namespace config
