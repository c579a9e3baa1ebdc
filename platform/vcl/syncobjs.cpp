#include "platform/vcl/syncobjs.h"

#include <chrono>

namespace vcl {

namespace {
// Waits on Cond until Ready() or the time-out; true when Ready().
template <class Pred>
bool WaitUntil(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock, int32_t TimeoutMs,
               Pred Ready) {
  if (TimeoutMs < 0) {
    Cond.wait(Lock, Ready);
    return true;
  }
  return Cond.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), Ready);
}
}  // namespace

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FState(InitialState) {}

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> G(FMutex);
    FState = true;
  }
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> G(FMutex);
  FState = false;
}

TWaitResult TEvent::WaitFor(int32_t TimeoutMs) {
  std::unique_lock<std::mutex> L(FMutex);
  if (!WaitUntil(FCond, L, TimeoutMs, [this] { return FState; })) return TWaitResult::wrTimeout;
  if (!FManualReset) FState = false;
  return TWaitResult::wrSignaled;
}

bool TEvent::IsSignaled() const {
  std::lock_guard<std::mutex> G(FMutex);
  return FState;
}

TSemaphore::TSemaphore(int32_t InitialCount, int32_t MaximumCount)
    : FCount(InitialCount), FMaximum(MaximumCount) {}

bool TSemaphore::Release(int32_t Count) {
  {
    std::lock_guard<std::mutex> G(FMutex);
    if (Count <= 0 || FCount > FMaximum - Count) return false;
    FCount += Count;
  }
  FCond.notify_all();
  return true;
}

TWaitResult TSemaphore::WaitFor(int32_t TimeoutMs) {
  std::unique_lock<std::mutex> L(FMutex);
  if (!WaitUntil(FCond, L, TimeoutMs, [this] { return FCount > 0; })) return TWaitResult::wrTimeout;
  --FCount;
  return TWaitResult::wrSignaled;
}

}  // namespace vcl
