// Sessions and the session list.
//
// A session groups databases: database names are unique within a session
// (unless shared handles are asked for), aliases are seen through a session's
// configuration mode, and shared connection handles live in their session.
// Sessions are shared between threads; the session list and every session's
// database list are guarded by EngineLock(), which is never held while a
// database connects or disconnects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/types.h"
#include "platform/vcl/classes.h"

namespace engine {

class TDatabase;
class TDBHandle;

// Database notification: a database of the session was opened or closed.
using TDatabaseNotifyEvent = std::function<void(TDatabaseEvent Event, TDatabase* Database)>;

class TSession : public vcl::TComponent {
  VCL_DECLARE_CLASS(TSession)
 public:
  explicit TSession(vcl::TComponent* Owner);
  ~TSession() override;

  // Setting a name already used by another session raises "Duplicate
  // session name '%s'"; a session's name cannot change while it is active.
  std::string SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& Value);
  // While true the session carries a unique engine-made name.
  bool AutoSessionName() const { return FAutoSessionName; }
  void SetAutoSessionName(bool Value);
  bool Active() const { return FActive; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  TConfigMode ConfigMode() const { return FConfigMode; }
  void SetConfigMode(TConfigMode Value) { FConfigMode = Value; }
  bool KeepConnections() const { return FKeepConnections; }
  void SetKeepConnections(bool Value) { FKeepConnections = Value; }

  TDatabaseNotifyEvent OnDBNotify;

  // Databases whose session this is, in creation order.
  int DatabaseCount() const;
  TDatabase* Databases(int Index) const;
  // The database of that name (letter case ignored), or nullptr.
  TDatabase* FindDatabase(std::string_view DatabaseName) const;
  // Opens the database of that name, making a temporary one on the alias of
  // that name when the session has none; counts references.
  TDatabase* OpenDatabase(const std::string& DatabaseName);
  // Takes back one reference; the last one closes the database (and frees it
  // when it was temporary), unless KeepConnections holds it open.
  void CloseDatabase(TDatabase* Database);
  void DropConnections();

  // Name lists, one name per line of List.
  void GetAliasNames(vcl::TStrings& List) const;
  void GetDatabaseNames(vcl::TStrings& List) const;
  void GetDriverNames(vcl::TStrings& List) const;
  void GetAliasParams(const std::string& AliasName, vcl::TStrings& List) const;
  void GetDriverParams(const std::string& DriverName, vcl::TStrings& List) const;
  std::string GetAliasDriverName(const std::string& AliasName) const;
  // Pattern uses * and ?; Extensions has no meaning for the SQL drivers here.
  void GetTableNames(const std::string& DatabaseName, const std::string& Pattern, bool Extensions,
                     bool SystemTables, vcl::TStrings& List);
  void GetStoredProcNames(const std::string& DatabaseName, vcl::TStrings& List);
  bool IsAlias(const std::string& Name) const;
  // Session aliases (configuration mode 1).
  void AddAlias(const std::string& Name, const std::string& Driver, const vcl::TStrings& Params);
  void DeleteAlias(const std::string& Name);
  // An alias as the session sees it through its configuration mode.
  bool FindAlias(std::string_view Name, TAliasDef& Alias) const;

 private:
  friend class TDatabase;
  friend class TSessionList;
  void MakeAutoName() REQUIRES(EngineLock());
  void DBNotify(TDatabaseEvent Event, TDatabase* Database);
  // The databases whose session this is.
  std::vector<TDatabase*> MyDatabases() const REQUIRES(EngineLock());
  TDatabase* FindDatabaseLocked(std::string_view DatabaseName) const REQUIRES(EngineLock());
  // Takes temporary databases without references out of the registry, so that
  // nobody finds them any more; the caller frees them outside the lock.
  std::vector<TDatabase*> TakeUnusedTemporaries() REQUIRES(EngineLock());

  std::string FSessionName;
  bool FAutoSessionName = false;
  bool FActive = false;
  bool FKeepConnections = true;
  TConfigMode FConfigMode = cfmAll;
  std::vector<TAliasDef> FSessionAliases GUARDED_BY(EngineLock());
  // Open shared handles by database name (upper case).
  std::map<std::string, std::shared_ptr<TDBHandle>> FSharedHandles GUARDED_BY(EngineLock());
};

// The list of all sessions.
class TSessionList {
 public:
  int Count() const;
  TSession* Sessions(int Index) const;
  // The session of that name ignoring letter case; an empty name gives the
  // default session; nullptr when there is none.
  TSession* FindSession(std::string_view SessionName) const;
  // FindSession, or a new session of that name.
  TSession* OpenSession(const std::string& SessionName);
  TSession* CurrentSession() const { return GetCurrentSession(); }

 private:
  friend class TSession;
  friend class TDatabase;
  // The session of that name; an empty name gives the default session once
  // it exists.
  TSession* FindSessionLocked(std::string_view SessionName) const REQUIRES(EngineLock());
  std::vector<TSession*> FSessions GUARDED_BY(EngineLock());
};

// The session list, and its default session (named "Default").
TSessionList& Sessions();
TSession* Session();

inline constexpr const char* DefaultSessionName = "Default";

}  // namespace engine
