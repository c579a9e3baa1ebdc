/*
 * Keeps per-user login counts and the list of live instances, each guarded by its own list lock.
 * TConnectionList owns the TConnection records that Connect creates and counts and that Disconnect
 * deletes. TServerList sends Add through Insert, so every insertion resets the no-instances event,
 * while Remove and Clear signal it. The registries are heap objects bound to references at static
 * initialisation.
 */
#include "server/bServerLists.h"

#include <memory>

#include "config/uSetting.h"
#include "platform/vcl/sysutils.h"
#include "server/uServerConst.h"

namespace corvane {

namespace {

using TListLock = TqzThreadList::TGuard;

}  // namespace

// ---------------------------------------------------------------------------
// TConnectionList

TConnectionList::TConnectionList() : FMessageFormat(SNoMoreConnections) {}

TConnectionList::~TConnectionList() {
  TListLock Guard(*this);
  // Deleted under the lock because the list owns its records.
  for (int I = Count() - 1; I >= 0; --I) delete Items(I);
  TqzThreadList::Clear();
}

TConnection* TConnectionList::Find(std::string_view UserName) {
  TListLock Guard(*this);
  for (int I = 0; I < Count(); ++I)
    if (vcl::SameText(Items(I)->UserName, UserName)) return Items(I);
  return nullptr;
}

void TConnectionList::Connect(const std::string& UserName, int32_t MaxConnections) {
  TListLock Guard(*this);
  // Find takes the lock again here, so this relies on the list lock letting the same thread enter
  // it twice.
  TConnection* Connection = Find(UserName);
  if (!Connection) {
    // Held by unique_ptr until Add returns, so a throwing Add frees it.
    auto Record = std::make_unique<TConnection>();
    Record->UserName = UserName;
    Add(Record.get());
    Connection = Record.release();
  }
  // With MaxConnections 2, Count 2 raises while Count 1 becomes 2.
  if (MaxConnections >= 0 && Connection->Count >= MaxConnections)
    throw vcl::EInvalidOp(vcl::Format(FMessageFormat, Connection->UserName));
  ++Connection->Count;
}

void TConnectionList::Disconnect(std::string_view UserName) {
  TListLock Guard(*this);
  TConnection* Connection = Find(UserName);
  if (!Connection) return;
  // With Count 2 this leaves 1; with Count 1 the record goes.
  if (--Connection->Count > 0) return;
  Remove(Connection);
  delete Connection;
}

// ---------------------------------------------------------------------------
// TServerList

TServerList::TServerList(vcl::TEvent& NoInstances) : FNoInstances(NoInstances) {}

int TServerList::Add(TCorvane* Instance) {
  TListLock Guard(*this);
  // Index is read under the lock, so it is still the end when Insert runs.
  const int Index = Count();
  Insert(Index, Instance);
  return Index;
}

void TServerList::Insert(int Index, TCorvane* Instance) {
  TListLock Guard(*this);
  TqzThreadList::Insert(Index, Instance);
  FNoInstances.ResetEvent();
}

void TServerList::Remove(TCorvane* Instance) {
  TListLock Guard(*this);
  TqzThreadList::Remove(Instance);
  // Also signals when removing an absent instance from an empty list.
  if (Count() == 0) FNoInstances.SetEvent();
}

void TServerList::Clear() {
  TListLock Guard(*this);
  TqzThreadList::Clear();
  FNoInstances.SetEvent();
}

void TServerList::DBNotify(engine::TDatabaseEvent Event, engine::TDatabase* /*Param*/) {
  {
    TListLock Guard(*this);
    if (Event == engine::dbOpen)
      FDatabaseCount.fetch_add(1);
    else if (Event == engine::dbClose)
      FDatabaseCount.fetch_sub(1);
  }
  // Runs after the guard's scope, so the list lock is not held during the call.
  config::NotifyActivityChanged();
}

// ---------------------------------------------------------------------------
// The registries, created when the module starts and never destroyed: instance
// threads may still use them while the process ends.

TConnectionList& ConnectionList = *new TConnectionList;
// Starts signalled because ServerList starts empty.
vcl::TEvent& NoInstancesEvent = *new vcl::TEvent(/*ManualReset=*/true, /*InitialState=*/true);
TServerList& ServerList = *new TServerList(NoInstancesEvent);

}  // namespace corvane
