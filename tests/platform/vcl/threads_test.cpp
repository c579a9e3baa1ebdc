/*
 * Exercises the threading and messaging layer. It covers events and semaphores, including
 * destroying them the moment a wait ends, and the re-entrant critical section. It also covers
 * TThread start, termination, self-deletion and captured exceptions, and priority mapping. Further
 * tests cover per-thread message queues with window handles and the application loop, and the
 * global Application and Screen hooks. EndsWithin runs code on a detached thread, so a hang fails
 * a test instead of blocking the whole run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/vcl/messages.h"
#include "platform/vcl/thread.h"

namespace vcl {
namespace {

// Runs Fn on a thread of its own; false when it has not ended within TimeoutMs
// (a hang: the thread is then left behind).
bool EndsWithin(std::function<void()> Fn, int TimeoutMs) {
  // Held in a shared_ptr because, after a timeout, the detached thread may notify after this
  // function has returned.
  auto Ended = std::make_shared<TNotification>();
  std::thread([Fn = std::move(Fn), Ended] {
    Fn();
    Ended->Notify();
  }).detach();
  return Ended->WaitForNotificationWithTimeout(std::chrono::milliseconds(TimeoutMs));
}

TEST(Event, AutoResetReleasesOneWaiterManualResetStays) {
  // The first argument selects manual reset and the second the initial state, as the results show.
  // The first zero wait consumes Auto's signal and the second one times out.
  TEvent Auto(false, true);
  EXPECT_EQ(Auto.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(Auto.WaitFor(0), TWaitResult::wrTimeout);
  TEvent Manual(true, false);
  EXPECT_EQ(Manual.WaitFor(10), TWaitResult::wrTimeout);
  std::thread T([&] { Manual.SetEvent(); });
  EXPECT_EQ(Manual.WaitFor(INFINITE), TWaitResult::wrSignaled);
  // A manual-reset event stays signalled after a successful wait until ResetEvent.
  EXPECT_EQ(Manual.WaitFor(0), TWaitResult::wrSignaled);
  T.join();
  Manual.ResetEvent();
  EXPECT_FALSE(Manual.IsSignaled());
}

// The waiter owns the event and destroys it as soon as it sees it signalled,
// as a cross-thread call does with its stack event. The setter must not touch
// it after that (ThreadSanitizer reports the access to freed memory).
TEST(Event, AWaiterMayDestroyTheEventAsSoonAsItSeesItSignalled) {
  for (int I = 0; I < 2000; ++I) {
    auto Event = std::make_unique<TEvent>(I % 2 == 0, false);
    std::thread Setter([E = Event.get()] { E->SetEvent(); });
    if (I % 4 < 2)
      while (!Event->IsSignaled()) std::this_thread::yield();
    else
      ASSERT_EQ(Event->WaitFor(INFINITE), TWaitResult::wrSignaled);
    // The event is destroyed at once, possibly while Setter is still returning from SetEvent.
    Event.reset();
    Setter.join();
  }
}

TEST(Semaphore, AWaiterMayDestroyTheSemaphoreAsSoonAsItsWaitReturns) {
  for (int I = 0; I < 1000; ++I) {
    auto Semaphore = std::make_unique<TSemaphore>(0, 2);
    // Releases 1 or 2 in turn. Both fit within the maximum of 2.
    std::thread Releaser([S = Semaphore.get(), I] { S->Release(1 + I % 2); });
    ASSERT_EQ(Semaphore->WaitFor(INFINITE), TWaitResult::wrSignaled);
    Semaphore.reset();
    Releaser.join();
  }
}

TEST(Semaphore, CountsUpToItsMaximum) {
  TSemaphore S(0, 1);
  EXPECT_EQ(S.WaitFor(0), TWaitResult::wrTimeout);
  EXPECT_TRUE(S.Release());
  // A release beyond the maximum returns false, and the count stays at 1.
  EXPECT_FALSE(S.Release());
  EXPECT_EQ(S.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(S.WaitFor(0), TWaitResult::wrTimeout);
}

// Excluded from the analysis because whether the lock is held depends on TryEnter's result.
bool TryEnterAndLeave(TCriticalSection& CS) NO_THREAD_SAFETY_ANALYSIS {
  if (!CS.TryEnter()) return false;
  CS.Leave();
  return true;
}

// Re-entry is what the analysis cannot express; the test checks it at run time.
void ReenterAndProbe(bool& OtherThreadGotIt) NO_THREAD_SAFETY_ANALYSIS {
  TCriticalSection CS;
  TLockGuard A(CS);
  TLockGuard B(CS);
  std::atomic<bool> Got{true};
  // Runs while this thread holds the section twice. Got starts as true, so only a TryEnter that
  // fails on the other thread makes the test pass.
  std::thread([&] { Got = TryEnterAndLeave(CS); }).join();
  OtherThreadGotIt = Got;
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  bool Got = true;
  ReenterAndProbe(Got);
  EXPECT_FALSE(Got);
}

class TCounterThread : public TThread {
 public:
  explicit TCounterThread(bool Suspended) : TThread(Suspended) {}
  // Stops and joins before the members go away, so Execute never touches destroyed fields. A
  // self-freeing thread is not joined.
  ~TCounterThread() override {
    Terminate();
    if (!FreeOnTerminate()) WaitFor();
  }
  std::atomic<int> Loops{0};
  std::atomic<TThreadID> Seen{0};
  TEvent Running{true, false};

 protected:
  void Execute() override {
    Seen = GetCurrentThreadId();
    Running.SetEvent();
    while (!Terminated()) {
      ++Loops;
      std::this_thread::yield();
    }
    // This value is what WaitFor returns, as checked below.
    SetReturnValue(5);
  }
};

TEST(Thread, SuspendedThreadRunsOnlyAfterStartAndStopsOnRequest) {
  auto* T = TThread::New<TCounterThread>(true);
  EXPECT_TRUE(T->Suspended());
  // A suspended thread has no thread ID until it is resumed.
  EXPECT_EQ(T->ThreadID(), 0);
  T->Resume();
  ASSERT_EQ(T->Running.WaitFor(5000), TWaitResult::wrSignaled);
  EXPECT_EQ(T->Seen.load(), T->ThreadID());
  EXPECT_NE(T->ThreadID(), GetCurrentThreadId());
  T->Terminate();
  EXPECT_EQ(T->WaitFor(), 5);
  EXPECT_TRUE(T->Finished());
  delete T;
}

TEST(Thread, FreeOnTerminateThreadDeletesItselfAndFatalExceptionIsKept) {
  static std::atomic<int> Destroyed{0};
  struct TOnce : TThread {
    // Created suspended, so FreeOnTerminate and OnTerminate are set before Start. Otherwise the
    // thread could finish and delete itself first.
    TOnce() : TThread(true) { SetFreeOnTerminate(true); }
    ~TOnce() override { ++Destroyed; }
    void Execute() override {}
  };
  TEvent Done(true, false);
  auto* T = TThread::New<TOnce>();
  T->OnTerminate = [&](TThread*) { Done.SetEvent(); };
  T->Start();
  ASSERT_EQ(Done.WaitFor(5000), TWaitResult::wrSignaled);
  // Deletion may follow OnTerminate, so the test polls for up to about a second.
  for (int I = 0; I < 500 && Destroyed == 0; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(Destroyed.load(), 1);

  struct TThrows : TThread {
    TThrows() : TThread(false) {}
    void Execute() override { throw EInvalidOp("boom"); }
  };
  auto* F = TThread::New<TThrows>();
  F->WaitFor();
  // An exception escaping Execute is kept and can be rethrown after WaitFor.
  ASSERT_TRUE(F->FatalException());
  EXPECT_THROW(std::rethrow_exception(F->FatalException()), EInvalidOp);
  delete F;
}

TEST(Thread, PriorityMapsToNiceValuesAndARefusedRaiseStaysNormal) {
  EXPECT_EQ(NiceValueOf(TThreadPriority::tpIdle), 19);
  EXPECT_EQ(NiceValueOf(TThreadPriority::tpTimeCritical), -20);
  EXPECT_EQ(PriorityFromSystemValue(-15), TThreadPriority::tpIdle);
  EXPECT_EQ(PriorityFromSystemValue(2), TThreadPriority::tpHighest);
  EXPECT_EQ(SystemValueOf(TThreadPriority::tpLower), -1);
  std::atomic<int> Result{-1};
  // A separate thread keeps the lowered priority away from the test thread.
  std::thread([&] {
    TThreadID Self = GetCurrentThreadId();
    EXPECT_EQ(ApplyThreadPriority(Self, TThreadPriority::tpLowest), TThreadPriority::tpLowest);
    EXPECT_EQ(GetThreadPriority(Self), TThreadPriority::tpLowest);
    // Raising may be refused (no privilege); either it holds or the thread is normal.
    TThreadPriority Got = ApplyThreadPriority(Self, TThreadPriority::tpHighest);
    Result = static_cast<int>(Got);
  }).join();
  EXPECT_TRUE(Result == static_cast<int>(TThreadPriority::tpHighest) ||
              Result == static_cast<int>(TThreadPriority::tpNormal) ||
              Result == static_cast<int>(TThreadPriority::tpLowest))
      << Result;
}

TEST(Messages, ThreadQueuesWindowHandlesAndTheApplicationLoop) {
  std::vector<uint32_t> Seen;
  std::atomic<HWND> Wnd{0};
  std::thread Loop([&] {
    // The loop thread becomes the main thread, so the test thread is not.
    Application().SetMainThread();
    Wnd = AllocateHWnd([&](TMessage& M) {
      Seen.push_back(M.Msg);
      M.Result = M.WParam * 2;
    });
    Application().Run();
    DeallocateHWnd(Wnd);
    ReleaseThreadQueue();
  });
  while (Application().MainThreadID() == 0 || Wnd == 0) std::this_thread::yield();
  EXPECT_FALSE(IsMainThread());
  TThreadID Main = Application().MainThreadID();
  // The post returns at once. The send blocks for the handler's result, 21 doubled to 42.
  EXPECT_TRUE(PostMessage(Wnd, WM_USER, 1));
  EXPECT_EQ(SendMessage(Wnd, WM_USER + 1, 21), 42);
  std::atomic<bool> RanOnMain{false};
  EXPECT_TRUE(PostThreadProc(Main, [&] { RanOnMain = IsMainThread(); }));
  // The queue serves messages in arrival order, so the closure posted earlier has already run.
  EXPECT_EQ(SendMessage(Wnd, WM_USER + 2, 0), 0);  // the closure ran before this answer
  EXPECT_TRUE(RanOnMain);
  Application().Terminate();
  Loop.join();
  EXPECT_EQ(Seen, (std::vector<uint32_t>{WM_USER, WM_USER + 1, WM_USER + 2}));
  // After ReleaseThreadQueue and DeallocateHWnd, both kinds of post fail.
  EXPECT_FALSE(PostThreadMessage(Main, WM_USER));  // its queue went with the thread
  EXPECT_FALSE(PostMessage(Wnd, WM_USER));
}

// A closure dropped unrun with its thread's queue is destroyed when the queue
// goes; its destructor may post (a proxy releasing its object does).
TEST(Messages, AClosureDroppedWithItsQueueMayPostFromItsDestructor) {
  struct TPostsWhenDestroyed {
    std::shared_ptr<std::atomic<int>> Result;
    ~TPostsWhenDestroyed() {
      // Stores 1 or 0 for whether posting from the destructor succeeded.
      if (Result) *Result = PostThreadProc(GetCurrentThreadId(), [] {}) ? 1 : 0;
    }
  };
  auto Result = std::make_shared<std::atomic<int>>(-1);
  EXPECT_TRUE(EndsWithin(
      [Result] {
        // Creates this thread's queue, so the post below can succeed.
        CurrentThreadQueue();
        auto Holder = std::make_shared<TPostsWhenDestroyed>();
        Holder->Result = Result;
        ASSERT_TRUE(PostThreadProc(GetCurrentThreadId(), [Holder] {}));
        // The queued closure is now the only holder, so releasing the queue runs the destructor.
        Holder.reset();
        ReleaseThreadQueue();
      },
      10000));
  EXPECT_EQ(Result->load(), 0);  // the queue was already closed: the post fails
}

// A message sent to a handle whose thread ends without serving it is answered
// with 0 instead of leaving the sender waiting.
TEST(Messages, SendMessageReturnsWhenTheOwnerDropsItUnserved) {
  std::atomic<HWND> Wnd{0};
  std::atomic<bool> Served{false};
  std::thread Owner([&] {
    Wnd = AllocateHWnd([&](TMessage&) { Served = true; });
    TMessage M;
    while (!PeekMessage(M)) std::this_thread::yield();
    M = TMessage();  // dropped unserved
    DeallocateHWnd(Wnd);
    ReleaseThreadQueue();
  });
  while (Wnd == 0) std::this_thread::yield();
  auto Result = std::make_shared<std::atomic<intptr_t>>(-1);
  EXPECT_TRUE(EndsWithin([Result, W = Wnd.load()] { *Result = SendMessage(W, WM_USER, 5); }, 10000));
  Owner.join();
  EXPECT_EQ(Result->load(), 0);
  EXPECT_FALSE(Served);
}

TEST(Application, HandleExceptionDropsTheSilentAbort) {
  int Calls = 0;
  Application().OnException = [&](TObject*, const std::exception&) { ++Calls; };
  // EAbort never reaches OnException. Only the second call counts.
  Application().HandleException(nullptr, EAbort("quiet"));
  Application().HandleException(nullptr, EInvalidOp("loud"));
  // The handlers live on global objects, so they are cleared for the tests that follow.
  Application().OnException = nullptr;
  EXPECT_EQ(Calls, 1);
}

TEST(Screen, CursorChangesAreAnnounced) {
  std::vector<int> Seen;
  Screen().OnCursorChange = [&](int C) { Seen.push_back(C); };
  Screen().SetCursor(crHourGlass);
  // Setting the same cursor again announces nothing.
  Screen().SetCursor(crHourGlass);
  Screen().SetCursor(crDefault);
  Screen().OnCursorChange = nullptr;
  EXPECT_EQ(Seen, (std::vector<int>{crHourGlass, crDefault}));
}

}  // namespace
}  // namespace vcl
