// qzThreads: the threading building blocks of the server runtime.
//
// - TCustomThread: a worker thread whose body cannot leak an exception.
// - TCustomWaitThread / TWaitThread: a thread that sleeps on an event with a
//   time-out and calls a hook on either outcome (the login and session timer of
//   every server instance).
// - TqzThreadList: a list of references guarded by its own re-entrant lock
//   (the base of the instance and connection registries).
// - ThreadPriorities: the configuration's thread priority levels with their
//   labels and the system's priority numbers.
//
// Threads are created the platform's way: TThread::New<T>(...) constructs the
// whole object and then starts a thread that was not created suspended.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/vcl/classes.h"
#include "platform/vcl/syncobjs.h"
#include "platform/vcl/thread.h"
#include "server/uServerConst.h"

namespace corvane {

using vcl::TThreadPriority;

// ---------------------------------------------------------------------------
// Thread priorities

struct TThreadPriorityEntry {
  const char* Label;  // as the user dialog shows it
  int SystemValue;    // the system's priority number (-15 idle ... 15 time critical)
};

// Indexed by TThreadPriority. What the operating system receives for a level
// is its nice value (vcl::NiceValueOf); the system numbers stay the system's own.
struct TThreadPriorityTable {
  std::array<TThreadPriorityEntry, 7> Entries;
  constexpr const TThreadPriorityEntry& operator[](TThreadPriority Priority) const {
    return Entries[static_cast<std::size_t>(Priority)];
  }
};

inline constexpr TThreadPriorityTable ThreadPriorities{{{
    {SPriorityIdle, -15},
    {SPriorityLowest, -2},
    {SPriorityLower, -1},
    {SPriorityNormal, 0},
    {SPriorityHigher, 1},
    {SPriorityHighest, 2},
    {SPriorityTimeCritical, 15},
}}};

// Sets the calling thread's priority to the ThreadPriorities entry of Priority.
// A raise above normal that the system refuses leaves the thread at normal
// priority and is not an error. True when the requested level is in force.
bool SetCurrentThreadPriority(TThreadPriority Priority);

// ---------------------------------------------------------------------------
// TCustomThread

// A thread whose body is Process. An exception that Process raises never
// leaves the thread: it goes to HandleException, on the same thread, and the
// body ends.
class TCustomThread : public vcl::TThread {
 public:
  using vcl::TThread::TThread;

 protected:
  void Execute() override;
  // The thread's work. Does nothing by default.
  virtual void Process() {}
  // Called on the thread from inside the handler of the exception that
  // Process or a hook raised, so std::current_exception() names it. Does
  // nothing by default: the exception is dropped.
  virtual void HandleException() {}
};

// ---------------------------------------------------------------------------
// TCustomWaitThread

// Waits on Event for Timeout milliseconds, again and again until it is stopped:
// a signalled wait calls DoSignal, a wait that timed out calls DoTimeout. So
// Signal(false) restarts the count-down with the current Timeout, and a time-out
// repeats every Timeout milliseconds until the thread is signalled or stopped.
// A stop request is seen before each wait: a hook that is running completes
// first. A hook that raises goes to HandleException and the loop goes on.
//
// A descendant whose hooks use its own members must stop the thread in its
// own destructor (Stop()), because those members are gone by the time this
// destructor runs; TWaitThread does.
class TCustomWaitThread : public TCustomThread {
 public:
  // Timeout in milliseconds; -1 (or any negative value) waits without limit.
  // The event and the time-out exist before the body first runs.
  TCustomWaitThread(bool CreateSuspended, int32_t Timeout);
  // Signal(true); when called from another thread, waits until the body has
  // ended; then releases Event.
  ~TCustomWaitThread() override;

  // Terminate: also request termination. Resumes a suspended thread, then sets
  // Event. Safe from any thread.
  void Signal(bool Terminate);

  // May be changed at any time from any thread; the next wait uses the new value.
  int32_t Timeout() const { return FTimeout.load(); }
  void SetTimeout(int32_t Value) { FTimeout.store(Value); }

  // Auto-reset, created unsignalled.
  vcl::TEvent& Event() { return FEvent; }

 protected:
  void Process() override;
  virtual void DoSignal() {}
  virtual void DoTimeout() {}
  // Signal(true) and, when called from another thread, wait until the body has
  // ended. Idempotent; for the destructors of descendants.
  void Stop();

 private:
  // Synchronise themselves.
  vcl::TEvent FEvent{false, false};
  std::atomic<int32_t> FTimeout;
};

// ---------------------------------------------------------------------------
// TWaitThread

class TWaitThread;
using TWaitThreadEvent = std::function<void(TWaitThread* Sender)>;

// A wait thread whose hooks call optional callbacks, on the wait thread, with
// the thread as sender. The callbacks may be set and cleared from any thread:
// once a setter has returned, the callback it replaced is not running and will
// not run again. A callback therefore must not wait for a lock that a thread
// holds while it changes the callbacks.
class TWaitThread : public TCustomWaitThread {
 public:
  TWaitThread(bool CreateSuspended, int32_t Timeout)
      : TCustomWaitThread(CreateSuspended, Timeout) {}
  ~TWaitThread() override;

  TWaitThreadEvent OnSignal() const;
  void SetOnSignal(TWaitThreadEvent Value);
  TWaitThreadEvent OnTimeout() const;
  void SetOnTimeout(TWaitThreadEvent Value);

 protected:
  void DoSignal() override;
  void DoTimeout() override;

 private:
  // Held while a callback runs, so that a setter waits for it. Re-entrant: a
  // callback may change the callbacks itself.
  mutable vcl::TCriticalSection FEventsLock;
  TWaitThreadEvent FOnSignal GUARDED_BY(FEventsLock);
  TWaitThreadEvent FOnTimeout GUARDED_BY(FEventsLock);
};

// ---------------------------------------------------------------------------
// TqzThreadList

// An ordered list of references guarded by its own re-entrant lock. The list
// does not own its items. Its storage exists only while it holds items: the
// first insertion creates it, and it is released when the list becomes empty
// or is cleared. Every operation takes the lock for its own duration; callers
// hold it (Lock/Unlock) around compound work: look up and change, iterate and act.
class TqzThreadList {
 public:
  TqzThreadList() = default;
  TqzThreadList(const TqzThreadList&) = delete;
  TqzThreadList& operator=(const TqzThreadList&) = delete;
  // Clear, then the lock is released.
  virtual ~TqzThreadList();

  void Lock() ACQUIRE(FLock) { FLock.Enter(); }
  void Unlock() RELEASE(FLock) { FLock.Leave(); }

  // Holds a list's lock for its scope.
  class SCOPED_CAPABILITY TGuard {
   public:
    explicit TGuard(TqzThreadList& List) ACQUIRE(List.FLock) : FList(List) { FList.Lock(); }
    ~TGuard() RELEASE() { FList.Unlock(); }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

   private:
    TqzThreadList& FList;
  };

  // 0 when the storage does not exist.
  int Count() const;
  // Raises EListError "List index out of bounds (%d)" outside 0 .. Count-1.
  void* Items(int Index) const;
  // Inserts at the end and returns the new index.
  int Add(void* Item);
  // Inserts at Index (0 .. Count); raises the list index error otherwise.
  void Insert(int Index, void* Item);
  // Removes the first occurrence; nothing happens when Item is absent.
  void Remove(void* Item);
  // Drops all references.
  void Clear();

 private:
  mutable vcl::TCriticalSection FLock;
  std::unique_ptr<vcl::TList> FList GUARDED_BY(FLock);
};

}  // namespace corvane
