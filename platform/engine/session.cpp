#include "platform/engine/session.h"

#include <algorithm>

#include "platform/engine/database.h"
#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/registry.h"

namespace engine {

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
  static TSessionList* List = new TSessionList;
  return *List;
}

}  // namespace

TSessionList& Sessions() {
  TheSessionList();
  Session();  // the default session is always in the list
  return TheSessionList();
}

TSession* Session() {
  static TSession* Default = [] {
    auto* S = new TSession(nullptr);
    S->SetSessionName(DefaultSessionName);
    return S;
  }();
  return Default;
}

int TSessionList::Count() const {
  vcl::TLockGuard Guard(EngineLock());
  return static_cast<int>(FSessions.size());
}

TSession* TSessionList::Sessions(int Index) const {
  vcl::TLockGuard Guard(EngineLock());
  if (Index < 0 || Index >= static_cast<int>(FSessions.size())) vcl::ListIndexError(Index);
  return FSessions[static_cast<size_t>(Index)];
}

TSession* TSessionList::FindSession(std::string_view SessionName) const {
  if (SessionName.empty()) return Session();
  vcl::TLockGuard Guard(EngineLock());
  for (TSession* S : FSessions)
    if (vcl::SameText(S->SessionName(), SessionName)) return S;
  return nullptr;
}

TSession* TSessionList::OpenSession(const std::string& SessionName) {
  vcl::TLockGuard Guard(EngineLock());
  TSession* S = FindSession(SessionName);
  if (!S) {
    S = new TSession(nullptr);
    S->SetSessionName(SessionName);
  }
  S->Open();
  return S;
}

TSession::TSession(vcl::TComponent* Owner) : vcl::TComponent(Owner) {
  vcl::TLockGuard Guard(EngineLock());
  TheSessionList().FSessions.push_back(this);
}

TSession::~TSession() {
  try {
    Close();
  } catch (...) {
    // A failing disconnect must not stop the session from going away.
  }
  vcl::TLockGuard Guard(EngineLock());
  // Temporary databases belong to the session; others only lose it.
  std::vector<TDatabase*> Mine = MyDatabases();
  for (TDatabase* D : Mine)
    if (D->Temporary() && D->Owner() != this) delete D;
  auto& L = TheSessionList().FSessions;
  L.erase(std::remove(L.begin(), L.end(), this), L.end());
  if (GetCurrentSession() == this) SetCurrentSession(nullptr);
}

void TSession::SetSessionName(const std::string& Value) {
  vcl::TLockGuard Guard(EngineLock());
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
  vcl::TLockGuard Guard(EngineLock());
  if (Value == FAutoSessionName) return;
  if (FActive) DatabaseError(consts::SSessionActive);
  if (Value) MakeAutoName();
  FAutoSessionName = Value;
}

void TSession::SetActive(bool Value) {
  if (Value == FActive) return;
  if (Value) {
    if (FSessionName.empty()) DatabaseError(consts::SSessionNameMissing);
    FActive = true;
    SetCurrentSession(this);
  } else {
    std::vector<TDatabase*> Open;
    {
      vcl::TLockGuard Guard(EngineLock());
      Open = MyDatabases();
    }
    for (TDatabase* D : Open) D->Close();
    FActive = false;
    DropConnections();
  }
}

int TSession::DatabaseCount() const {
  vcl::TLockGuard Guard(EngineLock());
  return static_cast<int>(MyDatabases().size());
}

TDatabase* TSession::Databases(int Index) const {
  vcl::TLockGuard Guard(EngineLock());
  const std::vector<TDatabase*> Mine = MyDatabases();
  if (Index < 0 || Index >= static_cast<int>(Mine.size())) vcl::ListIndexError(Index);
  return Mine[static_cast<size_t>(Index)];
}

TDatabase* TSession::FindDatabase(std::string_view DatabaseName) const {
  vcl::TLockGuard Guard(EngineLock());
  for (TDatabase* D : MyDatabases())
    if (vcl::SameText(D->DatabaseName(), DatabaseName)) return D;
  return nullptr;
}

