/*
 * Implements the thread classes declared in the matching header. TCustomThread::Execute runs
 * Process and routes any exception to HandleException. TCustomWaitThread loops on its event and
 * dispatches each wait result to DoSignal or DoTimeout, while Signal and Stop wake or end it from
 * other threads. TWaitThread forwards those hooks to callbacks kept under FEventsLock.
 * TqzThreadList wraps a TList that is created lazily and guarded by its own lock.
 */
#include "server/qzThreads.h"

#include <utility>

namespace corvane {

bool SetCurrentThreadPriority(TThreadPriority Priority) {
  // The level is mapped through the table to its system number, and that number is applied to the
  // calling thread's id.
  return vcl::SetThreadSystemPriority(vcl::GetCurrentThreadId(),
                                      ThreadPriorities[Priority].SystemValue);
}

// ---------------------------------------------------------------------------

void TCustomThread::Execute() {
  try {
    // Execute returns normally either way, so the body ends without the exception escaping the
    // thread.
    Process();
  } catch (...) {
    HandleException();
  }
}

// ---------------------------------------------------------------------------

TCustomWaitThread::TCustomWaitThread(bool CreateSuspended, int32_t Timeout)
    : TCustomThread(CreateSuspended), FTimeout(Timeout) {}

// Stopping here ensures the loop no longer reads FEvent or FTimeout by the time they are
// destroyed.
TCustomWaitThread::~TCustomWaitThread() { Stop(); }

void TCustomWaitThread::Signal(bool Terminate) {
  // Termination is requested before waking, so the loop sees Terminated as soon as the wait
  // returns. Resume lets a suspended thread reach its wait.
  if (Terminate) this->Terminate();
  if (Suspended()) Resume();
  FEvent.SetEvent();
}

void TCustomWaitThread::Stop() {
  Signal(true);
  // On the wait thread itself, for example when a hook ends the thread, waiting would block on
  // itself, so Stop only signals.
  if (vcl::GetCurrentThreadId() != ThreadID()) WaitFor();
}

void TCustomWaitThread::Process() {
  while (!Terminated()) {
    // The timeout is read again on every pass, so a SetTimeout call applies to the next wait. A
    // result that is neither signalled nor timeout runs no hook.
    const vcl::TWaitResult Result = FEvent.WaitFor(FTimeout.load());
    try {
      if (Result == vcl::TWaitResult::wrSignaled)
        DoSignal();
      else if (Result == vcl::TWaitResult::wrTimeout)
        DoTimeout();
    } catch (...) {
      // Catching inside the loop keeps one failing hook from ending the thread.
      HandleException();
    }
  }
}

// ---------------------------------------------------------------------------

TWaitThread::~TWaitThread() { Stop(); }

TWaitThreadEvent TWaitThread::OnSignal() const {
  vcl::TLockGuard Guard(FEventsLock);
  return FOnSignal;
}

void TWaitThread::SetOnSignal(TWaitThreadEvent Value) {
  vcl::TLockGuard Guard(FEventsLock);
  FOnSignal = std::move(Value);
}

TWaitThreadEvent TWaitThread::OnTimeout() const {
  vcl::TLockGuard Guard(FEventsLock);
  return FOnTimeout;
}

void TWaitThread::SetOnTimeout(TWaitThreadEvent Value) {
  vcl::TLockGuard Guard(FEventsLock);
  FOnTimeout = std::move(Value);
}

// The callback runs from a copy, so that it may replace itself while it runs.
void TWaitThread::DoSignal() {
  vcl::TLockGuard Guard(FEventsLock);
  // The lock stays held while the callback runs, so a setter on another thread blocks until the
  // callback returns.
  if (TWaitThreadEvent Callback = FOnSignal) Callback(this);
}

void TWaitThread::DoTimeout() {
  vcl::TLockGuard Guard(FEventsLock);
  if (TWaitThreadEvent Callback = FOnTimeout) Callback(this);
}

// ---------------------------------------------------------------------------

TqzThreadList::~TqzThreadList() { Clear(); }

int TqzThreadList::Count() const {
  vcl::TLockGuard Guard(FLock);
  return FList ? FList->Count() : 0;
}

void* TqzThreadList::Items(int Index) const {
  vcl::TLockGuard Guard(FLock);
  // Without storage, every index raises, including 0.
  if (!FList) vcl::ListIndexError(Index);
  return FList->Get(Index);
}

int TqzThreadList::Add(void* Item) {
  vcl::TLockGuard Guard(FLock);
  // The index read and the insert share one hold of the re-entrant lock, so no other thread can
  // insert between them.
  const int Index = Count();
  Insert(Index, Item);
  return Index;
}

void TqzThreadList::Insert(int Index, void* Item) {
  vcl::TLockGuard Guard(FLock);
  if (Index < 0 || Index > Count()) vcl::ListIndexError(Index);
  if (!FList) FList = std::make_unique<vcl::TList>();
  FList->Insert(Index, Item);
}

void TqzThreadList::Remove(void* Item) {
  vcl::TLockGuard Guard(FLock);
  if (!FList) return;
  FList->Remove(Item);
  // Releasing the emptied storage makes Count take its null branch and return 0.
  if (FList->Count() == 0) FList.reset();
}

void TqzThreadList::Clear() {
  vcl::TLockGuard Guard(FLock);
  FList.reset();
}

}  // namespace corvane
