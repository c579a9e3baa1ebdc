// TThread: the platform's thread class.
//
// Thread-local storage is the language's thread_local; thread identities are
// the kernel's thread ids (gettid), which are also the targets of
// PostThreadMessage (platform/vcl/messages.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/vcl/syncobjs.h"

namespace vcl {

using TThreadID = pid_t;

// The calling thread's id.
TThreadID GetCurrentThreadId();

// The seven priority levels. On this platform a level is a nice value of the
// thread: idle 19, lowest 10, lower 5, normal 0, higher -5, highest -10, time
// critical -20.
enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

int NiceValueOf(TThreadPriority Priority);
// Applies a level to a thread. Raising above normal without the privilege is
// not an error: the thread is left at normal priority. Returns the level in force.
TThreadPriority ApplyThreadPriority(TThreadID Thread, TThreadPriority Priority);
// The level in force for a thread (from its nice value).
TThreadPriority GetThreadPriority(TThreadID Thread);

// The system's own priority numbers (idle -15, lowest -2, below normal -1,
// normal 0, above normal 1, highest 2, time critical 15) and their levels.
TThreadPriority PriorityFromSystemValue(int SystemValue);
int SystemValueOf(TThreadPriority Priority);
// Sets a thread's priority by its system number; true when the requested
// level is in force, false when it was refused (the thread is then normal).
bool SetThreadSystemPriority(TThreadID Thread, int SystemValue);

// The body runs only once the whole object exists: create threads with
// TThread::New<T>(...), or construct one and call AfterConstruction(), which
// starts a thread that was not created suspended. A suspended thread waits
// for Start (or Resume).
class TThread {
 public:
  explicit TThread(bool CreateSuspended);
  template <class T, class... A>
  static T* New(A&&... Args) {
    T* Thread = new T(std::forward<A>(Args)...);
    Thread->AfterConstruction();
    return Thread;
  }
  void AfterConstruction();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // Requests termination and waits for the body to end when it runs. A
  // descendant whose body uses the descendant's own members must stop the
  // thread in its own destructor (Terminate(), then WaitFor()), because they
  // are gone by the time this destructor runs.
  virtual ~TThread();

  void Start();
  // Starts a suspended thread; does nothing otherwise.
  void Resume() { Start(); }
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  bool Suspended() const { return FSuspended.load(); }
  bool Finished() const { return FFinished.load(); }
  // Waits until the body has ended and returns ReturnValue. Must not be called
  // for a FreeOnTerminate thread, which may be gone by then.
  int WaitFor();

  // When true, the object deletes itself after its body ends. Set it before Start.
  bool FreeOnTerminate() const { return FFreeOnTerminate; }
  void SetFreeOnTerminate(bool Value) { FFreeOnTerminate = Value; }

  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority Value);

  // Kernel thread id; 0 until the thread runs.
  TThreadID ThreadID() const { return FThreadID.load(); }
  // The exception that left Execute, if any.
  std::exception_ptr FatalException() const { return FFatalException; }
  int ReturnValue() const { return FReturnValue; }

  // Called on the thread after Execute has returned, before it frees itself.
  std::function<void(TThread*)> OnTerminate;

 protected:
  virtual void Execute() = 0;
  void SetReturnValue(int Value) { FReturnValue = Value; }
  // Runs Proc on the main thread (the thread that runs the application's
  // message loop) and waits for it; runs it directly when called there.
  void Synchronize(const std::function<void()>& Proc);

 private:
  void Run();

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSuspended{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FStarted{false};
  std::atomic<TThreadID> FThreadID{0};
  bool FFreeOnTerminate = false;
  std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
  std::exception_ptr FFatalException;
  int FReturnValue = 0;
  // Notified when the body of a thread that does not free itself has ended.
  TNotification FDone;
};

}  // namespace vcl