TDatabase* TSession::OpenDatabase(const std::string& DatabaseName) {
  TDatabase* D;
  {
    // Finding or making the database and taking a reference are one step, so
    // that two threads opening one name share one database and a concurrent
    // CloseDatabase cannot free it.
    vcl::TLockGuard Guard(EngineLock());
    D = FindDatabase(DatabaseName);
    if (!D) {
      if (DatabaseName.empty()) DatabaseError(consts::SDatabaseNameMissing);
      auto Made = std::make_unique<TDatabase>(nullptr);
      Made->SetSessionName(FSessionName);
      Made->SetDatabaseName(DatabaseName);
      Made->SetTemporary(true);
      if (IsAlias(DatabaseName)) Made->SetAliasName(DatabaseName);
      D = Made.release();
    }
    Open();
    ++D->FRefCount;
  }
  // Connecting can take long (a server far away): it runs outside the engine
  // lock, so that other sessions open and close meanwhile.
  try {
    D->Open();
  } catch (...) {
    CloseDatabase(D);
    throw;
  }
  return D;
}

void TSession::CloseDatabase(TDatabase* Database) {
  if (!Database) return;
  vcl::TLockGuard Guard(EngineLock());
  if (Database->FRefCount > 0) --Database->FRefCount;
  if (Database->FRefCount > 0) return;
  // A database that is closing frees nothing here: it is in the middle of its
  // own Close, and its owner (the session) frees it afterwards.
  if (Database->Temporary() && !Database->FClosing) {
    delete Database;
  } else if (!Database->KeepConnection()) {
    Database->Close();
  }
}

void TSession::DropConnections() {
  std::vector<TDatabase*> Mine;
  {
    vcl::TLockGuard Guard(EngineLock());
    Mine = MyDatabases();
  }
  for (TDatabase* D : Mine)
    if (D->Temporary() && D->RefCount() == 0) delete D;
}

std::vector<TDatabase*> TSession::MyDatabases() const {
  std::vector<TDatabase*> Result;
  for (TDatabase* D : internal::AllDatabases())
    if (D->Session() == this) Result.push_back(D);
  return Result;
}

void TSession::DBNotify(TDatabaseEvent Event, TDatabase* Database) {
  if (OnDBNotify) OnDBNotify(Event, Database);
}

bool TSession::FindAlias(std::string_view Name, TAliasDef& Alias) const {
  if (FConfigMode != cfmPersistent) {
    vcl::TLockGuard Guard(EngineLock());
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
    vcl::TLockGuard Guard(EngineLock());
    for (const TAliasDef& A : FSessionAliases) Names.push_back(A.Name);
  }
  if (FConfigMode != cfmSession) {
    for (std::string& N : PersistentAliasNames()) {
      const bool Seen = std::any_of(Names.begin(), Names.end(),
                                    [&](const std::string& S) { return vcl::SameText(S, N); });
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
  Names.SetSorted(true);
  Names.SetDuplicates(vcl::TDuplicates::dupIgnore);
  GetAliasNames(Names);
  {
    vcl::TLockGuard Guard(EngineLock());
    for (TDatabase* D : MyDatabases())
      if (!D->DatabaseName().empty()) Names.Add(D->DatabaseName());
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
  if (Name.empty() || Name.find_first_of("[]=") != std::string::npos)
    DatabaseError(vcl::Format(consts::SInvalidAliasName, Name));
  TAliasDef A{Name, Driver, {}};
  for (int I = 0; I < Params.Count(); ++I) {
    const std::string N = Params.Names(I);
    if (N.empty()) continue;
    if (vcl::SameTextAscii(N, "DRIVER")) {
      A.Driver = Params.ValueFromIndex(I);
      continue;
    }
    A.Params.emplace_back(N, Params.ValueFromIndex(I));
  }
  vcl::TLockGuard Guard(EngineLock());
  DeleteAlias(Name);
  FSessionAliases.push_back(std::move(A));
}

void TSession::DeleteAlias(const std::string& Name) {
  vcl::TLockGuard Guard(EngineLock());
  std::erase_if(FSessionAliases, [&](const TAliasDef& A) { return vcl::SameText(A.Name, Name); });
}

}  // namespace engine
