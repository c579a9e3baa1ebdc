#include "platform/com/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/com/comconst.h"
#include "platform/com/internal/format.h"

namespace com {

namespace {

using nlohmann::json;

// Empty segments are dropped, so "\\CLSID\\\\X\\" gives {"CLSID", "X"} and an empty or
// all-backslash path gives no parts, which the callers treat as the key itself. The views point
// into Path's storage, so they must not outlive it.
std::vector<std::string_view> SplitPath(std::string_view Path) {
  std::vector<std::string_view> Parts;
  while (!Path.empty()) {
    size_t P = Path.find('\\');
    std::string_view Part = Path.substr(0, P);
    if (!Part.empty()) Parts.push_back(Part);
    if (P == std::string_view::npos) break;
    Path.remove_prefix(P + 1);
  }
  return Parts;
}

// Reason is the system or parser text, placed into the SRegistryStoreError format together with
// the file name.
[[noreturn]] void StoreError(const std::string& FileName, const std::string& Reason) {
  throw ERegistryException(internal::FormatText(comconst::SRegistryStoreError, FileName.c_str(), Reason.c_str()));
}

// A key with no values or subkeys becomes "{}", and the "values" and "keys" members are written
// only when non-empty.
json ToJson(const TRegistryKey& Key) {
  json J = json::object();
  if (!Key.Values.empty()) {
    json V = json::object();
    for (const auto& [Name, Value] : Key.Values) V[Name] = Value;
    J["values"] = std::move(V);
  }
  if (!Key.Keys.empty()) {
    json K = json::object();
    for (const auto& [Name, Sub] : Key.Keys) K[Name] = ToJson(Sub);
    J["keys"] = std::move(K);
  }
  return J;
}

// Entries merge into Key. Because both maps ignore ASCII letter case, "ProgID" and "progid" in one
// object collapse into one entry that keeps the first spelling and the later value. A value that
// is not a string makes get throw, which ReadFile turns into a store error.
void FromJson(const json& J, TRegistryKey& Key) {
  if (!J.is_object()) throw std::runtime_error("a key is not an object");
  if (auto V = J.find("values"); V != J.end()) {
    for (auto It = V->begin(); It != V->end(); ++It) Key.Values[It.key()] = It->get<std::string>();
  }
  if (auto K = J.find("keys"); K != J.end()) {
    if (!K->is_object()) throw std::runtime_error("keys is not an object");
    for (auto It = K->begin(); It != K->end(); ++It) FromJson(*It, Key.Keys[It.key()]);
  }
}

// Holds flock on "<file>.lock" for its scope.
class TFileLock {
 public:
  // The lock is taken on a separate file, so it stays valid while WriteFile renames a new data
  // file over the old one. The directory is created first because open with O_CREAT does not
  // create parents.
  TFileLock(const std::string& FileName, bool Exclusive) {
    // find_last_of returns npos when there is no slash, and npos + 1 wraps to 0, so "reg.json"
    // gives an empty Dir while "a/b/reg.json" gives "a/b/".
    std::string Dir = FileName.substr(0, FileName.find_last_of('/') + 1);
    if (!Dir.empty()) MakeDirectories(Dir, FileName);
    std::string LockName = FileName + ".lock";
    FFd = ::open(LockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (FFd < 0) StoreError(FileName, vcl::SysErrorMessage(errno));
    // flock can be interrupted by a signal before it gets the lock, so EINTR retries. Any other
    // error closes the descriptor, because the destructor will not run when the constructor
    // throws.
    while (::flock(FFd, Exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        int Error = errno;
        ::close(FFd);
        StoreError(FileName, vcl::SysErrorMessage(Error));
      }
    }
  }
  ~TFileLock() {
    ::flock(FFd, LOCK_UN);
    ::close(FFd);
  }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

 private:
  // Each prefix ending at a slash is created in turn. For "a/b/", P=1 makes "a", P=3 makes "a/b"
  // and P=4 tries "a/b/" again, which EEXIST excuses. Starting at 1 skips the empty prefix of an
  // absolute path.
  static void MakeDirectories(const std::string& Dir, const std::string& FileName) {
    for (size_t P = 1; P <= Dir.size(); ++P) {
      if (P != Dir.size() && Dir[P] != '/') continue;
      std::string Part = Dir.substr(0, P);
      if (::mkdir(Part.c_str(), 0755) != 0 && errno != EEXIST) StoreError(FileName, vcl::SysErrorMessage(errno));
    }
  }
  int FFd = -1;
};

// Reads the file; the caller holds a lock.
TRegistryKey ReadFile(const std::string& FileName) {
  TRegistryKey Root;
  std::ifstream In(FileName, std::ios::binary);
  if (!In) {
    // A file that does not exist reads as an empty tree, so the first Update creates it. The
    // FileExists check covers an errno that ifstream did not set.
    if (errno == ENOENT || !vcl::FileExists(FileName)) return Root;
    StoreError(FileName, vcl::SysErrorMessage(errno));
  }
  std::stringstream Buffer;
  Buffer << In.rdbuf();
  std::string Text = Buffer.str();
  // An empty file, such as one just created, is also an empty tree rather than a parse error.
  if (Text.empty()) return Root;
  try {
    FromJson(json::parse(Text), Root);
  } catch (const std::exception& E) {
    StoreError(FileName, E.what());
  }
  return Root;
}

// write may accept only part of the buffer, so the loop continues from Done until every byte is
// written, and retries on EINTR.
void WriteAll(int Fd, const std::string& Text, const std::string& FileName) {
  size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) StoreError(FileName, vcl::SysErrorMessage(errno));
    Done += static_cast<size_t>(N);
  }
}

// Replaces the file atomically; the caller holds the exclusive lock.
void WriteFile(const std::string& FileName, const TRegistryKey& Root) {
  std::string Text = ToJson(Root).dump(2) + "\n";
  std::string TempName = FileName + ".tmp";
  // A temporary file left by a process that stopped while writing is
  // removed under the exclusive lock; the new one is then made afresh and
  // never through a link planted under its name.
  if (::unlink(TempName.c_str()) != 0 && errno != ENOENT) StoreError(FileName, vcl::SysErrorMessage(errno));
  // O_EXCL together with the unlink above guarantees a fresh file. Any existing name makes open
  // fail instead of writing through it.
  int Fd = ::open(TempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (Fd < 0) StoreError(FileName, vcl::SysErrorMessage(errno));
  // On a failure of write or fsync, the partial temporary file is closed and removed before the
  // exception goes on, and the old data file stays untouched.
  try {
    WriteAll(Fd, Text, FileName);
    if (::fsync(Fd) != 0) StoreError(FileName, vcl::SysErrorMessage(errno));
  } catch (...) {
    ::close(Fd);
    ::unlink(TempName.c_str());
    throw;
  }
  ::close(Fd);
  // rename replaces the old file in one step, so a reader holding only the shared lock sees either
  // the whole old tree or the whole new one.
  if (::rename(TempName.c_str(), FileName.c_str()) != 0) {
    int Error = errno;
    ::unlink(TempName.c_str());
    StoreError(FileName, vcl::SysErrorMessage(Error));
  }
  // Syncing the directory makes the rename itself durable. A directory that cannot be opened is
  // skipped without an error.
  std::string Dir = FileName.substr(0, FileName.find_last_of('/') + 1);
  int DirFd = ::open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFd >= 0) {
    ::fsync(DirFd);
    ::close(DirFd);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TRegistryKey

const TRegistryKey* TRegistryKey::FindKey(std::string_view Path) const {
  const TRegistryKey* Key = this;
  for (std::string_view Part : SplitPath(Path)) {
    auto It = Key->Keys.find(std::string(Part));
    if (It == Key->Keys.end()) return nullptr;
    Key = &It->second;
  }
  return Key;
}

// The const overload does the walk. Casting away const is sound here because this object is
// non-const.
TRegistryKey* TRegistryKey::FindKey(std::string_view Path) {
  return const_cast<TRegistryKey*>(static_cast<const TRegistryKey*>(this)->FindKey(Path));
}

TRegistryKey& TRegistryKey::CreateKey(std::string_view Path) {
  TRegistryKey* Key = this;
  // Map operator[] inserts a missing child, so every absent level is created. An empty path
  // returns this key.
  for (std::string_view Part : SplitPath(Path)) Key = &Key->Keys[std::string(Part)];
  return *Key;
}

bool TRegistryKey::DeleteKey(std::string_view Path) {
  std::vector<std::string_view> Parts = SplitPath(Path);
  // An empty path names the key itself, which cannot remove itself, so it reports false.
  if (Parts.empty()) return false;
  TRegistryKey* Parent = this;
  for (size_t I = 0; I + 1 < Parts.size(); ++I) {
    auto It = Parent->Keys.find(std::string(Parts[I]));
    if (It == Parent->Keys.end()) return false;
    Parent = &It->second;
  }
  return Parent->Keys.erase(std::string(Parts.back())) > 0;
}

std::optional<std::string> TRegistryKey::ReadString(std::string_view Name) const {
  auto It = Values.find(std::string(Name));
  if (It == Values.end()) return std::nullopt;
  return It->second;
}

// ---------------------------------------------------------------------------
// TRegistryStore

TRegistryStore::TRegistryStore(std::string FileName) : FFileName(std::move(FileName)) {}

std::string TRegistryStore::DefaultFileName() {
  // A non-empty CORVANE_REGISTRY wins outright. With no HOME either, the file ends up at
  // "./corvane/registry.json", relative to the working directory.
  if (const char* Path = std::getenv("CORVANE_REGISTRY"); Path && *Path) return Path;
  std::string Base;
  if (const char* Config = std::getenv("XDG_CONFIG_HOME"); Config && *Config) {
    Base = Config;
  } else if (const char* Home = std::getenv("HOME"); Home && *Home) {
    Base = std::string(Home) + "/.config";
  } else {
    Base = ".";
  }
  return Base + "/corvane/registry.json";
}

TRegistryStore TRegistryStore::Default() { return TRegistryStore(DefaultFileName()); }

TRegistryKey TRegistryStore::Load() const {
  TFileLock Lock(FFileName, false);
  return ReadFile(FFileName);
}

// If Change throws, WriteFile never runs and the lock is released by the destructor, so the file
// keeps its old contents.
void TRegistryStore::Update(const std::function<void(TRegistryKey& Root)>& Change) {
  TFileLock Lock(FFileName, true);
  TRegistryKey Root = ReadFile(FFileName);
  Change(Root);
  WriteFile(FFileName, Root);
}

// Each query reads and parses the whole file under its own shared lock.
bool TRegistryStore::KeyExists(std::string_view Path) const { return Load().FindKey(Path) != nullptr; }

std::optional<std::string> TRegistryStore::ReadString(std::string_view Path, std::string_view Name) const {
  TRegistryKey Root = Load();
  const TRegistryKey* Key = Root.FindKey(Path);
  return Key ? Key->ReadString(Name) : std::nullopt;
}

void TRegistryStore::WriteString(std::string_view Path, std::string_view Name, std::string_view Value) {
  Update([&](TRegistryKey& Root) { Root.CreateKey(Path).WriteString(Name, Value); });
}

void TRegistryStore::CreateKey(std::string_view Path) {
  Update([&](TRegistryKey& Root) { Root.CreateKey(Path); });
}

bool TRegistryStore::DeleteKey(std::string_view Path) {
  bool Deleted = false;
  // Deleted is captured by reference and set inside the transaction, then reported after the write
  // succeeds.
  Update([&](TRegistryKey& Root) { Deleted = Root.DeleteKey(Path); });
  return Deleted;
}

}  // namespace com
