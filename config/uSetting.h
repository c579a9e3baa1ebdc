// uSetting: the settings model. A configuration is a tree
//
//   TSettings (root) -> one TUserSettings (its first child) -> TUser* -> TAlias*
//
// of users and the database entries ("aliases") each user may open, with the
// rules that keep names unique, the published configuration GlobalSettings,
// the settings lock that guards it, and the activity notification hook.
//
// Names compare ignoring letter case in the user's locale. Two users of one
// branch never share a name, nor two aliases of one user a database name: the
// check runs when a node joins its parent and when UserName or DatabaseName is
// changed. A node read from a stream joins its parent before its stored name
// is known, so its check runs once the whole stream has been read (its loaded
// step). Writing Text directly bypasses the checks.
//
// Passwords are kept as Argon2id hash strings. A stored value that is not a
// hash is a plain password from an older file: it is accepted by
// CheckPassword, and the file load replaces it by its hash before the tree
// is published.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/Explorer.h"
#include "platform/vcl/classes.h"
#include "platform/vcl/syncobjs.h"
#include "platform/vcl/thread.h"

namespace config {

// ---------------------------------------------------------------------------
// String table

// The name of a new user and of a new alias.
inline constexpr const char* SUnknownName = "Unknown";
inline constexpr const char* SDuplicateUserName = "Duplicate user name '%s'";
inline constexpr const char* SDuplicateDatabaseName = "Duplicate database name '%s' for user '%s'";
// A node of one settings class placed under a node that cannot hold it (a
// damaged or foreign stream).
inline constexpr const char* SInvalidSettingsChild = "A %s cannot be placed in a %s";
// The password hashing library failed to start.
inline constexpr const char* SCryptoUnavailable = "The password hashing library cannot be initialised";

// ---------------------------------------------------------------------------
// Types

using vcl::TThreadPriority;
// The stored identifiers of TThreadPriority, tpIdle ... tpTimeCritical.
const vcl::TEnumTypeInfo& ThreadPriorityTypeInfo();

// The alias operations a client may perform; element n is bit n of
// TAliasOptions.
enum TAliasOption : uint8_t {
  aoAliasNameGet,
  aoAliasNameSet,
  aoDriverNameGet,
  aoDriverNameSet,
  aoParams,
};
using TAliasOptions = uint8_t;
constexpr TAliasOptions AliasOptionSet(TAliasOption Option) {
  return static_cast<TAliasOptions>(1u << Option);
}
inline constexpr TAliasOptions kAllAliasOptions = 0x1F;
// The stored identifiers of TAliasOption, in element order.
const vcl::TEnumTypeInfo& AliasOptionTypeInfo();

// ---------------------------------------------------------------------------
// Passwords

// Whether Value is a password hash string (as opposed to a plain password
// kept by an older file, or no password at all).
bool IsPasswordHash(std::string_view Value);
// The hash string of Password (a new random salt every time).
std::string HashPassword(std::string_view Password);

// The cost of HashPassword: libsodium's operations and memory limits, by
// default its "interactive" level, which suits a login path. Tests and
// benchmarks may lower it; a hash records its own cost, so hashes made at any
// level verify at any level. Set before other threads hash.
struct TPasswordHashCost {
  uint64_t OpsLimit;
  size_t MemLimit;
};
TPasswordHashCost PasswordHashCost();
void SetPasswordHashCost(TPasswordHashCost Cost);
// The lowest cost libsodium accepts: for tests only.
TPasswordHashCost MinimumPasswordHashCost();

// ---------------------------------------------------------------------------
// Settings classes

class TUserSettings;
class TUser;
class TAlias;

// The root of a configuration tree: its first (and only) child is the users
// branch.
class TSettings : public TExplorerNodes {
  VCL_DECLARE_CLASS(TSettings)
 public:
  using TExplorerNodes::TExplorerNodes;
  // Takes users branches only.
  void InsertItem(TItem* Item) override;
};

// The base of settings branches.
class TCustomSettings : public TExplorerNodes {
  VCL_DECLARE_CLASS(TCustomSettings)
 public:
  using TExplorerNodes::TExplorerNodes;
};

// The users branch: its children are TUser nodes.
class TUserSettings : public TCustomSettings {
  VCL_DECLARE_CLASS(TUserSettings)
 public:
  using TCustomSettings::TCustomSettings;

