// Locks, events and semaphores. Time-outs are milliseconds; -1 waits without limit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// absl::Mutex (with absl::MutexLock and absl::CondVar) is the tree's plain lock:
// it carries clang's capability annotations, so GUARDED_BY members on it are
// checked. std::mutex is not annotated and is not used for guarded state.
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"

// Abseil's headers also define the legacy names below; ours take their place
// (both expand to the same clang attributes).
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef NO_THREAD_SAFETY_ANALYSIS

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

namespace vcl {

constexpr int32_t INFINITE = -1;

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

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
class TEvent {
 public:
  TEvent(bool ManualReset, bool InitialState);
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(int32_t TimeoutMs);
  bool IsSignaled() const;

 private:
  mutable std::mutex FMutex;
  std::condition_variable FCond;
  const bool FManualReset;
  bool FState;
};

// A counting semaphore with a maximum count.
class TSemaphore {
 public:
  TSemaphore(int32_t InitialCount, int32_t MaximumCount);
  TSemaphore(const TSemaphore&) = delete;
  TSemaphore& operator=(const TSemaphore&) = delete;
  // Adds Count; false (and nothing changes) when the maximum would be passed.
  bool Release(int32_t Count = 1);
  TWaitResult WaitFor(int32_t TimeoutMs);

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  int32_t FCount;
  const int32_t FMaximum;
};

}  // namespace vcl
