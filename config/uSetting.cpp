/*
 * Implements the settings node classes, password hashing with libsodium, and the
 * published-configuration globals. Each InsertItem override refuses children of the wrong class,
 * and while the child is not loading it also refuses a duplicate name, before the base list
 * appends the child. Nodes read from a stream repeat the name check in Loaded and leave their
 * parent if it fails. The password hash cost is shared by all threads through a mutex, and
 * libsodium starts on the first hash or verify. At static initialisation the four node classes are
 * registered with the stream reader.
 */
#include "config/uSetting.h"

#include <sodium.h>

#include <cstring>

#include "config/qzStream.h"

namespace config {

namespace {

// The item's class comes first and the parent's class second, matching the order of the
// placeholders in SInvalidSettingsChild.
[[noreturn]] void RaiseInvalidChild(const vcl::TComponent& Parent, const vcl::TComponent& Item) {
  throw vcl::Exception(vcl::Format(SInvalidSettingsChild, Item.ClassName(), Parent.ClassName()));
}

// A node's name check is put off while the node is read from a stream: its
// stored name is not known yet when it joins its parent.
bool CheckPutOff(const TItem& Item) { return Item.IsLoading(); }

// The function-local static runs sodium_init once. If it throws, the static stays uninitialised,
// so the next call tries again.
void InitSodium() {
  static const bool Ready = [] {
    if (sodium_init() < 0) throw vcl::Exception(SCryptoUnavailable);
    return true;
  }();
  (void)Ready;
}

// Starts at libsodium's interactive limits. It is read and written only while CostLock is held.
vcl::TMutex CostLock;
TPasswordHashCost Cost GUARDED_BY(CostLock) = {crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                               crypto_pwhash_MEMLIMIT_INTERACTIVE};

}  // namespace

// The names are listed in element order, tpIdle first.
const vcl::TEnumTypeInfo& ThreadPriorityTypeInfo() {
  static const vcl::TEnumTypeInfo Info{
      "TThreadPriority",
      {"tpIdle", "tpLowest", "tpLower", "tpNormal", "tpHigher", "tpHighest", "tpTimeCritical"}};
  return Info;
}

const vcl::TEnumTypeInfo& AliasOptionTypeInfo() {
  static const vcl::TEnumTypeInfo Info{
      "TAliasOption",
      {"aoAliasNameGet", "aoAliasNameSet", "aoDriverNameGet", "aoDriverNameSet", "aoParams"}};
  return Info;
}

// ---------------------------------------------------------------------------
// Passwords

bool IsPasswordHash(std::string_view Value) {
  // Value must be longer than the argon2id prefix and shorter than crypto_pwhash_STRBYTES, so it
  // fits the library's NUL-terminated buffer. It must have no embedded NUL, because CheckPassword
  // passes c_str. A plain "secret" fails the prefix test.
  constexpr std::string_view Prefix = crypto_pwhash_argon2id_STRPREFIX;
  return Value.size() > Prefix.size() && Value.size() < crypto_pwhash_STRBYTES &&
         Value.substr(0, Prefix.size()) == Prefix && Value.find('\0') == std::string_view::npos;
}

std::string HashPassword(std::string_view Password) {
  InitSodium();
  // The cost is copied under the lock, so a concurrent SetPasswordHashCost cannot mix one limit
  // from the old cost with one from the new.
  const TPasswordHashCost C = PasswordHashCost();
  char Out[crypto_pwhash_STRBYTES];
  // Any failure of crypto_pwhash_str is reported as out of memory. Out holds a NUL-terminated
  // string on success.
  if (crypto_pwhash_str(Out, Password.data(), Password.size(), C.OpsLimit, C.MemLimit) != 0)
    throw vcl::EOutOfMemory();
  return std::string(Out);
}

TPasswordHashCost PasswordHashCost() {
  vcl::TMutexLock G(&CostLock);
  return Cost;
}

void SetPasswordHashCost(TPasswordHashCost Value) {
  vcl::TMutexLock G(&CostLock);
  Cost = Value;
}

TPasswordHashCost MinimumPasswordHashCost() {
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

// ---------------------------------------------------------------------------
// TSettings, TCustomSettings

VCL_DEFINE_CLASS(TSettings, TExplorerNodes)

void TSettings::InsertItem(TItem* Item) {
  // The check comes before the base InsertItem, so a refused item stays without a parent.
  if (!Item->Is<TUserSettings>()) RaiseInvalidChild(*this, *Item);
  TExplorerNodes::InsertItem(Item);
}

VCL_DEFINE_CLASS(TCustomSettings, TExplorerNodes)

// ---------------------------------------------------------------------------
// TUserSettings

VCL_DEFINE_CLASS(TUserSettings, TCustomSettings, [](vcl::TClassBuilder<TUserSettings>& B) {
  using T = TUserSettings;
  B.Integer("TimeoutLogin", &T::TimeoutLogin, &T::SetTimeoutLogin).WithDefault(0);
})

TUser* TUserSettings::Users(int32_t Index) const { return static_cast<TUser*>(Items(Index)); }

TUser* TUserSettings::FindUser(std::string_view Name) const {
  return static_cast<TUser*>(FindItem(Name));
}

// Because Found may be User itself, a user can keep its name or change only its case: renaming
// "Bob" to "BOB" finds Bob and raises nothing.
void TUserSettings::CheckUserName(const TUser* User, std::string_view Name) const {
  const TUser* Found = FindUser(Name);
  if (Found && Found != User) throw vcl::Exception(vcl::Format(SDuplicateUserName, Name));
}

void TUserSettings::InsertItem(TItem* Item) {
  auto* User = dynamic_cast<TUser*>(Item);
  if (!User) RaiseInvalidChild(*this, *Item);
  // The check is skipped while loading because every new user is still named "Unknown", so two
  // users being read would collide before their stored names are set.
  if (!CheckPutOff(*User)) CheckUserName(User, User->UserName());
  TCustomSettings::InsertItem(Item);
}

// ---------------------------------------------------------------------------
// TUser

VCL_DEFINE_CLASS(TUser, TExplorerInterfaceNode, [](vcl::TClassBuilder<TUser>& B) {
  using T = TUser;
  B.String("Password", &T::Password, &T::SetStoredPassword);
  B.Integer("MaxConnections", &T::MaxConnections, &T::SetMaxConnections).WithDefault(-1);
  B.Integer("MemorySize", &T::MemorySize, &T::SetMemorySize).WithDefault(0);
  B.Enumeration("Priority", ThreadPriorityTypeInfo(), &T::Priority, &T::SetPriority)
      .WithDefault(static_cast<int32_t>(TThreadPriority::tpNormal));
  B.Integer("TimeoutSession", &T::TimeoutSession, &T::SetTimeoutSession).WithDefault(0);
})

TUser::TUser(vcl::TComponent* Owner) : TExplorerInterfaceNode(Owner) { SetText(SUnknownName); }

TUserSettings* TUser::UserSettings() const { return dynamic_cast<TUserSettings*>(Parent()); }

void TUser::SetUserName(const std::string& Value) {
  // The comparison is exact, so a change of case alone still passes through CheckUserName.
  if (Value == UserName()) return;
  if (TUserSettings* Branch = UserSettings()) Branch->CheckUserName(this, Value);
  SetText(Value);
}

void TUser::SetPassword(std::string_view Value) {
  // An empty stored value is not a hash, so CheckPassword then compares it directly and accepts
  // only an empty Value.
  FPassword = Value.empty() ? std::string() : HashPassword(Value);
}

bool TUser::CheckPassword(std::string_view Value) const {
  // A stored value that is not a hash is compared byte for byte as a plain password.
  if (!IsPasswordHash(FPassword)) return FPassword == Value;
  InitSodium();
  return crypto_pwhash_str_verify(FPassword.c_str(), Value.data(), Value.size()) == 0;
}

bool TUser::HashStoredPassword() {
  // Returns false for no password or for a value already hashed, so calling it again leaves the
  // hash as it is.
  if (FPassword.empty() || IsPasswordHash(FPassword)) return false;
  FPassword = HashPassword(FPassword);
  return true;
}

TAlias* TUser::Aliases(int32_t Index) const { return static_cast<TAlias*>(Items(Index)); }

TAlias* TUser::FindAlias(std::string_view Name) const {
  return static_cast<TAlias*>(FindItem(Name));
}

void TUser::CheckDatabaseName(const TAlias* Alias, std::string_view Name) const {
  const TAlias* Found = FindAlias(Name);
  if (Found && Found != Alias)
    throw vcl::Exception(vcl::Format(SDuplicateDatabaseName, Name, UserName()));
}

void TUser::InsertItem(TItem* Item) {
  auto* Alias = dynamic_cast<TAlias*>(Item);
  if (!Alias) RaiseInvalidChild(*this, *Item);
  if (!CheckPutOff(*Alias)) CheckDatabaseName(Alias, Alias->DatabaseName());
  TExplorerInterfaceNode::InsertItem(Item);
}

void TUser::Loaded() {
  TExplorerInterfaceNode::Loaded();
  TUserSettings* Branch = UserSettings();
  if (!Branch) return;
  try {
    // The base Loaded has already ended the loading state. If the name duplicates a sibling's, the
    // user leaves the branch, stays with its owner, and the error passes on.
    Branch->CheckUserName(this, UserName());
  } catch (...) {
    SetParent(nullptr);
    throw;
  }
}

// ---------------------------------------------------------------------------
// TAlias

VCL_DEFINE_CLASS(TAlias, TExplorerInterfaceNode, [](vcl::TClassBuilder<TAlias>& B) {
  using T = TAlias;
  B.Boolean("SessionNameAuto", &T::SessionNameAuto, &T::SetSessionNameAuto).WithDefault(1);
  B.Set("Options", AliasOptionTypeInfo(), &T::OptionBits, &T::SetOptionBits)
      .WithDefault(kAllAliasOptions);
  B.Strings("Params", &T::Params);
  B.Boolean("HandleShared", &T::HandleShared, &T::SetHandleShared).WithDefault(0);
})

TAlias::TAlias(vcl::TComponent* Owner)
    : TExplorerInterfaceNode(Owner), FParams(std::make_unique<vcl::TStringList>()) {
  SetText(SUnknownName);
  EnsureSubItemLines();
}

TAlias::~TAlias() = default;

TUser* TAlias::User() const { return dynamic_cast<TUser*>(Parent()); }

void TAlias::SetDatabaseName(const std::string& Value) {
  if (Value == DatabaseName()) return;
  if (TUser* Owner = User()) Owner->CheckDatabaseName(this, Value);
  SetText(Value);
}

void TAlias::InsertItem(TItem* Item) { RaiseInvalidChild(*this, *Item); }

void TAlias::SetParams(const vcl::TStrings& Value) { FParams->Assign(Value); }

std::string TAlias::SubItem(int Index) const {
  vcl::TStrings* Lines = SubItems();
  // Returns an empty string for an index past the end of the list instead of reading it.
  return Index < Lines->Count() ? Lines->Get(Index) : std::string();
}

void TAlias::SetSubItem(int Index, const std::string& Value) {
  // Refills the list to three lines before Put, in case it has been shortened since construction.
  EnsureSubItemLines();
  SubItems()->Put(Index, Value);
}

void TAlias::EnsureSubItemLines() {
  vcl::TStrings* Lines = SubItems();
  while (Lines->Count() < 3) Lines->Add(std::string());
}

void TAlias::Loaded() {
  TExplorerInterfaceNode::Loaded();
  EnsureSubItemLines();
  TUser* Owner = User();
  if (!Owner) return;
  try {
    Owner->CheckDatabaseName(this, DatabaseName());
  } catch (...) {
    SetParent(nullptr);
    throw;
  }
}

// ---------------------------------------------------------------------------
// The published configuration

vcl::TCriticalSection& SettingsLock() {
  // Allocated once and never deleted, so the lock stays valid until the process ends.
  static auto* Lock = new vcl::TCriticalSection;
  return *Lock;
}

void LockSettings() { SettingsLock().Enter(); }
void UnlockSettings() { SettingsLock().Leave(); }

TSettings* GlobalSettings = nullptr;

// The static_cast holds only because TSettings::InsertItem takes TUserSettings children alone.
TUserSettings* GetUserSettings(const TSettings& Settings) {
  // A root holds users branches only (TSettings::InsertItem).
  return static_cast<TUserSettings*>(Settings.Items(0));
}

TSettings* CreateEmptySettings(vcl::TComponent* Owner) {
  auto Settings = std::make_unique<TSettings>(Owner);
  // The branch is owned by the root, so if SetParent raises, the unique_ptr frees the root and the
  // branch with it.
  auto* Users = new TUserSettings(Settings.get());
  Users->SetParent(Settings.get());
  return Settings.release();
}

std::atomic<TActivityChangedHook> ActivityChangedHook{nullptr};

void NotifyActivityChanged() {
  // The hook is loaded once, so the pointer that was tested is the one called even if the hook is
  // replaced in between.
  if (TActivityChangedHook Hook = ActivityChangedHook.load()) Hook();
}

namespace {
// The classes the stream reader creates by name.
[[maybe_unused]] const bool SettingsClassesRegistered = [] {
  // Runs during static initialisation, before any stream can name these classes.
  RegisterStreamClass(&TSettings::StaticClass());
  RegisterStreamClass(&TUserSettings::StaticClass());
  RegisterStreamClass(&TUser::StaticClass());
  RegisterStreamClass(&TAlias::StaticClass());
  return true;
}();
}  // namespace

}  // namespace config