  // Seconds an instance may exist without a logged-in user; 0 means no limit.
  int32_t TimeoutLogin() const { return FTimeoutLogin; }
  void SetTimeoutLogin(int32_t Value) { FTimeoutLogin = Value; }

  int32_t UserCount() const { return Count(); }
  TUser* Users(int32_t Index) const;
  // The first user whose name equals Name ignoring letter case, or nullptr.
  TUser* FindUser(std::string_view Name) const;
  // Raises "Duplicate user name '%s'" (Name) when another user than User
  // already has the name.
  void CheckUserName(const TUser* User, std::string_view Name) const;
  // Takes TUser nodes only; checks the user's current name unless the user
  // is being read from a stream (then its loaded step checks).
  void InsertItem(TItem* Item) override;

 private:
  int32_t FTimeoutLogin = 0;
};

// One user account; its children are TAlias nodes.
class TUser : public TExplorerInterfaceNode {
  VCL_DECLARE_CLASS(TUser)
 public:
  explicit TUser(vcl::TComponent* Owner);

  TUserSettings* UserSettings() const;

  const std::string& UserName() const { return Text(); }
  // Nothing when Value equals the name exactly; otherwise, with a parent,
  // raises "Duplicate user name '%s'" when another user has the name.
  void SetUserName(const std::string& Value);

  // The stored form of the password: empty (no password), a hash string, or
  // the plain password of an older file. The stream reads and writes this.
  const std::string& Password() const { return FPassword; }
  void SetStoredPassword(const std::string& Value) { FPassword = Value; }
  // Stores the hash of Value; an empty Value leaves the user without password.
  void SetPassword(std::string_view Value);
  // Whether Value is the user's password, compared exactly. A user without
  // password takes only the empty password. Checking against a hash costs,
  // by design, a tenth of a second or more and the hash's memory (64 MB at
  // the default cost): check a copy of the user outside the settings lock, so
  // that logins do not queue behind one another.
  bool CheckPassword(std::string_view Value) const;
  // Replaces a plain stored password with its hash; true when it did.
  bool HashStoredPassword();

  // Instances the user may hold at once: -1 unlimited, 0 none, n at most n.
  int32_t MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int32_t Value) { FMaxConnections = Value; }
  // Megabytes one instance of the user may allocate; 0 unlimited.
  int32_t MemorySize() const { return FMemorySize; }
  void SetMemorySize(int32_t Value) { FMemorySize = Value; }
  TThreadPriority Priority() const { return FPriority; }
  void SetPriority(TThreadPriority Value) { FPriority = Value; }
  // Seconds of inactivity after which an instance is dropped; 0 never.
  int32_t TimeoutSession() const { return FTimeoutSession; }
  void SetTimeoutSession(int32_t Value) { FTimeoutSession = Value; }

  int32_t AliasCount() const { return Count(); }
  TAlias* Aliases(int32_t Index) const;
  // The first alias whose database name equals Name ignoring letter case.
  TAlias* FindAlias(std::string_view Name) const;
  // Raises "Duplicate database name '%s' for user '%s'" when another alias
  // than Alias already has the name.
  void CheckDatabaseName(const TAlias* Alias, std::string_view Name) const;
  // Takes TAlias nodes only; checks as TUserSettings::InsertItem does.
  void InsertItem(TItem* Item) override;

  // Ends the loading state, then checks the stored name against the user's
  // earlier siblings; a duplicate leaves the branch and raises.
  void Loaded() override;

 private:
  std::string FPassword;
  int32_t FMaxConnections = -1;
  int32_t FMemorySize = 0;
  TThreadPriority FPriority = TThreadPriority::tpNormal;
  int32_t FTimeoutSession = 0;
};

// One database entry of a user. DatabaseName is Text; SessionName, AliasName
// and DriverName are lines 0, 1 and 2 of SubItems, which always has three.
class TAlias : public TExplorerInterfaceNode {
  VCL_DECLARE_CLASS(TAlias)
 public:
  explicit TAlias(vcl::TComponent* Owner);
  ~TAlias() override;

