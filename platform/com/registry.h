// The registry store: the classes root of the automation runtime as a small
// persisted tree of keys with string values.
//
// Keys are addressed by paths separated with "\" ("CLSID\{...}\ProgID"); key
// and value names compare ignoring ASCII letter case and keep the case they
// were written with. The empty value name is the key's default value.
//
// The tree lives in one JSON file: the path in CORVANE_REGISTRY, or
// "corvane/registry.json" in the user's configuration directory
// ($XDG_CONFIG_HOME, else ~/.config). Every change is a read-modify-write
// under an exclusive lock (flock on "<file>.lock"), written to a temporary file,
// flushed to disk and renamed over the old one, so that readers and other
// processes never see half a file. A file that cannot be read or parsed
// raises ERegistryException and is never overwritten.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/sysutils.h"

namespace com {

using vcl::Exception;
VCL_DECLARE_EXCEPTION(ERegistryException, Exception);

struct TRegistryNameLess {
  bool operator()(const std::string& A, const std::string& B) const {
    return vcl::CompareTextAscii(A, B) < 0;
  }
};

// One key of the tree, in memory.
class TRegistryKey {
 public:
  std::map<std::string, std::string, TRegistryNameLess> Values;
  std::map<std::string, TRegistryKey, TRegistryNameLess> Keys;

  // The key at Path below this one, or nullptr. An empty path is this key.
  const TRegistryKey* FindKey(std::string_view Path) const;
  TRegistryKey* FindKey(std::string_view Path);
  // The key at Path, created with every missing parent.
  TRegistryKey& CreateKey(std::string_view Path);
  // Removes the key at Path with all its subkeys; false when it did not exist.
  bool DeleteKey(std::string_view Path);

  std::optional<std::string> ReadString(std::string_view Name) const;
  void WriteString(std::string_view Name, std::string_view Value) { Values[std::string(Name)] = Value; }
  bool DeleteValue(std::string_view Name) { return Values.erase(std::string(Name)) > 0; }
};

class TRegistryStore {
 public:
  explicit TRegistryStore(std::string FileName);
  // The store at the default path (read from the environment at each call).
  static TRegistryStore Default();
  static std::string DefaultFileName();

  const std::string& FileName() const { return FFileName; }

  // Reads the tree under a shared lock. A missing file is an empty tree.
  TRegistryKey Load() const;
  // Read-modify-write under the exclusive lock; the file is replaced
  // atomically after Change returns. An exception from Change leaves the file as it was.
  void Update(const std::function<void(TRegistryKey& Root)>& Change);

  // One transaction each.
  bool KeyExists(std::string_view Path) const;
  std::optional<std::string> ReadString(std::string_view Path, std::string_view Name) const;
  void WriteString(std::string_view Path, std::string_view Name, std::string_view Value);
  void CreateKey(std::string_view Path);
  bool DeleteKey(std::string_view Path);

 private:
  std::string FFileName;
};

}  // namespace com
