// The server side of one session, independent of the transport: decodes
// requests, runs them on the apartments of their objects, counts the object
// references that the session holds, and answers through a send procedure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/typelib.h"
#include "platform/remoting/internal/wire.h"
#include "platform/vcl/syncobjs.h"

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
  // Runs Work on a pool thread. Throws std::system_error, with Work
  // destroyed unrun, when the system refuses a thread and none is running.
  void Post(std::function<void()> Work);

 private:
  // Shared with the threads, which outlive the pool.
  struct TState {
    vcl::TMutex Lock;
    vcl::TCondVar Wake;  // work queued, or stopping
    std::deque<std::function<void()>> Queue GUARDED_BY(Lock);
    int Threads GUARDED_BY(Lock) = 0;
    int Idle GUARDED_BY(Lock) = 0;
    bool Stopping GUARDED_BY(Lock) = false;
  };
  // Runs Work, then what is queued.
  static void Loop(const std::shared_ptr<TState>& State, std::function<void()> Work);

  const int FMaxThreads;
  const std::shared_ptr<TState> FState;
};

// Marks the current thread, for its scope, as one that must not wait for a
// session's answers to drain (a transport thread).
class TTransportThreadScope {
 public:
  TTransportThreadScope();
  ~TTransportThreadScope();
  TTransportThreadScope(const TTransportThreadScope&) = delete;
  TTransportThreadScope& operator=(const TTransportThreadScope&) = delete;

 private:
  const bool FPrevious;
};

// Instances held by every session of one server.
class TInstanceCounter {
 public:
  explicit TInstanceCounter(int Max) : FMax(Max) {}
  // Takes one place; false when all are taken.
  bool TryTake() EXCLUDES(FLock);
  void Give() EXCLUDES(FLock);
  int Count() const EXCLUDES(FLock);
  int Max() const { return FMax; }

 private:
  const int FMax;
  mutable vcl::TMutex FLock;
  int FCount GUARDED_BY(FLock) = 0;
};

// What one session may hold or have under way.
struct TSessionLimits {
  // Largest request of a session that is not trusted yet, bytes (the
  // transport's own limit applies to trusted sessions).
  size_t MaxUntrustedMessage = 1024 * 1024;
  // Largest answer the transport sends; a larger one is answered by a fault.
  size_t MaxAnswer = 256 * 1024 * 1024;
  // Requests received and not answered yet; the transport stops reading at this many.
  int MaxCallsInFlight = 64;
  // Answer bytes handed to the transport and not written yet. The transport
  // stops reading at this many, and apartment threads wait before adding
  // more (a single answer may be larger; it then waits until the queue is empty).
  size_t MaxAnswerBytesInFlight = 64 * 1024 * 1024;
  // Instances created through this session and still held by it.
  int MaxInstances = 64;
  // Shared by the sessions of one server; null: no total limit.
  std::shared_ptr<TInstanceCounter> AllInstances;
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

  TServerSession(TSendProc Send, TWorkerPool& Pool, TSessionLimits Limits = {});
  ~TServerSession();
  TServerSession(const TServerSession&) = delete;
  TServerSession& operator=(const TServerSession&) = delete;

  // Handles one request; its answer is sent now or later from another
  // thread. Requests are taken in arrival order. Never throws: a malformed
  // request is answered with a fault.
  void Handle(wire::ClientMessage&& M);
  // Releases every reference the session holds. Answers still under way are
  // dropped and the references they would have handed out are released.
  void Close() EXCLUDES(FLock, FFlowLock);
  bool Closed() const EXCLUDES(FLock);

  // Requests not answered yet.
  int Pending() const { return FPending.load(); }
  // Waits until every request is answered.
  void WaitIdle() EXCLUDES(FLock);
  // Runs Proc once every request received so far is answered: now, or on the
  // thread that sends the last answer. One procedure at a time.
  void WhenIdle(std::function<void()> Proc) EXCLUDES(FFlowLock);
  // Distinct objects the session holds references to.
  size_t HandleCount() const EXCLUDES(FLock);
  // Time of the last sign of life: bytes received or answers written.
  std::chrono::steady_clock::time_point LastActivity() const;
  void Touch();

  const TSessionLimits& Limits() const { return FLimits; }
  // A trusted session may send messages up to the transport's limit; until
  // then MaxUntrustedMessage applies. See platform/remoting/trust.h.
  bool Trusted() const { return FTrusted.load(); }
  void MarkTrusted() { FTrusted.store(true); }
  // The fault for a request of Size bytes that is too large for an untrusted
  // session (answered; the session goes on).
  void RefuseOversized(uint64_t CallID, size_t Size);

