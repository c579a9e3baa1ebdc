// The database component and the engine handle of a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/driver.h"
#include "platform/engine/engine.h"
#include "platform/engine/types.h"
#include "platform/vcl/classes.h"
#include "platform/vcl/syncobjs.h"

namespace engine {

class TSession;
class TDBDataSet;
class TParams;

// An engine handle: one driver connection. Shared handles are used by
// several database components, possibly on several threads: every driver
// call on a handle is made while holding its Lock.
class TDBHandle {
 public:
  explicit TDBHandle(std::unique_ptr<IConnection> Connection)
      : FConnection(std::move(Connection)) {}
  IConnection& Connection() { return *FConnection; }
  vcl::TCriticalSection& Lock() { return FLock; }
  // Gives up the connection without closing it (see TDatabase::ClearHandle).
  void Abandon() { (void)FConnection.release(); }
  // Takes the connection out of the handle; the caller holds Lock, so that a
  // call in progress on another thread has returned. The caller closes the
  // connection after leaving Lock, and frees the handle (and its Lock) last.
  std::unique_ptr<IConnection> TakeConnection() { return std::move(FConnection); }

 private:
  vcl::TCriticalSection FLock;
  std::unique_ptr<IConnection> FConnection;  // set at construction; taken once when closing
};

class TDatabase : public vcl::TComponent {
  VCL_DECLARE_CLASS(TDatabase)
 public:
  explicit TDatabase(vcl::TComponent* Owner);
  ~TDatabase() override;

  // The database name is unique within its session unless this database
  // and the other one both have HandleShared: "Duplicate database name '%s'".
  std::string DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& Value);
  std::string SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& Value);
  // Alias and driver are one setting with a kind flag: setting one clears the
  // other. Both fail while connected.
  std::string AliasName() const { return FAliasKind ? FAliasOrDriver : std::string(); }
  void SetAliasName(const std::string& Value);
  std::string DriverName() const { return FAliasKind ? std::string() : FAliasOrDriver; }
  void SetDriverName(const std::string& Value);
  // name=value lines ("USER NAME", "PASSWORD", driver parameters). Changing
  // them while connected fails.
  vcl::TStrings* Params() const { return FParams.get(); }
  void SetParams(const vcl::TStrings& Value) { FParams->Assign(Value); }
  bool HandleShared() const { return FHandleShared; }
  void SetHandleShared(bool Value);
  bool LoginPrompt() const { return FLoginPrompt; }
  void SetLoginPrompt(bool Value) { FLoginPrompt = Value; }
  bool KeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool Value) { FKeepConnection = Value; }
  TTransIsolation TransIsolation() const { return FTransIsolation; }
  void SetTransIsolation(TTransIsolation Value) { FTransIsolation = Value; }
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }

  // Reads the handle under the engine lock: another thread may be opening
  // this database.
  bool Connected() const;
  void SetConnected(bool Value);
  void Open();
  void Close();
  // Closes the datasets attached to this database.
  void CloseDataSets();

  void StartTransaction();
  void Commit();
  void Rollback();
  // The engine's transaction state of the handle: false without a handle.
  bool InTransaction() const;
  bool IsSQLBased() const;
  // Runs SQL text with optional parameters (":name" markers); rows affected.
  int64_t Execute(const std::string& SQL, TParams* Params = nullptr);

  // The engine handle, or nullptr when not connected.
  TDBHandle* Handle() const { return FHandle.get(); }
  // Forgets the engine handle without calling the engine: used after a
  // failed disconnect, so that freeing the component calls the engine no more.
  void ClearHandle();
  // Reads an engine property of the connection; 0 on success.
  uint16_t GetProperty(uint32_t Property, void* Buffer, size_t Length) const;

  // The session named by SessionName (nullptr when there is none).
  TSession* Session() const;
  int DataSetCount() const { return static_cast<int>(FDataSets.size()); }
  TDBDataSet* DataSets(int Index) const { return FDataSets.at(static_cast<size_t>(Index)); }

  // The database's place in its session: references taken by OpenDatabase.
  int RefCount() const;

  // Runs F(Connection) while holding the handle's lock; raises when not connected.
  template <class F>
  auto WithConnection(F&& Fn) const -> decltype(Fn(std::declval<IConnection&>())) {
    TDBHandle* H = CheckHandle();
    vcl::TLockGuard Guard(H->Lock());
    return Fn(H->Connection());
  }

 private:
  friend class TSession;
  friend class TDBDataSet;
  // Made by a session, which lists it in the registry itself.
  struct TUnlisted {};
  TDatabase(vcl::TComponent* Owner, TUnlisted);
  void CheckInactive() const;
  void CheckUniqueName(const std::string& SessionName, const std::string& DatabaseName,
                       bool Shared) const;
  TDBHandle* CheckHandle() const;
  void AddDataSet(TDBDataSet* DataSet);
  void RemoveDataSet(TDBDataSet* DataSet);

  std::string FDatabaseName;
  std::string FSessionName;
  std::string FAliasOrDriver;
  bool FAliasKind = true;
  std::unique_ptr<vcl::TStringList> FParams;
  bool FHandleShared = false;
  bool FLoginPrompt = true;
  bool FKeepConnection = true;
  bool FTemporary = false;
  TTransIsolation FTransIsolation = tiReadCommitted;
  std::shared_ptr<TDBHandle> FHandle;
  TSession* FHandleSession = nullptr;  // the session whose shared handle this is
  int FRefCount GUARDED_BY(EngineLock()) = 0;
  bool FClosing = false;  // inside Close: detaching datasets must not free this
  std::vector<TDBDataSet*> FDataSets;
};

}  // namespace engine
