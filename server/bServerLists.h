// The registries of live objects shared by every server instance and the
// administration window:
//
// - ConnectionList counts, per user name, the instances in which that user is
//   logged in, and enforces the user's MaxConnections.
// - ServerList holds every live TCorvane and the number of databases open in
//   the sessions the server uses, and tells the window when either changes.
// - NoInstancesEvent (manual reset) is signalled exactly while ServerList is
//   empty, so that the shutdown can wait for the last instance.
//
// All three are created when the module starts and live for the whole process.
//
// Lock order: the settings lock before the ConnectionList lock; the alias lock
// before the ServerList lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/engine/types.h"
#include "platform/vcl/syncobjs.h"
#include "server/qzThreads.h"

namespace engine {
class TDatabase;
}

namespace corvane {

class TCorvane;

// One user's logins.
struct TConnection {
  // The name as the user's first connection passed it.
  std::string UserName;
  // Instances in which the user is logged in.
  int32_t Count = 0;
};

// Per-user login counts. The list owns its records; a record exists from the
// user's first connection until a Disconnect brings its Count to 0 or less.
class TConnectionList : public TqzThreadList {
 public:
  TConnectionList();
  ~TConnectionList() override;

  // The record whose UserName equals UserName ignoring letter case in the
  // user's locale, or nullptr. The record stays valid only while the caller
  // holds the list lock.
  TConnection* Find(std::string_view UserName);
  // Counts one more login of UserName. MaxConnections: -1 (any negative
  // value) no limit, 0 none, n at most n at once. At the limit raises
  // EInvalidOp "There is no more available connections for user '%s'" with
  // the name as first recorded, Count unchanged; a record made by this call
  // stays with Count 0, so that the limit applies again next time.
  void Connect(const std::string& UserName, int32_t MaxConnections);
  // Counts one login of UserName less, removing the record when its Count
  // reaches 0 or less. An unknown name is ignored.
  void Disconnect(std::string_view UserName);

  TConnection* Items(int Index) const { return static_cast<TConnection*>(TqzThreadList::Items(Index)); }

 private:
  // Constant after construction.
  const std::string FMessageFormat;
};

// The live instances. The list does not own them. Adding and removing keep
// NoInstances signalled exactly while the list is empty (both under the list
// lock).
class TServerList : public TqzThreadList {
 public:
  explicit TServerList(vcl::TEvent& NoInstances);

  TCorvane* Items(int Index) const { return static_cast<TCorvane*>(TqzThreadList::Items(Index)); }
  int Add(TCorvane* Instance);
  void Insert(int Index, TCorvane* Instance);
  void Remove(TCorvane* Instance);
  void Clear();

  // Databases open in the sessions the server uses. Read without the lock.
  int32_t DatabaseCount() const { return FDatabaseCount.load(); }

  // The database notification of every session an instance uses: under the
  // list lock an opened database adds 1 to DatabaseCount, a closed one
  // subtracts 1, other events change nothing; then, outside the lock,
  // NotifyActivityChanged. Param is the database concerned (unused).
  void DBNotify(engine::TDatabaseEvent Event, engine::TDatabase* Param);

 private:
  // Constant after construction.
  vcl::TEvent& FNoInstances;
  // Changed under the list lock.
  std::atomic<int32_t> FDatabaseCount{0};
};

extern TConnectionList& ConnectionList;
extern vcl::TEvent& NoInstancesEvent;
extern TServerList& ServerList;

}  // namespace corvane