  // Flow control for the transport. ReadPaused: true (and remembered) when
  // reading must wait because too many calls or answer bytes are in flight;
  // the resume procedure is then called, once, when there is room again.
  void SetResumeReading(std::function<void()> Resume) EXCLUDES(FFlowLock);
  bool PauseReading() EXCLUDES(FFlowLock);
  // The transport wrote (or dropped) Bytes of answers.
  void Written(size_t Bytes) EXCLUDES(FFlowLock);
  size_t AnswerBytesInFlight() const EXCLUDES(FFlowLock);
  int InstanceCount() const;
  // Takes the places of one more instance of this session and of the server;
  // false, with CallID answered by a fault, when there are none.
  bool TakeInstancePlace(uint64_t CallID);
  void GiveInstancePlace();

  // Takes over one counted reference and returns the handle that stands for
  // it (0 when the session is closed; the reference is then released).
  // Instance: the reference is a new instance created for this session.
  uint64_t AddHandle(const com::TObjectRef& Ref, bool Instance = false) EXCLUDES(FLock);
  void ReleaseHandle(uint64_t Handle, uint32_t Count) EXCLUDES(FLock);
  // Forgets Count of the client's references to Handle; true, with the
  // session's reference in Ref for the caller to release, when none is left.
  bool DropHandle(uint64_t Handle, uint32_t Count, com::TObjectRef& Ref) EXCLUDES(FLock);
  bool FindHandle(uint64_t Handle, com::TObjectRef& Ref) const EXCLUDES(FLock);

  // Sends a fault for CallID (Info's texts, or the code's own text).
  void SendFault(uint64_t CallID, com::HRESULT Code, const com::TExcepInfo* Info = nullptr);
  void SendResult(wire::ServerMessage&& M);

  // The interface description of a handle's object, cached; runs on the
  // object's apartment thread.
  const com::TInterfaceInfo* TypeInfoOf(uint64_t Handle, const com::TObjectRef& Ref) EXCLUDES(FLock);

 private:
  struct THandleEntry {
    com::TObjectRef Ref;
    uint64_t Count = 0;
    const com::TInterfaceInfo* Info = nullptr;
    bool InfoKnown = false;
    com::TApartmentLink Apartment;  // where calls on the object are posted
    bool Instance = false;  // created through this session: counts against the limits
  };

  // The object of a handle and the link to its apartment.
  bool FindTarget(uint64_t Handle, com::TObjectRef& Ref, com::TApartmentLink& Apartment) const EXCLUDES(FLock);

  void HandleCore(wire::ClientMessage&& M);
  void CreateInstance(uint64_t CallID, wire::CreateInstance&& Request);
  void Invoke(uint64_t CallID, const wire::Invoke& M);
  void GetIDsOfNames(uint64_t CallID, const wire::GetIDsOfNames& M);
  void Release(const wire::Release& M);
  void Answered() EXCLUDES(FLock, FFlowLock);
  // Hands an answer to the transport, counting its bytes in flight; on an
  // apartment thread first waits while the answers in flight fill the limit.
  void Queue(wire::ServerMessage&& M) EXCLUDES(FFlowLock);
  // Called when calls or answer bytes in flight went down.
  void MaybeResume() EXCLUDES(FFlowLock);
  bool RoomToRead() const REQUIRES(FFlowLock);

  const TSendProc FSend;
  TWorkerPool& FPool;
  const TSessionLimits FLimits;
  std::atomic<bool> FTrusted{false};
  std::atomic<int> FInstances{0};  // held or being created

  mutable vcl::TMutex FFlowLock;
  vcl::TCondVar FRoom;
  size_t FAnswerBytes GUARDED_BY(FFlowLock) = 0;
  bool FReadPaused GUARDED_BY(FFlowLock) = false;
  bool FFlowClosed GUARDED_BY(FFlowLock) = false;
  std::function<void()> FResume GUARDED_BY(FFlowLock);
  std::function<void()> FOnIdle GUARDED_BY(FFlowLock);

  // The handles. Never held while an object is called or released, nor
  // while an answer is sent.
  mutable vcl::TMutex FLock;
  vcl::TCondVar FIdle;  // FPending reached 0 (signalled under FLock)
  bool FClosed GUARDED_BY(FLock) = false;
  uint64_t FNextHandle GUARDED_BY(FLock) = 1;
  std::unordered_map<uint64_t, THandleEntry> FHandles GUARDED_BY(FLock);
  std::unordered_map<com::TObjectRef, uint64_t, TObjectRefHash> FByRef GUARDED_BY(FLock);
  std::atomic<int> FPending{0};
  std::atomic<int64_t> FLastActivity;
};

}  // namespace remoting::internal