  TUser* User() const;

  const std::string& DatabaseName() const { return Text(); }
  // Nothing when Value equals the name exactly; otherwise, with a parent,
  // raises "Duplicate database name '%s' for user '%s'" when another alias of
  // the user has the name.
  void SetDatabaseName(const std::string& Value);
  std::string SessionName() const { return SubItem(0); }
  void SetSessionName(const std::string& Value) { SetSubItem(0, Value); }
  // The engine alias; when empty, DriverName is used instead.
  std::string AliasName() const { return SubItem(1); }
  void SetAliasName(const std::string& Value) { SetSubItem(1, Value); }
  std::string DriverName() const { return SubItem(2); }
  void SetDriverName(const std::string& Value) { SetSubItem(2, Value); }

  // True: a private session with an automatic name; False: the shared
  // session SessionName.
  bool SessionNameAuto() const { return FSessionNameAuto; }
  void SetSessionNameAuto(bool Value) { FSessionNameAuto = Value; }
  TAliasOptions Options() const { return FOptions; }
  void SetOptions(TAliasOptions Value) { FOptions = Value & kAllAliasOptions; }
  // Connection parameters, one name=value line each. The list object stays
  // for the alias's life; SetParams replaces its lines.
  vcl::TStrings* Params() const { return FParams.get(); }
  void SetParams(const vcl::TStrings& Value);
  bool HandleShared() const { return FHandleShared; }
  void SetHandleShared(bool Value) { FHandleShared = Value; }

  // An alias holds no nodes: refuses every one.
  void InsertItem(TItem* Item) override;

  // Ends the loading state, keeps three SubItems lines, then checks the
  // stored name against the alias's earlier siblings.
  void Loaded() override;

 private:
  std::string SubItem(int Index) const;
  void SetSubItem(int Index, const std::string& Value);
  void EnsureSubItemLines();
  uint32_t OptionBits() const { return FOptions; }
  void SetOptionBits(uint32_t Value) { SetOptions(static_cast<TAliasOptions>(Value)); }

  bool FSessionNameAuto = true;
  TAliasOptions FOptions = kAllAliasOptions;
  std::unique_ptr<vcl::TStringList> FParams;
  bool FHandleShared = false;
};

// ---------------------------------------------------------------------------
// The published configuration

// The settings lock: re-entrant. Lock order: the settings lock before the
// connection registry's lock.
vcl::TCriticalSection& SettingsLock();
void LockSettings() ACQUIRE(SettingsLock());
void UnlockSettings() RELEASE(SettingsLock());

// Holds the settings lock for its scope.
class SCOPED_CAPABILITY TSettingsLockGuard {
 public:
  TSettingsLockGuard() ACQUIRE(SettingsLock()) { LockSettings(); }
  ~TSettingsLockGuard() RELEASE() { UnlockSettings(); }
  TSettingsLockGuard(const TSettingsLockGuard&) = delete;
  TSettingsLockGuard& operator=(const TSettingsLockGuard&) = delete;
};

// The published configuration tree that server instances read, or nullptr
// before the first publication. Read and replaced only under the settings
// lock; replaced as a whole, never changed in place. The administration
// window owns the trees.
extern TSettings* GlobalSettings GUARDED_BY(SettingsLock());

// The root's first child. Raises "List index out of bounds (%d)" for a root
// without children.
TUserSettings* GetUserSettings(const TSettings& Settings);
// A new root owned by Owner with one new, empty users branch.
TSettings* CreateEmptySettings(vcl::TComponent* Owner);

// ---------------------------------------------------------------------------
// Activity notification

// Called when the number of instances or of open databases changes. Installed
// once at start by the administration window, before other threads run; it
// must return at once on any thread (it only posts a message).
using TActivityChangedHook = void (*)();
extern std::atomic<TActivityChangedHook> ActivityChangedHook;
// Calls ActivityChangedHook when one is installed.
void NotifyActivityChanged();

}  // namespace config
