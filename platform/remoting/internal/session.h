// The server side of one session, independent of the transport: decodes
// requests, runs them on the apartments of their objects, counts the object
// references that the session holds, and answers through a send procedure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/typelib.h"
#include "platform/remoting/internal/wire.h"

namespace remoting::internal {

// Threads for work that blocks (instance creation waits for the new
// instance's thread), so that transport threads never wait for system code.
class TWorkerPool {
 public:
  explicit TWorkerPool(int MaxThreads);
  // Does not wait: work under way may be waiting for the thread that destroys
  // the pool (creation runs on the class objects' apartment). The threads
  // finish what is queued and end by themselves.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;
  void Post(std::function<void()> Work);

 private:
  struct TState {
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<std::function<void()>> Queue;  // guarded by Lock
    int Threads = 0;                          // guarded by Lock
    int Idle = 0;                             // guarded by Lock
    bool Stopping = false;                    // guarded by Lock
  };
  static void Loop(const std::shared_ptr<TState>& State);

  const int FMaxThreads;
  const std::shared_ptr<TState> FState;
};

struct TObjectRefHash {
  size_t operator()(const com::TObjectRef& R) const noexcept {
    return std::hash<uint64_t>()(R.Apartment * 1000003u ^ R.Object);
  }
};

class TServerSession : public std::enable_shared_from_this<TServerSession> {
 public:
  // Send is called from any thread, one message at a time per call, possibly
  // after Close (the transport drops what it can no longer send).
  using TSendProc = std::function<void(wire::ServerMessage&&)>;

  TServerSession(TSendProc Send, TWorkerPool& Pool);
  ~TServerSession();
  TServerSession(const TServerSession&) = delete;
  TServerSession& operator=(const TServerSession&) = delete;

  // Handles one request; its answer is sent now or later from another
  // thread. Requests are taken in arrival order. Never throws: a malformed
  // request is answered with a fault.
  void Handle(const wire::ClientMessage& M);
  // Releases every reference the session holds. Answers still under way are
  // dropped and the references they would have handed out are released.
  void Close();
  bool Closed() const;

  // Requests not answered yet.
  int Pending() const { return FPending.load(); }
  // Waits until every request is answered.
  void WaitIdle();
  // Distinct objects the session holds references to.
  size_t HandleCount() const;
  // Time of the last request received.
  std::chrono::steady_clock::time_point LastActivity() const;

  // Takes over one counted reference and returns the handle that stands for
  // it (0 when the session is closed; the reference is then released).
  uint64_t AddHandle(const com::TObjectRef& Ref);
  void ReleaseHandle(uint64_t Handle, uint32_t Count);
  bool FindHandle(uint64_t Handle, com::TObjectRef& Ref) const;

  // Sends a fault for CallID (Info's texts, or the code's own text).
  void SendFault(uint64_t CallID, com::HRESULT Code, const com::TExcepInfo* Info = nullptr);
  void SendResult(wire::ServerMessage&& M);

  // The interface description of a handle's object, cached; runs on the
  // object's apartment thread.
  const com::TInterfaceInfo* TypeInfoOf(uint64_t Handle, const com::TObjectRef& Ref);

 private:
  struct THandleEntry {
    com::TObjectRef Ref;
    uint64_t Count = 0;
    const com::TInterfaceInfo* Info = nullptr;
    bool InfoKnown = false;
    com::TApartmentLink Apartment;  // where calls on the object are posted
  };

  // The object of a handle and the link to its apartment.
  bool FindTarget(uint64_t Handle, com::TObjectRef& Ref, com::TApartmentLink& Apartment) const;

  void HandleCore(const wire::ClientMessage& M);
  void CreateInstance(uint64_t CallID, const wire::CreateInstance& M);
  void Invoke(uint64_t CallID, const wire::Invoke& M);
  void GetIDsOfNames(uint64_t CallID, const wire::GetIDsOfNames& M);
  void Release(const wire::Release& M);
  void Answered();

  const TSendProc FSend;
  TWorkerPool& FPool;

  mutable std::mutex FLock;
  std::condition_variable FIdle;
  bool FClosed = false;                                                 // guarded by FLock
  uint64_t FNextHandle = 1;                                             // guarded by FLock
  std::unordered_map<uint64_t, THandleEntry> FHandles;                  // guarded by FLock
  std::unordered_map<com::TObjectRef, uint64_t, TObjectRefHash> FByRef; // guarded by FLock
  std::atomic<int> FPending{0};
  std::atomic<int64_t> FLastActivity;
};

}  // namespace remoting::internal
