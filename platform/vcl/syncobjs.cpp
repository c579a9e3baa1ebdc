/*
 * Implements TEvent and TSemaphore over a TMutex and a TCondVar. Every method holds the object's
 * lock, and waits go through WaitUntil, which rechecks a predicate so a spurious wake-up never
 * counts as a signal.
 */
#include "platform/vcl/syncobjs.h"

#include <chrono>

namespace vcl {

namespace {
// Waits on Cond until Ready() or the time-out; true when Ready().
template <class Pred>
bool WaitUntil(TCondVar& Cond, TMutex& Mutex, int32_t TimeoutMs, Pred Ready) REQUIRES(Mutex) {
  // A negative time-out waits without limit and so always ends with Ready() true.
  if (TimeoutMs < 0) {
    Cond.Wait(&Mutex, Ready);
    return true;
  }
  return Cond.WaitFor(&Mutex, std::chrono::milliseconds(TimeoutMs), Ready);
}
}  // namespace

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FState(InitialState) {}

void TEvent::SetEvent() {
  TMutexLock G(&FMutex);
  FState = true;
  // A manual-reset event wakes all waiters because the state stays set; an auto-reset event wakes
  // one because the first to pass clears it.
  if (FManualReset)
    FCond.SignalAll();
  else
    FCond.Signal();
}

void TEvent::ResetEvent() {
  TMutexLock G(&FMutex);
  FState = false;
}

TWaitResult TEvent::WaitFor(int32_t TimeoutMs) {
  TMutexLock G(&FMutex);
  if (!WaitUntil(FCond, FMutex, TimeoutMs, [this]() REQUIRES(FMutex) { return FState; }))
    return TWaitResult::wrTimeout;
  // Clearing the state under the lock consumes the signal, so only one waiter passes per SetEvent
  // on an auto-reset event.
  if (!FManualReset) FState = false;
  return TWaitResult::wrSignaled;
}

bool TEvent::IsSignaled() const {
  TMutexLock G(&FMutex);
  return FState;
}

TSemaphore::TSemaphore(int32_t InitialCount, int32_t MaximumCount)
    : FMaximum(MaximumCount), FCount(InitialCount) {}

bool TSemaphore::Release(int32_t Count) {
  TMutexLock G(&FMutex);
  // Compares against FMaximum - Count rather than computing FCount + Count, so the check cannot
  // overflow: with maximum 5 and count 4, Release(2) tests 4 > 3 and fails.
  if (Count <= 0 || FCount > FMaximum - Count) return false;
  FCount += Count;
  if (Count == 1)
    FCond.Signal();
  else
    FCond.SignalAll();
  return true;
}

TWaitResult TSemaphore::WaitFor(int32_t TimeoutMs) {
  TMutexLock G(&FMutex);
  if (!WaitUntil(FCond, FMutex, TimeoutMs, [this]() REQUIRES(FMutex) { return FCount > 0; }))
    return TWaitResult::wrTimeout;
  --FCount;
  return TWaitResult::wrSignaled;
}

}  // namespace vcl
