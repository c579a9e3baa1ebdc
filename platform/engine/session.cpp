/*
 * Keeps a process-wide list of sessions, and finds each session's databases in the shared database
 * registry by the session name each database holds. EngineLock guards the session list, the
 * registry, reference counts and session aliases. Work that talks to a server, such as opening,
 * closing or deleting a database, runs outside that lock. So objects are built unlocked, checked
 * for a duplicate again under the lock, and taken out of the registry before they are deleted.
 * OpenDatabase and CloseDatabase pair through a reference count, and temporary databases are freed
 * when theirs reaches zero. Aliases come from the session's own list, the persistent store, or
 * both, as FConfigMode decides.
 */
#include "platform/engine/session.h"

#include <algorithm>

#include "absl/cleanup/cleanup.h"
#include "platform/engine/database.h"
#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/registry.h"

namespace engine {

// Publishes the three properties with their defaults: AutoSessionName off, KeepConnections on.
VCL_DEFINE_CLASS(TSession, vcl::TComponent, [](vcl::TClassBuilder<TSession>& B) {
  B.String("SessionName", &TSession::SessionName, &TSession::SetSessionName);
  B.Boolean("AutoSessionName", &TSession::AutoSessionName, &TSession::SetAutoSessionName)
      .WithDefault(0);
  B.Boolean("KeepConnections", &TSession::KeepConnections, &TSession::SetKeepConnections)
      .WithDefault(1);
})

namespace {

std::string ToParamLine(const std::string& Name, const std::string& Value) {
  return Name + "=" + Value;
}

// The session list is made once and lives until the process ends: sessions
// are reached from every thread until then.
TSessionList& TheSessionList() {
  // Function-local static initialisation runs once, even when first calls race on several threads.
  // The list is never deleted, so no destruction order at exit applies.
  static TSessionList* List = new TSessionList;
  return *List;
}

// The default session once made.
TSession* DefaultSession GUARDED_BY(EngineLock()) = nullptr;

}  // namespace

TSessionList& Sessions() {
  TheSessionList();
  Session();  // the default session is always in the list
  return TheSessionList();
}

TSession* Session() {
  // The constructor and SetSessionName each take EngineLock, so they run before this lock is
  // taken. DefaultSession is set under the lock because FindSessionLocked reads it.
  static TSession* Default = [] {
    auto* S = new TSession(nullptr);
    S->SetSessionName(DefaultSessionName);
    vcl::TMutexLock Guard(&EngineLock());
    DefaultSession = S;
    return S;
  }();
  return Default;
}

int TSessionList::Count() const {
  vcl::TMutexLock Guard(&EngineLock());
  return static_cast<int>(FSessions.size());
}

TSession* TSessionList::Sessions(int Index) const {
  vcl::TMutexLock Guard(&EngineLock());
  if (Index < 0 || Index >= static_cast<int>(FSessions.size())) vcl::ListIndexError(Index);
  return FSessions[static_cast<size_t>(Index)];
}

TSession* TSessionList::FindSessionLocked(std::string_view SessionName) const {
  // DefaultSession is null before the default session is made and after it is destroyed.
  if (SessionName.empty()) return DefaultSession;
  for (TSession* S : FSessions)
    if (vcl::SameText(S->FSessionName, SessionName)) return S;
  return nullptr;
}

TSession* TSessionList::FindSession(std::string_view SessionName) const {
  // Unlike FindSessionLocked, an empty name here creates the default session if it does not exist
  // yet.
  if (SessionName.empty()) return Session();
  vcl::TMutexLock Guard(&EngineLock());
  return FindSessionLocked(SessionName);
}

TSession* TSessionList::OpenSession(const std::string& SessionName) {
  TSession* S = FindSession(SessionName);
  if (!S) {
    // Made without the lock (a session registers itself), named under it
    // unless another thread made a session of that name meanwhile.
    auto Made = std::make_unique<TSession>(nullptr);
    {
      vcl::TMutexLock Guard(&EngineLock());
      S = FindSessionLocked(SessionName);
      if (!S) {
        Made->FSessionName = SessionName;
        // Made is already in FSessions, with an empty name, because its constructor registered it.
        // If another thread won, Made is destroyed at the end of the scope. An empty SessionName
        // resolves to the default session.
        S = Made.release();
      }
    }
  }
  // Opening runs outside the lock.
  S->Open();
  return S;
}

TSession::TSession(vcl::TComponent* Owner) : vcl::TComponent(Owner) {
  vcl::TMutexLock Guard(&EngineLock());
  TheSessionList().FSessions.push_back(this);
}

TSession::~TSession() {
  try {
    Close();
  } catch (...) {
    // A failing disconnect must not stop the session from going away.
  }
  // Temporary databases belong to the session; others only lose it.
  std::vector<TDatabase*> Temporaries;
  {
    vcl::TMutexLock Guard(&EngineLock());
    // Collected while this session is still in the list: MyDatabases maps each database's session
    // name back to this, which fails once the session is removed. Temporaries whose Owner is this
    // session are not collected here.
    for (TDatabase* D : MyDatabases())
      if (D->Temporary() && D->Owner() != this) Temporaries.push_back(D);
    // Out of the registry first, so that no other thread finds them again.
    auto& L = internal::AllDatabases();
    for (TDatabase* D : Temporaries) L.erase(std::remove(L.begin(), L.end(), D), L.end());
  }
  // Deleted outside the lock, since closing a connection talks to the server.
  for (TDatabase* D : Temporaries) delete D;
  {
    vcl::TMutexLock Guard(&EngineLock());
    auto& L = TheSessionList().FSessions;
    L.erase(std::remove(L.begin(), L.end(), this), L.end());
    // Cleared so that FindSessionLocked("") stops returning this session.
    if (DefaultSession == this) DefaultSession = nullptr;
  }
  if (GetCurrentSession() == this) SetCurrentSession(nullptr);
}

void TSession::SetSessionName(const std::string& Value) {
  vcl::TMutexLock Guard(&EngineLock());
  // The duplicate check ignores letter case and is skipped for an empty name. A successful rename
  // turns AutoSessionName off.
  if (Value == FSessionName) return;
  if (FActive) DatabaseError(consts::SSessionActive);
  if (!Value.empty()) {
    for (TSession* S : TheSessionList().FSessions)
      if (S != this && vcl::SameText(S->FSessionName, Value))
        DatabaseError(vcl::Format(consts::SDuplicateSessionName, Value));
  }
  FSessionName = Value;
  FAutoSessionName = false;
}

void TSession::MakeAutoName() {
  // Runs under EngineLock, held by SetAutoSessionName, which also guards Counter. Counter only
  // grows, so numbers are never reused. A name already taken, for example "Session3" set by hand,
  // is skipped.
  static int Counter = 0;
  for (;;) {
    const std::string Name = vcl::Format("Session%d", ++Counter);
    bool Used = false;
    for (TSession* S : TheSessionList().FSessions)
      if (S != this && vcl::SameText(S->FSessionName, Name)) Used = true;
    if (!Used) {
      FSessionName = Name;
      return;
    }
  }
}

void TSession::SetAutoSessionName(bool Value) {
  vcl::TMutexLock Guard(&EngineLock());
  if (Value == FAutoSessionName) return;
  if (FActive) DatabaseError(consts::SSessionActive);
  if (Value) MakeAutoName();
  FAutoSessionName = Value;
}

void TSession::SetActive(bool Value) {
  if (Value == FActive) return;
  if (Value) {
    // A session cannot be activated without a name.
    if (FSessionName.empty()) DatabaseError(consts::SSessionNameMissing);
    FActive = true;
    SetCurrentSession(this);
  } else {
    std::vector<TDatabase*> Open;
    {
      vcl::TMutexLock Guard(&EngineLock());
      // A snapshot taken under the lock; each database is closed outside it.
      Open = MyDatabases();
    }
    for (TDatabase* D : Open) D->Close();
    FActive = false;
    // Frees the temporaries left without references.
    DropConnections();
  }
}

int TSession::DatabaseCount() const {
  vcl::TMutexLock Guard(&EngineLock());
  return static_cast<int>(MyDatabases().size());
}

TDatabase* TSession::Databases(int Index) const {
  vcl::TMutexLock Guard(&EngineLock());
  // The index refers to a fresh snapshot whose order follows the registry.
  const std::vector<TDatabase*> Mine = MyDatabases();
  if (Index < 0 || Index >= static_cast<int>(Mine.size())) vcl::ListIndexError(Index);
  return Mine[static_cast<size_t>(Index)];
}

TDatabase* TSession::FindDatabaseLocked(std::string_view DatabaseName) const {
  for (TDatabase* D : MyDatabases())
    if (vcl::SameText(D->FDatabaseName, DatabaseName)) return D;
  return nullptr;
}

TDatabase* TSession::FindDatabase(std::string_view DatabaseName) const {
  vcl::TMutexLock Guard(&EngineLock());
  return FindDatabaseLocked(DatabaseName);
}

TDatabase* TSession::OpenDatabase(const std::string& DatabaseName) {
  TDatabase* D;
  {
    vcl::TMutexLock Guard(&EngineLock());
    D = FindDatabaseLocked(DatabaseName);
    // The reference is taken in the same locked step as the lookup.
    if (D) ++D->FRefCount;
  }
  if (!D) {
    // Raises only when no database of this session has an empty name.
    if (DatabaseName.empty()) DatabaseError(consts::SDatabaseNameMissing);
    // A temporary database on the alias of that name, made without the lock
    // and listed under it unless another thread listed one of that name
    // meanwhile. Finding or listing it and taking the reference are one step,
    // so that a concurrent CloseDatabase cannot free it.
    const bool Alias = IsAlias(DatabaseName);
    auto Made = std::unique_ptr<TDatabase>(new TDatabase(nullptr, TDatabase::TUnlisted{}));
    Made->FSessionName = FSessionName;
    Made->FDatabaseName = DatabaseName;
    Made->FTemporary = true;
    if (Alias) Made->SetAliasName(DatabaseName);
    {
      vcl::TMutexLock Guard(&EngineLock());
      D = FindDatabaseLocked(DatabaseName);
      if (!D) {
        D = Made.release();
        internal::AllDatabases().push_back(D);
      }
      ++D->FRefCount;
    }
  }
  // Opens the session if needed before the database connects.
  Open();
  // Connecting can take long (a server far away): it runs outside the engine
  // lock, so that other sessions open and close meanwhile.
  auto GiveBack = absl::MakeCleanup([&] { CloseDatabase(D); });
  D->Open();
  std::move(GiveBack).Cancel();
  return D;
}

void TSession::CloseDatabase(TDatabase* Database) {
  if (!Database) return;
  bool Free = false;
  {
    vcl::TMutexLock Guard(&EngineLock());
    // The count never goes below zero, so an extra call does not underflow. While references
    // remain, nothing else happens.
    if (Database->FRefCount > 0) --Database->FRefCount;
    if (Database->FRefCount > 0) return;
    // A database that is closing frees nothing here: it is in the middle of
    // its own Close, and its owner (the session) frees it afterwards.
    if (Database->Temporary() && !Database->FClosing) {
      // Out of the registry first, so that no other thread finds it again.
      auto& L = internal::AllDatabases();
      L.erase(std::remove(L.begin(), L.end(), Database), L.end());
      Free = true;
    }
  }
  // Disconnecting talks to the server: outside the engine lock.
  if (Free) delete Database;
  else if (!Database->KeepConnection()) Database->Close();
}

std::vector<TDatabase*> TSession::TakeUnusedTemporaries() {
  // The caller holds EngineLock. The databases returned are already out of the registry, and the
  // caller deletes them.
  std::vector<TDatabase*> Result;
  for (TDatabase* D : MyDatabases())
    if (D->Temporary() && D->FRefCount == 0 && !D->FClosing) Result.push_back(D);
  auto& L = internal::AllDatabases();
  for (TDatabase* D : Result) L.erase(std::remove(L.begin(), L.end(), D), L.end());
  return Result;
}

void TSession::DropConnections() {
  std::vector<TDatabase*> Unused;
  {
    vcl::TMutexLock Guard(&EngineLock());
    Unused = TakeUnusedTemporaries();
  }
  for (TDatabase* D : Unused) delete D;
}

std::vector<TDatabase*> TSession::MyDatabases() const {
  std::vector<TDatabase*> Result;
  for (TDatabase* D : internal::AllDatabases())
    if (TheSessionList().FindSessionLocked(D->FSessionName) == this) Result.push_back(D);
  return Result;
}

void TSession::DBNotify(TDatabaseEvent Event, TDatabase* Database) {
  if (OnDBNotify) OnDBNotify(Event, Database);
}

bool TSession::FindAlias(std::string_view Name, TAliasDef& Alias) const {
  // The session's own aliases are searched first, so one of them hides a persistent alias of the
  // same name. cfmPersistent skips this list; cfmSession skips the persistent store, which is
  // searched outside the lock.
  if (FConfigMode != cfmPersistent) {
    vcl::TMutexLock Guard(&EngineLock());
    for (const TAliasDef& A : FSessionAliases) {
      if (vcl::SameText(A.Name, Name)) {
        Alias = A;
        return true;
      }
    }
  }
  if (FConfigMode != cfmSession) return FindPersistentAlias(Name, Alias);
  return false;
}

bool TSession::IsAlias(const std::string& Name) const {
  TAliasDef A;
  return FindAlias(Name, A);
}

void TSession::GetAliasNames(vcl::TStrings& List) const {
  std::vector<std::string> Names;
  if (FConfigMode != cfmPersistent) {
    vcl::TMutexLock Guard(&EngineLock());
    for (const TAliasDef& A : FSessionAliases) Names.push_back(A.Name);
  }
  if (FConfigMode != cfmSession) {
    for (std::string& N : PersistentAliasNames()) {
      const bool Seen = std::any_of(Names.begin(), Names.end(),
                                    [&](const std::string& S) { return vcl::SameText(S, N); });
      // A persistent name is added only if no session alias has it, ignoring letter case. The
      // result is then sorted ignoring case.
      if (!Seen) Names.push_back(std::move(N));
    }
  }
  std::sort(Names.begin(), Names.end(),
            [](const std::string& A, const std::string& B) { return vcl::CompareText(A, B) < 0; });
  List.BeginUpdate();
  List.Clear();
  for (const std::string& N : Names) List.Add(N);
  List.EndUpdate();
}

void TSession::GetDatabaseNames(vcl::TStrings& List) const {
  vcl::TStringList Names;
  // A sorted list that ignores duplicates merges alias names with the names of this session's
  // databases.
  Names.SetSorted(true);
  Names.SetDuplicates(vcl::TDuplicates::dupIgnore);
  GetAliasNames(Names);
  {
    vcl::TMutexLock Guard(&EngineLock());
    for (TDatabase* D : MyDatabases())
      if (!D->FDatabaseName.empty()) Names.Add(D->FDatabaseName);
  }
  List.Assign(Names);
}

void TSession::GetDriverNames(vcl::TStrings& List) const {
  List.BeginUpdate();
  List.Clear();
  for (const std::string& N : DriverNames()) List.Add(N);
  List.EndUpdate();
}

void TSession::GetAliasParams(const std::string& AliasName, vcl::TStrings& List) const {
  TAliasDef A;
  if (!FindAlias(AliasName, A)) DbiError(DBIERR_UNKNOWNDB, vcl::Format(consts::SUnknownAlias, AliasName));
  List.BeginUpdate();
  List.Clear();
  // Each parameter becomes one "Name=Value" line.
  for (const auto& [N, V] : A.Params) List.Add(ToParamLine(N, V));
  List.EndUpdate();
}

void TSession::GetDriverParams(const std::string& DriverName, vcl::TStrings& List) const {
  IDriver* D = FindDriver(DriverName);
  if (!D) DbiError(DBIERR_UNKNOWNDRIVER, vcl::Format(consts::SUnknownDriver, DriverName));
  List.BeginUpdate();
  List.Clear();
  for (const std::string& L : D->DefaultParams()) List.Add(L);
  List.EndUpdate();
}

std::string TSession::GetAliasDriverName(const std::string& AliasName) const {
  TAliasDef A;
  if (!FindAlias(AliasName, A)) DbiError(DBIERR_UNKNOWNDB, vcl::Format(consts::SUnknownAlias, AliasName));
  return A.Driver;
}

void TSession::GetTableNames(const std::string& DatabaseName, const std::string& Pattern,
                             bool /*Extensions*/, bool SystemTables, vcl::TStrings& List) {
  TDatabase* D = OpenDatabase(DatabaseName);
  std::vector<std::string> Names;
  try {
    // "*" is passed on as an empty pattern. Extensions is ignored. The reference from OpenDatabase
    // is given back on both paths, which may free a temporary database.
    Names = D->WithConnection(
        [&](IConnection& C) { return C.GetTableNames(Pattern == "*" ? "" : Pattern, SystemTables); });
  } catch (...) {
    CloseDatabase(D);
    throw;
  }
  CloseDatabase(D);
  List.BeginUpdate();
  List.Clear();
  for (const std::string& N : Names) List.Add(N);
  List.EndUpdate();
}

void TSession::GetStoredProcNames(const std::string& DatabaseName, vcl::TStrings& List) {
  TDatabase* D = OpenDatabase(DatabaseName);
  std::vector<std::string> Names;
  try {
    // Same reference pairing as in GetTableNames.
    Names = D->WithConnection([&](IConnection& C) { return C.GetStoredProcNames(); });
  } catch (...) {
    CloseDatabase(D);
    throw;
  }
  CloseDatabase(D);
  List.BeginUpdate();
  List.Clear();
  for (const std::string& N : Names) List.Add(N);
  List.EndUpdate();
}

void TSession::AddAlias(const std::string& Name, const std::string& Driver,
                        const vcl::TStrings& Params) {
  // Names that are empty or contain '[', ']' or '=' are rejected.
  if (Name.empty() || Name.find_first_of("[]=") != std::string::npos)
    DatabaseError(vcl::Format(consts::SInvalidAliasName, Name));
  TAliasDef A{Name, Driver, {}};
  for (int I = 0; I < Params.Count(); ++I) {
    const std::string N = Params.Names(I);
    if (N.empty()) continue;
    // A DRIVER entry, matched ignoring ASCII case, overrides the Driver argument and is not kept
    // among the parameters. Entries without a name are skipped.
    if (vcl::SameTextAscii(N, "DRIVER")) {
      A.Driver = Params.ValueFromIndex(I);
      continue;
    }
    A.Params.emplace_back(N, Params.ValueFromIndex(I));
  }
  vcl::TMutexLock Guard(&EngineLock());
  // An alias of the same name, ignoring case, is replaced, and the new one goes to the end of the
  // list.
  std::erase_if(FSessionAliases, [&](const TAliasDef& Old) { return vcl::SameText(Old.Name, Name); });
  FSessionAliases.push_back(std::move(A));
}

void TSession::DeleteAlias(const std::string& Name) {
  vcl::TMutexLock Guard(&EngineLock());
  // Only session aliases are removed; the persistent store is untouched. An unknown name changes
  // nothing.
  std::erase_if(FSessionAliases, [&](const TAliasDef& A) { return vcl::SameText(A.Name, Name); });
}

}  // namespace engine
