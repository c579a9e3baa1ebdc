/*
 * Implements the database component, which owns one driver connection through a reference-counted
 * engine handle. Every listed database sits in a process-wide registry guarded by the engine lock,
 * and name clashes are checked against it per session. Open resolves an alias or driver, merges
 * parameter lines, and connects without holding the engine lock. It then either stores the new
 * handle in the session's shared-handle map or adopts one that another thread stored first. Close
 * detaches datasets and drops this database's reference; only the last holder takes the connection
 * out under the handle's lock and frees it.
 */
#include "platform/engine/database.h"

#include <algorithm>

#include "platform/engine/dbconsts.h"
#include "platform/engine/dbtables.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/registry.h"
#include "platform/engine/params.h"
#include "platform/engine/session.h"

namespace engine {

// The defaults declared here for HandleShared, KeepConnection and LoginPrompt match the member
// initializers, so streaming writes these flags only when they differ from a new component.
VCL_DEFINE_CLASS(TDatabase, vcl::TComponent, [](vcl::TClassBuilder<TDatabase>& B) {
  B.String("AliasName", &TDatabase::AliasName, &TDatabase::SetAliasName);
  B.String("DatabaseName", &TDatabase::DatabaseName, &TDatabase::SetDatabaseName);
  B.String("DriverName", &TDatabase::DriverName, &TDatabase::SetDriverName);
  B.Boolean("HandleShared", &TDatabase::HandleShared, &TDatabase::SetHandleShared).WithDefault(0);
  B.Boolean("KeepConnection", &TDatabase::KeepConnection, &TDatabase::SetKeepConnection)
      .WithDefault(1);
  B.Boolean("LoginPrompt", &TDatabase::LoginPrompt, &TDatabase::SetLoginPrompt).WithDefault(1);
  B.Strings("Params", &TDatabase::Params);
  B.String("SessionName", &TDatabase::SessionName, &TDatabase::SetSessionName);
})

namespace internal {
// The vector is allocated once and never deleted, so it outlives static destruction and a database
// freed late can still remove itself. Every access in this file holds EngineLock.
std::vector<TDatabase*>& AllDatabases() {
  static auto* List = new std::vector<TDatabase*>;
  return *List;
}
}  // namespace internal

namespace {
// An empty session name means the default session, so a database with "" and one with
// DefaultSessionName are in the same session for name checks.
std::string SessionKey(const std::string& Name) {
  return Name.empty() ? std::string(DefaultSessionName) : Name;
}
// Shared handles are keyed by the upper-cased name, so "Sales" and "SALES" find the same entry in
// a session's FSharedHandles.
std::string HandleKey(const std::string& DatabaseName) { return vcl::AnsiUpperCase(DatabaseName); }
}  // namespace

TDatabase::TDatabase(vcl::TComponent* Owner) : TDatabase(Owner, TUnlisted{}) {
  vcl::TMutexLock Guard(&EngineLock());
  // The delegated constructor has already set up Params before this database becomes visible to
  // other threads through the registry.
  internal::AllDatabases().push_back(this);
}

TDatabase::TDatabase(vcl::TComponent* Owner, TUnlisted)
    : vcl::TComponent(Owner), FParams(std::make_unique<vcl::TStringList>()) {
  // Editing Params while connected raises before the list changes, because the check runs in
  // OnChanging rather than after the change.
  FParams->OnChanging = [this](vcl::TObject*) { CheckInactive(); };
}

TDatabase::~TDatabase() {
  try {
    // Close detaches datasets and releases the handle; any error it raises is dropped here.
    Close();
  } catch (...) {
    // The component goes away even when the engine cannot disconnect.
  }
  {
    vcl::TMutexLock Guard(&EngineLock());
    auto& L = internal::AllDatabases();
    // After this, CheckUniqueName on other databases no longer sees this one.
    L.erase(std::remove(L.begin(), L.end(), this), L.end());
  }
  // Datasets keep a back pointer to this database; it is cleared over a copy of the list so that
  // none of them reaches a freed object.
  for (TDBDataSet* D : std::vector<TDBDataSet*>(FDataSets)) D->FDatabase = nullptr;
  // The callback captures this and must not run once the object is gone.
  FParams->OnChanging = nullptr;
}

void TDatabase::CheckInactive() const {
  if (Connected()) DatabaseError(consts::SDatabaseOpen);
}

void TDatabase::CheckUniqueName(const std::string& SessionName, const std::string& DatabaseName,
                                bool Shared) const {
  // An empty name never clashes, so any number of unnamed databases may exist in one session.
  if (DatabaseName.empty()) return;
  vcl::TMutexLock Guard(&EngineLock());
  const std::string Key = SessionKey(SessionName);
  for (TDatabase* D : internal::AllDatabases()) {
    // Two databases clash only when they are in the same session and their names match
    // case-insensitively. Example: "Sales" in session "" and "SALES" in DefaultSessionName are
    // compared.
    if (D == this || !vcl::SameText(SessionKey(D->FSessionName), Key)) continue;
    if (!vcl::SameText(D->FDatabaseName, DatabaseName)) continue;
    // Shared is the value this database's flag will have, so a clash is forgiven only when both
    // sides share. If either side does not share, the duplicate raises.
    if (Shared && D->FHandleShared) continue;
    DatabaseError(vcl::Format(consts::SDuplicateDatabaseName, DatabaseName));
  }
}

void TDatabase::SetDatabaseName(const std::string& Value) {
  if (Value == FDatabaseName) return;
  CheckInactive();
  // The uniqueness check uses the new name with the current session, and the name is assigned only
  // after both checks pass.
  CheckUniqueName(FSessionName, Value, FHandleShared);
  FDatabaseName = Value;
}

void TDatabase::SetSessionName(const std::string& Value) {
  if (Value == FSessionName) return;
  CheckInactive();
  // The current name is checked against the new session before the session changes.
  CheckUniqueName(Value, FDatabaseName, FHandleShared);
  FSessionName = Value;
}

void TDatabase::SetAliasName(const std::string& Value) {
  // There is no early return on an equal value, so even a repeated assignment raises while
  // connected. The kind flag always switches to alias.
  CheckInactive();
  FAliasOrDriver = Value;
  FAliasKind = true;
}

void TDatabase::SetDriverName(const std::string& Value) {
  CheckInactive();
  FAliasOrDriver = Value;
  FAliasKind = false;
}

void TDatabase::SetHandleShared(bool Value) {
  if (Value == FHandleShared) return;
  CheckInactive();
  // Turning sharing on cannot create a clash. Turning it off makes every namesake in the session a
  // conflict, shared or not.
  if (!Value) CheckUniqueName(FSessionName, FDatabaseName, false);
  FHandleShared = Value;
}

void TDatabase::SetConnected(bool Value) {
  if (Value) Open();
  else Close();
}

int TDatabase::RefCount() const {
  vcl::TMutexLock Guard(&EngineLock());
  return FRefCount;
}

bool TDatabase::Connected() const {
  vcl::TMutexLock Guard(&EngineLock());
  return FHandle != nullptr;
}

TSession* TDatabase::Session() const { return Sessions().FindSession(FSessionName); }

void TDatabase::Open() {
  // Connected and the later install of FHandle take the engine lock separately, so two threads can
  // both get past this check; the install step decides which connection is kept.
  if (Connected()) return;
  TSession* S = Session();
  if (!S) DatabaseError(vcl::Format(consts::SSessionNotFound, FSessionName));
  if (FDatabaseName.empty()) DatabaseError(consts::SDatabaseNameMissing);
  // The session is opened before its shared handles and aliases are consulted.
  S->Open();

  std::shared_ptr<TDBHandle> Handle;
  if (FHandleShared) {
    vcl::TMutexLock Guard(&EngineLock());
    auto It = S->FSharedHandles.find(HandleKey(FDatabaseName));
    // An existing shared handle of this name is reused, and alias lookup and connecting are
    // skipped.
    if (It != S->FSharedHandles.end()) Handle = It->second;
  }
  // A connection made here that another thread's connection made unneeded
  // meanwhile; it closes after the engine lock was left.
  std::shared_ptr<TDBHandle> Unused;
  if (!Handle) {
    // Resolve the driver and its parameters: the alias's lines first, the
    // database's own lines override them.
    std::string Driver;
    TParamLines Lines;
    if (FAliasKind) {
      // With no alias set, the database name itself is looked up as the alias.
      const std::string Alias = FAliasOrDriver.empty() ? FDatabaseName : FAliasOrDriver;
      TAliasDef Def;
      if (!S->FindAlias(Alias, Def))
        DbiError(DBIERR_UNKNOWNDB, vcl::Format(consts::SUnknownAlias, Alias));
      Driver = Def.Driver;
      Lines = Def.Params;
    } else {
      Driver = FAliasOrDriver;
    }
    if (Driver.empty()) DbiError(DBIERR_UNKNOWNDRIVER, vcl::Format(consts::SNoDriverOrAlias, FDatabaseName));
    IDriver* D = FindDriver(Driver);
    if (!D) DbiError(DBIERR_UNKNOWNDRIVER, vcl::Format(consts::SUnknownDriver, Driver));
    // Example: alias lines SERVER=a and USER NAME=x, with Params "user name=y" and "ROLE=r", give
    // SERVER=a, USER NAME=y and ROLE=r. A match keeps the alias's spelling of the name, new names
    // are appended, and lines with an empty name are skipped.
    for (int I = 0; I < FParams->Count(); ++I) {
      const std::string N = FParams->Names(I);
      if (N.empty()) continue;
      std::string V = FParams->ValueFromIndex(I);
      auto It = std::find_if(Lines.begin(), Lines.end(),
                             [&](const auto& L) { return vcl::SameTextAscii(L.first, N); });
      if (It != Lines.end()) It->second = std::move(V);
      else Lines.emplace_back(N, std::move(V));
    }
    // Connecting talks to the server and may take long: no lock is held.
    Handle = std::make_shared<TDBHandle>(D->Connect(Lines));
    if (FHandleShared) {
      vcl::TMutexLock Guard(&EngineLock());
      // emplace keeps the entry that was stored first, so all sharers end up on one handle.
      auto [It, Inserted] = S->FSharedHandles.emplace(HandleKey(FDatabaseName), Handle);
      // Another database of this name connected meanwhile: share its handle.
      if (!Inserted) {
        Unused = std::move(Handle);
        Handle = It->second;
      }
    }
  }
  bool Opened = false;
  {
    vcl::TMutexLock Guard(&EngineLock());
    // Only the thread that still finds FHandle empty installs its handle and records the session
    // it came from.
    if (!FHandle) {
      FHandle = std::move(Handle);
      FHandleSession = S;
      Opened = true;
    }
  }
  // Another thread opened this database meanwhile: its connection stays, and
  // this one (or the reference to a shared one) goes.
  Handle.reset();
  // Dropping these references after the engine lock was left means that freeing an unneeded handle
  // never runs under that lock.
  Unused.reset();
  // Only the thread that installed the handle notifies the session, so dbOpen is sent once per
  // open.
  if (Opened) S->DBNotify(dbOpen, this);
}

void TDatabase::CloseDataSets() {
  // The loop runs over a copy, so it is not disturbed if the list changes while datasets close.
  for (TDBDataSet* D : std::vector<TDBDataSet*>(FDataSets)) D->Close();
}

void TDatabase::Close() {
  // FClosing makes a nested call from a closing dataset return at once instead of closing twice.
  if (!Connected() || FClosing) return;
  FClosing = true;
  try {
    CloseDataSets();
    for (TDBDataSet* D : std::vector<TDBDataSet*>(FDataSets)) D->ConnectionClosing();
  } catch (...) {
    // On failure the flag is reset and the handle is kept, so the database stays connected and
    // Close can be called again.
    FClosing = false;
    throw;
  }
  FClosing = false;
  std::shared_ptr<TDBHandle> Handle;
  {
    vcl::TMutexLock Guard(&EngineLock());
    Handle = std::move(FHandle);
    // FHandle was moved into Handle, so the count is unchanged. Example: two sharers give map, A
    // and B = 3; when A closes the entry stays. When B closes later the count is 2 and the entry
    // is erased.
    if (FHandleShared && FHandleSession) {
      auto It = FHandleSession->FSharedHandles.find(HandleKey(FDatabaseName));
      // Only the map and this database hold it: the last user closes it.
      if (It != FHandleSession->FSharedHandles.end() && It->second == Handle &&
          Handle.use_count() == 2)
        FHandleSession->FSharedHandles.erase(It);
    }
  }
  TSession* S = FHandleSession;
  FHandleSession = nullptr;
  // A count of 1 means this local is the only reference left; otherwise other sharers keep the
  // connection open.
  if (Handle.use_count() == 1) {
    // The last user: waits for a call in progress, then closes the connection
    // (which rolls back an open transaction) outside the handle's lock, and
    // frees the handle, lock included, only after the lock was left.
    std::unique_ptr<IConnection> Connection;
    {
      // Taking the connection under the handle's lock waits for a WithConnection call in progress
      // on another thread.
      vcl::TLockGuard Guard(Handle->Lock());
      Connection = Handle->TakeConnection();
    }
    Connection.reset();
    Handle.reset();
  }
  // The session is notified only if one had been recorded at open.
  if (S) S->DBNotify(dbClose, this);
}

void TDatabase::ClearHandle() {
  vcl::TMutexLock Guard(&EngineLock());
  if (!FHandle) return;
  // The same last-user rule as in Close decides whether the map entry is removed, all under the
  // engine lock.
  if (FHandleShared && FHandleSession) {
    auto It = FHandleSession->FSharedHandles.find(HandleKey(FDatabaseName));
    if (It != FHandleSession->FSharedHandles.end() && It->second == FHandle &&
        FHandle.use_count() == 2)
      FHandleSession->FSharedHandles.erase(It);
  }
  // Only the last holder abandons the connection; other sharers keep using it.
  if (FHandle.use_count() == 1) FHandle->Abandon();
  FHandle.reset();
  FHandleSession = nullptr;
  // Datasets are detached and the list is emptied, so later closes do not reach this database
  // through them.
  for (TDBDataSet* D : std::vector<TDBDataSet*>(FDataSets)) D->FDatabase = nullptr;
  FDataSets.clear();
}

TDBHandle* TDatabase::CheckHandle() const {
  // FHandle is read without the engine lock here.
  if (!FHandle) DbiError(DBIERR_NOTCONNECTED, consts::SNotConnected);
  return FHandle.get();
}

void TDatabase::StartTransaction() {
  // The isolation level is read when the transaction starts, so changing it affects only later
  // transactions.
  WithConnection([&](IConnection& C) { C.StartTransaction(FTransIsolation); });
}

void TDatabase::Commit() {
  WithConnection([&](IConnection& C) { C.Commit(); });
}

void TDatabase::Rollback() {
  WithConnection([&](IConnection& C) { C.Rollback(); });
}

bool TDatabase::InTransaction() const {
  // Without a handle this reports false instead of raising as WithConnection does.
  if (!FHandle) return false;
  vcl::TLockGuard Guard(FHandle->Lock());
  return FHandle->Connection().InTransaction();
}

bool TDatabase::IsSQLBased() const {
  // When connected, the connection answers; otherwise the driver named by the settings decides.
  if (FHandle) return FHandle->Connection().IsSQLBased();
  // Not connected: the driver's role decides.
  std::string Driver = DriverName();
  if (FAliasKind) {
    TAliasDef Def;
    TSession* S = Session();
    const std::string Alias = FAliasOrDriver.empty() ? FDatabaseName : FAliasOrDriver;
    // If the alias cannot be found, Driver stays DriverName(), which is empty for the alias kind,
    // so the result is false.
    if (S && S->FindAlias(Alias, Def)) Driver = Def.Driver;
  }
  // Any non-empty driver name other than "SQLITE" (compared case-insensitively in ASCII) counts as
  // SQL-based.
  return !Driver.empty() && !vcl::SameTextAscii(Driver, "SQLITE");
}

uint16_t TDatabase::GetProperty(uint32_t Property, void* Buffer, size_t Length) const {
  // Not being connected is returned as an error code, not raised.
  if (!FHandle) return DBIERR_NOTCONNECTED;
  vcl::TLockGuard Guard(FHandle->Lock());
  return FHandle->Connection().GetProperty(Property, Buffer, Length);
}

int64_t TDatabase::Execute(const std::string& SQL, TParams* Params) {
  // Execute connects on demand; Open returns at once when already connected.
  Open();
  if (!Params || Params->Count() == 0) {
    // Without parameters the text goes to the driver unchanged.
    return WithConnection([&](IConnection& C) { return C.ExecDirect(SQL); });
  }
  return WithConnection([&](IConnection& C) {
    std::vector<int> Positions;
    // Positions[I] is the index in Params of the I-th placeholder in Text, so binding follows the
    // order of the placeholders. Marker replacement, prepare, bind and execute all run under one
    // hold of the handle's lock.
    const std::string Text = internal::ReplaceParamMarkers(SQL, C, *Params, Positions);
    auto Stmt = C.Prepare(Text);
    for (size_t I = 0; I < Positions.size(); ++I) {
      const TParam* P = Params->Items(Positions[I]);
      Stmt->BindParam(static_cast<int>(I), P->DBValue(), P->DataType());
    }
    return Stmt->Execute();
  });
}

void TDatabase::AddDataSet(TDBDataSet* DataSet) {
  // Adding a dataset that is already listed does nothing, so the list holds each dataset once.
  if (std::find(FDataSets.begin(), FDataSets.end(), DataSet) == FDataSets.end())
    FDataSets.push_back(DataSet);
}

void TDatabase::RemoveDataSet(TDBDataSet* DataSet) {
  FDataSets.erase(std::remove(FDataSets.begin(), FDataSets.end(), DataSet), FDataSets.end());
}

}  // namespace engine
