// Locks, events and semaphores. Time-outs are milliseconds; -1 waits without limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Thread-safety annotations, checked by clang's -Wthread-safety.
#if defined(__clang__)
#define VCL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VCL_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(x) VCL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VCL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VCL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VCL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) VCL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VCL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VCL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) VCL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VCL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VCL_THREAD_ANNOTATION(no_thread_safety_analysis)
#define ASSERT_CAPABILITY(x) VCL_THREAD_ANNOTATION(assert_capability(x))

namespace vcl {

constexpr int32_t INFINITE = -1;

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// The tree's plain lock for guarded state: a std::mutex that carries clang's
// capability annotations, so every GUARDED_BY member on it is checked by
// -Wthread-safety, and that ThreadSanitizer sees (it intercepts pthread mutexes;
// the system's prebuilt Abseil is not instrumented, so absl::Mutex would hide
// every happens-before edge from it). Not re-entrant.
class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;
  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }
  // Tells the analysis that the caller holds the lock (no run-time check).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class TCondVar;
  std::mutex FMutex;
};

// Holds a TMutex for its scope.
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex* Mutex) ACQUIRE(Mutex) : FMutex(Mutex) { FMutex->Lock(); }
  ~TMutexLock() RELEASE() { FMutex->Unlock(); }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

 private:
  TMutex* const FMutex;
};

// A condition variable over a TMutex. The waiter holds the mutex; a signaller
// changes the condition and signals while holding it.
class TCondVar {
 public:
  void Wait(TMutex* Mutex) REQUIRES(Mutex) {
    std::unique_lock<std::mutex> Lock(Mutex->FMutex, std::adopt_lock);
    FCond.wait(Lock);
    Lock.release();
  }
  template <class Pred>
  void Wait(TMutex* Mutex, Pred Ready) REQUIRES(Mutex) {
    std::unique_lock<std::mutex> Lock(Mutex->FMutex, std::adopt_lock);
    FCond.wait(Lock, Ready);
    Lock.release();
  }
  // True when the time-out passed without a signal.
  template <class Rep, class Period>
  bool WaitWithTimeout(TMutex* Mutex, std::chrono::duration<Rep, Period> Timeout) REQUIRES(Mutex) {
    std::unique_lock<std::mutex> Lock(Mutex->FMutex, std::adopt_lock);
    bool TimedOut = FCond.wait_for(Lock, Timeout) == std::cv_status::timeout;
    Lock.release();
    return TimedOut;
  }
  // Waits until Ready() or the time-out; the result is Ready().
  template <class Rep, class Period, class Pred>
  bool WaitFor(TMutex* Mutex, std::chrono::duration<Rep, Period> Timeout, Pred Ready) REQUIRES(Mutex) {
    std::unique_lock<std::mutex> Lock(Mutex->FMutex, std::adopt_lock);
    bool Result = FCond.wait_for(Lock, Timeout, Ready);
    Lock.release();
    return Result;
  }
  void Signal() { FCond.notify_one(); }
  void SignalAll() { FCond.notify_all(); }

 private:
  std::condition_variable FCond;
};

// A one-shot signal: Notify once, any number of waiters.
class TNotification {
 public:
  void Notify() {
    TMutexLock G(&FMutex);
    FNotified = true;
    FCond.SignalAll();
  }
  bool HasBeenNotified() const {
    TMutexLock G(&FMutex);
    return FNotified;
  }
  void WaitForNotification() const {
    TMutexLock G(&FMutex);
    while (!FNotified) FCond.Wait(&FMutex);
  }
  // True when notified within the time-out.
  template <class Rep, class Period>
  bool WaitForNotificationWithTimeout(std::chrono::duration<Rep, Period> Timeout) const {
    TMutexLock G(&FMutex);
    return FCond.WaitFor(&FMutex, Timeout, [this]() REQUIRES(FMutex) { return FNotified; });
  }

 private:
  mutable TMutex FMutex;
  mutable TCondVar FCond;
  bool FNotified GUARDED_BY(FMutex) = false;
};

// A re-entrant lock: the owning thread may enter it again.
class CAPABILITY("mutex") TCriticalSection {
 public:
  void Enter() ACQUIRE() { FMutex.lock(); }
  void Leave() RELEASE() { FMutex.unlock(); }
  bool TryEnter() TRY_ACQUIRE(true) { return FMutex.try_lock(); }
  // Aliases used by the registries.
  void Acquire() ACQUIRE() { Enter(); }
  void Release() RELEASE() { Leave(); }

 private:
  std::recursive_mutex FMutex;
};

// Holds a critical section for its scope.
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TCriticalSection& Lock) ACQUIRE(Lock) : FLock(Lock) { FLock.Enter(); }
  ~TLockGuard() RELEASE() { FLock.Leave(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TCriticalSection& FLock;
};

// A manual-reset event stays signalled until reset and releases every waiter;
// an auto-reset event releases one waiter and resets itself.
//
// SetEvent signals while it holds the event's lock and touches nothing of the
// event after releasing it, so a waiter that owns the event (a stack event in
// a cross-thread call) may destroy it as soon as its WaitFor returns.
class TEvent {
 public:
  TEvent(bool ManualReset, bool InitialState);
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  void SetEvent() EXCLUDES(FMutex);
  void ResetEvent() EXCLUDES(FMutex);
  TWaitResult WaitFor(int32_t TimeoutMs) EXCLUDES(FMutex);
  bool IsSignaled() const EXCLUDES(FMutex);

 private:
  const bool FManualReset;
  mutable TMutex FMutex;
  TCondVar FCond;
  bool FState GUARDED_BY(FMutex);
};

// A counting semaphore with a maximum count. Release, like SetEvent, touches
// nothing of the semaphore after releasing its lock.
class TSemaphore {
 public:
  TSemaphore(int32_t InitialCount, int32_t MaximumCount);
  TSemaphore(const TSemaphore&) = delete;
  TSemaphore& operator=(const TSemaphore&) = delete;
  // Adds Count; false (and nothing changes) when the maximum would be passed.
  bool Release(int32_t Count = 1) EXCLUDES(FMutex);
  TWaitResult WaitFor(int32_t TimeoutMs) EXCLUDES(FMutex);

 private:
  const int32_t FMaximum;
  TMutex FMutex;
  TCondVar FCond;
  int32_t FCount GUARDED_BY(FMutex);
};

}  // namespace vcl
