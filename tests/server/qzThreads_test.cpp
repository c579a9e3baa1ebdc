/*
 * Tests the wait thread loop, which runs a signal hook when woken and a time-out hook when a wait
 * runs out. They also cover how hook and Process exceptions reach HandleException, the locked
 * pointer list TqzThreadList, and the mapping of thread priorities to nice values. THookLog
 * records each hook's kind and time under a mutex, and its condition variable lets the test thread
 * block until a hook kind has run a given number of times. StartLogged and SignalAndWait build on
 * it. Wait threads are held by TWaitThreadPtr, and resetting it deletes the thread; the destructor
 * test shows that deletion waits for a running hook.
 */
#include "server/qzThreads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous: only reached when something is wrong.
constexpr auto Patience = std::chrono::seconds(10);

// The hooks that ran, in order ('S' signal, 'T' time-out, others as a test
// chooses), with the time each was logged.
class THookLog {
 public:
  // Appends under the mutex and notifies after releasing it, so a woken waiter can take the lock
  // at once.
  void Add(char Kind) {
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      FKinds += Kind;
      FTimes.push_back(steady_clock::now());
    }
    FChanged.notify_all();
  }
  // Waits until Kind has been logged Count times; false after Within.
  template <class D = std::chrono::seconds>
  bool WaitFor(char Kind, int Count, D Within = Patience) {
    std::unique_lock<std::mutex> Lock(FMutex);
    // The predicate is checked again on every wake-up, so spurious wake-ups and notices for other
    // kinds do not end the wait; when Within runs out, the predicate's last result is returned.
    return FChanged.wait_for(Lock, Within, [&] {
      return std::count(FKinds.begin(), FKinds.end(), Kind) >= Count;
    });
  }
  std::string Kinds() const {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FKinds;
  }
  steady_clock::time_point LastTime() const {
    std::lock_guard<std::mutex> Guard(FMutex);
    // Needs at least one logged hook; otherwise back() is undefined.
    return FTimes.back();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::string FKinds;
  std::vector<steady_clock::time_point> FTimes;
};

struct TWaitThreadDeleter {
  // Deleting a wait thread stops it and waits for a running hook, as the destructor test below
  // relies on.
  void operator()(TWaitThread* Thread) const { delete Thread; }
};
using TWaitThreadPtr = std::unique_ptr<TWaitThread, TWaitThreadDeleter>;

// A running wait thread whose hooks write to Log.
TWaitThreadPtr StartLogged(THookLog& Log, int32_t Timeout) {
  // Created suspended; the hooks are set before Start, so the result of the first wait is already
  // logged.
  TWaitThreadPtr Thread(vcl::TThread::New<TWaitThread>(true, Timeout));
  Thread->SetOnSignal([&Log](TWaitThread*) { Log.Add('S'); });
  Thread->SetOnTimeout([&Log](TWaitThread*) { Log.Add('T'); });
  Thread->Start();
  return Thread;
}

// Signals and waits until the wait thread has run the matching DoSignal.
void SignalAndWait(TWaitThread& Thread, THookLog& Log, int SignalsSoFar) {
  // Signal(false) wakes the loop without stopping it; waiting for one more 'S' than before ties
  // the check to this signal's hook.
  Thread.Signal(false);
  ASSERT_TRUE(Log.WaitFor('S', SignalsSoFar + 1));
}

// ---------------------------------------------------------------------------
// Wait threads

TEST(WaitThreadTest, TimeoutRepeatsEveryTimeoutUntilStopped) {
  THookLog Log;
  const auto Start = steady_clock::now();
  TWaitThreadPtr Thread = StartLogged(Log, 10);
  ASSERT_TRUE(Log.WaitFor('T', 3));
  // Three time-outs of 10 ms need 30 ms of full waits; the bound checked is the looser 20 ms.
  EXPECT_GE(steady_clock::now() - Start, milliseconds(20)) << "each time-out is a full wait";
  Thread.reset();
  const std::string Stopped = Log.Kinds();
  // The stop's own wake-up, when it ends a wait, is the only signal.
  std::string TimeOuts = Stopped;
  // Drops that single trailing stop signal, so every remaining entry must be a time-out.
  if (TimeOuts.back() == 'S') TimeOuts.pop_back();
  EXPECT_EQ(TimeOuts, std::string(TimeOuts.size(), 'T'));
  EXPECT_GE(TimeOuts.size(), 3u);
}

TEST(WaitThreadTest, WithoutLimitTheTimeoutHookNeverRuns) {
  THookLog Log;
  TWaitThreadPtr Thread = StartLogged(Log, -1);
  for (int I = 0; I < 3; ++I) SignalAndWait(*Thread, Log, I);
  // With -1 there is no limit, so no 'T' may appear within 60 ms.
  EXPECT_FALSE(Log.WaitFor('T', 1, milliseconds(60)));
  EXPECT_EQ(Log.Kinds(), "SSS");
}

TEST(WaitThreadTest, SignalsCloserThanTheTimeoutKeepTheTimeoutAway) {
  // The signals come 30 ms apart, ten times, so they span more than one
  // time-out of 200 ms; each signal restarts the full count-down.
  constexpr int32_t Timeout = 200;
  THookLog Log;
  TWaitThreadPtr Thread = StartLogged(Log, Timeout);
  ASSERT_NO_FATAL_FAILURE(SignalAndWait(*Thread, Log, 0));
  const auto First = Log.LastTime();
  auto LongestGap = steady_clock::duration::zero();
  for (int I = 1; I <= 10; ++I) {
    std::this_thread::sleep_for(milliseconds(30));
    // Measured from the previous hook to just before the next signal.
    LongestGap = std::max(LongestGap, steady_clock::now() - Log.LastTime());
    ASSERT_NO_FATAL_FAILURE(SignalAndWait(*Thread, Log, I));
  }
  const auto Span = Log.LastTime() - First;
  const std::string Kinds = Log.Kinds();
  Thread.reset();
  // Ten gaps of at least 30 ms make more than 200 ms, so a count-down that a signal did not
  // restart would have fired.
  ASSERT_GT(Span, milliseconds(Timeout));
  // The gap is measured from the previous hook, before the next wait began:
  // a loaded machine that stalled for a whole time-out proves nothing.
  if (LongestGap >= milliseconds(Timeout)) GTEST_SKIP() << "the machine stalled for a time-out";
  // The first signal plus ten from the loop, with no time-out among them.
  EXPECT_EQ(Kinds, std::string(11, 'S'));
}

TEST(WaitThreadTest, ChangedTimeoutTakesEffectAtTheNextSignal) {
  THookLog Log;
  TWaitThreadPtr Thread = StartLogged(Log, -1);

  // From no limit to 20 ms: time-outs begin at once after the signal.
  Thread->SetTimeout(20);
  ASSERT_NO_FATAL_FAILURE(SignalAndWait(*Thread, Log, 0));
  ASSERT_TRUE(Log.WaitFor('T', 2));
  // The signal's hook comes first, followed by the time-outs that the new 20 ms limit starts.
  EXPECT_EQ(Log.Kinds().substr(0, 3), "STT");

  // Back to no limit: after the signal's hook no time-out follows. One
  // time-out may still end the wait that began before the change.
  Thread->SetTimeout(-1);
  ASSERT_NO_FATAL_FAILURE(SignalAndWait(*Thread, Log, 1));
  const std::string AtSignal = Log.Kinds();
  // Counts the time-outs logged by the time the signal's hook ran; any later one would come from
  // the -1 wait.
  const int TimeOutsAtSignal = static_cast<int>(std::count(AtSignal.begin(), AtSignal.end(), 'T'));
  EXPECT_FALSE(Log.WaitFor('T', TimeOutsAtSignal + 1, milliseconds(100)));
  const std::string Kinds = Log.Kinds();
  EXPECT_EQ(Kinds.back(), 'S') << Kinds;
  EXPECT_EQ(Thread->Timeout(), -1);
}

TEST(WaitThreadTest, StopRequestIsSeenBeforeTheNextWait) {
  THookLog Log;
  // HookStarted tells the test that the time-out hook is running; Release holds the hook until the
  // stop request has been made.
  vcl::TEvent HookStarted(true, false), Release(true, false);
  TWaitThreadPtr Thread(vcl::TThread::New<TWaitThread>(true, 5));
  Thread->SetOnSignal([&](TWaitThread*) { Log.Add('S'); });
  Thread->SetOnTimeout([&](TWaitThread*) {
    Log.Add('T');
    HookStarted.SetEvent();
    Release.WaitFor(vcl::INFINITE);
    Log.Add('E');
  });
  Thread->Start();
  ASSERT_EQ(HookStarted.WaitFor(10000), vcl::TWaitResult::wrSignaled);
  Thread->Signal(true);  // while the hook runs
  Release.SetEvent();
  // The limit is 5 ms, so a second wait would have logged another 'T' long before the join
  // returned.
  Thread->WaitFor();
  EXPECT_EQ(Log.Kinds(), "TE") << "the running hook completes; the loop ends without waiting again";
  EXPECT_TRUE(Thread->Finished());
}

TEST(WaitThreadTest, DestructorWaitsForARunningHook) {
  THookLog Log;
  vcl::TEvent HookStarted(true, false), Release(true, false);
  std::atomic<bool> First{true};
  TWaitThreadPtr Thread = StartLogged(Log, -1);
  Thread->SetOnSignal([&](TWaitThread*) {
    Log.Add('S');
    // exchange lets only the first signal's hook block; a later one, such as the stop's wake-up,
    // logs 'S' and 'E' at once.
    if (First.exchange(false)) {
      HookStarted.SetEvent();
      Release.WaitFor(vcl::INFINITE);
    }
    Log.Add('E');
  });
  Thread->Signal(false);
  ASSERT_EQ(HookStarted.WaitFor(10000), vcl::TWaitResult::wrSignaled);
  std::thread Releaser([&] {
    // Release comes 20 ms later from another thread while the test thread is inside reset, so "SE"
    // appears only if the deletion waited for the hook.
    std::this_thread::sleep_for(milliseconds(20));
    Release.SetEvent();
  });
  Thread.reset();
  EXPECT_EQ(Log.Kinds().substr(0, 2), "SE");
  Releaser.join();
}

TEST(WaitThreadTest, SignalResumesASuspendedThread) {
  THookLog Log;
  TWaitThreadPtr Thread(vcl::TThread::New<TWaitThread>(true, -1));
  Thread->SetOnSignal([&](TWaitThread*) { Log.Add('S'); });
  // The first constructor argument true creates the thread suspended, and Signal starts it.
  EXPECT_TRUE(Thread->Suspended());
  Thread->Signal(false);
  EXPECT_TRUE(Log.WaitFor('S', 1));
  EXPECT_FALSE(Thread->Suspended());
}

// Frees itself when its body ends and says so.
class TSelfFreeingWaitThread : public TWaitThread {
 public:
  TSelfFreeingWaitThread(vcl::TEvent& Freed) : TWaitThread(true, -1), FFreed(Freed) {}
  ~TSelfFreeingWaitThread() override { FFreed.SetEvent(); }

 private:
  vcl::TEvent& FFreed;
};

TEST(WaitThreadTest, StopWithFreeOnTerminateFreesTheThread) {
  vcl::TEvent Freed(true, false);
  // The test never deletes this pointer: after Signal(true) stops the loop, FreeOnTerminate makes
  // the thread delete itself, and its destructor sets Freed.
  auto* Thread = vcl::TThread::New<TSelfFreeingWaitThread>(Freed);
  Thread->SetFreeOnTerminate(true);
  Thread->Start();
  Thread->Signal(true);
  EXPECT_EQ(Freed.WaitFor(10000), vcl::TWaitResult::wrSignaled);
}

// Raises from its first time-out hook and records what HandleException saw.
class TRaisingWaitThread : public TCustomWaitThread {
 public:
  TRaisingWaitThread(THookLog& Log) : TCustomWaitThread(true, 5), FLog(Log) {}
  ~TRaisingWaitThread() override { Stop(); }

  std::string Handled;  // written on the thread before the second hook runs
  vcl::TThreadID HandledOn = 0;

 protected:
  void DoTimeout() override {
    FLog.Add('T');
    // Only the first call raises; FCalls is touched only on the wait thread.
    if (++FCalls == 1) throw std::runtime_error("hook failed");
  }
  void HandleException() override {
    HandledOn = vcl::GetCurrentThreadId();
    try {
      // Rethrows the exception being handled so that its message can be read.
      throw;
    } catch (const std::exception& E) {
      Handled = E.what();
    }
  }

 private:
  THookLog& FLog;
  int FCalls = 0;
};

TEST(WaitThreadTest, HookThatRaisesGoesToHandleExceptionAndTheLoopGoesOn) {
  THookLog Log;
  auto* Raw = vcl::TThread::New<TRaisingWaitThread>(Log);
  std::unique_ptr<TRaisingWaitThread> Thread(Raw);
  Thread->Start();
  // A second time-out shows the loop went on after the raise; Handled is written before that hook
  // runs.
  ASSERT_TRUE(Log.WaitFor('T', 2));
  EXPECT_EQ(Thread->Handled, "hook failed");
  // The handler ran on the wait thread itself.
  EXPECT_EQ(Thread->HandledOn, Thread->ThreadID());
  Thread.reset();
}

class TRaisingThread : public TCustomThread {
 public:
  TRaisingThread() : TCustomThread(true) {}
  std::string Handled;
  vcl::TThreadID HandledOn = 0;

 protected:
  // EInvalidOp is caught in the handler through its vcl::Exception base.
  void Process() override { throw vcl::EInvalidOp("process failed"); }
  void HandleException() override {
    HandledOn = vcl::GetCurrentThreadId();
    try {
      throw;
    } catch (const vcl::Exception& E) {
      Handled = E.Message();
    }
  }
};

TEST(CustomThreadTest, ExceptionFromProcessGoesToHandleExceptionOnTheThread) {
  std::unique_ptr<TRaisingThread> Thread(vcl::TThread::New<TRaisingThread>());
  Thread->Start();
  Thread->WaitFor();
  EXPECT_EQ(Thread->Handled, "process failed");
  EXPECT_EQ(Thread->HandledOn, Thread->ThreadID());
  EXPECT_FALSE(Thread->FatalException()) << "the exception never leaves the body";
}

// ---------------------------------------------------------------------------
// TqzThreadList

int A, B, C, D;  // items: their addresses

// Reads by index without taking the lock, so it is used only while no other thread changes the
// list.
std::vector<void*> ItemsOf(const TqzThreadList& List) {
  std::vector<void*> Items;
  for (int I = 0; I < List.Count(); ++I) Items.push_back(List.Items(I));
  return Items;
}

// Records a failure if Action does not raise, and checks that the EListError message names Index;
// other exception types propagate out of the test.
void ExpectIndexError(const std::function<void()>& Action, int Index) {
  try {
    Action();
    ADD_FAILURE() << "no list index error for " << Index;
  } catch (const vcl::EListError& E) {
    EXPECT_EQ(E.Message(), "List index out of bounds (" + std::to_string(Index) + ")");
  }
}

TEST(ThreadListTest, NewClearedOrEmptiedListHasNoItems) {
  struct TCase {
    const char* Name;
    std::function<void(TqzThreadList&)> Prepare;
  };
  const std::vector<TCase> Cases = {
      {"new", [](TqzThreadList&) {}},
      {"cleared", [](TqzThreadList& L) { L.Add(&A), L.Add(&B), L.Clear(); }},
      {"emptied by Remove", [](TqzThreadList& L) { L.Add(&A), L.Remove(&A); }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqzThreadList List;
    Case.Prepare(List);
    EXPECT_EQ(List.Count(), 0);
    ExpectIndexError([&] { List.Items(0); }, 0);
    EXPECT_EQ(List.Add(&C), 0) << "the list is usable again";
  }
}

TEST(ThreadListTest, AddInsertAndRemoveKeepTheOrder) {
  TqzThreadList List;
  EXPECT_EQ(List.Add(&A), 0);
  EXPECT_EQ(List.Add(&B), 1);
  // Index 1 puts C before B; index 3, equal to Count, appends D, which gives A, C, B, D.
  List.Insert(1, &C);
  List.Insert(3, &D);
  EXPECT_EQ(ItemsOf(List), (std::vector<void*>{&A, &C, &B, &D}));

  int Absent;
  List.Remove(&Absent);
  EXPECT_EQ(ItemsOf(List), (std::vector<void*>{&A, &C, &B, &D}));

  EXPECT_EQ(List.Add(&A), 4);
  List.Remove(&A);  // the first occurrence only
  // Only the first A was removed; the A appended at index 4 stays and ends up last.
  EXPECT_EQ(ItemsOf(List), (std::vector<void*>{&C, &B, &D, &A}));

  ExpectIndexError([&] { List.Items(-1); }, -1);
  ExpectIndexError([&] { List.Items(4); }, 4);
}

TEST(ThreadListTest, InsertOutsideTheListRaisesAndChangesNothing) {
  TqzThreadList List;
  // Inserting at Count is valid, but Count + 1 raises; here that is index 1 on an empty list.
  ExpectIndexError([&] { List.Insert(1, &A); }, 1);
  EXPECT_EQ(List.Count(), 0);
  List.Add(&A);
  ExpectIndexError([&] { List.Insert(-1, &B); }, -1);
  ExpectIndexError([&] { List.Insert(2, &B); }, 2);
  EXPECT_EQ(ItemsOf(List), (std::vector<void*>{&A}));
}

TEST(ThreadListTest, LockIsReentrantAndHoldsOffOtherThreads) {
  TqzThreadList List;
  std::atomic<bool> Started{false}, Added{false};
  List.Lock();
  List.Add(&A);  // takes the lock again on the same thread
  std::thread Other([&] {
    Started = true;
    List.Add(&B);
    Added = true;
  });
  while (!Started) std::this_thread::yield();
  // Gives Other time to reach Add and block on the lock held by this thread.
  std::this_thread::sleep_for(milliseconds(50));
  const bool AddedWhileLocked = Added;
  const int CountWhileLocked = List.Count();
  // One Unlock matches the one explicit Lock; Other's Add can then finish, appending B after A.
  List.Unlock();
  Other.join();
  EXPECT_FALSE(AddedWhileLocked);
  EXPECT_EQ(CountWhileLocked, 1);
  EXPECT_EQ(ItemsOf(List), (std::vector<void*>{&A, &B}));
}

TEST(ThreadListTest, ConcurrentChangesKeepEveryItem) {
  constexpr int Threads = 4, PerThread = 1000;
  // Static so that the 4000 item addresses are distinct and remain valid after the workers end;
  // each worker removes its even-indexed items.
  static char Items[Threads][PerThread];
  TqzThreadList List;
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back([&, T] {
      for (int I = 0; I < PerThread; ++I) List.Add(&Items[T][I]);
      for (int I = 0; I < PerThread; I += 2) List.Remove(&Items[T][I]);
    });
  for (std::thread& W : Workers) W.join();
  std::vector<void*> Left = ItemsOf(List);
  // Half of the 4000 items remain. After sorting, adjacent_find checks for duplicates, and the
  // binary searches find each odd-indexed item.
  ASSERT_EQ(Left.size(), static_cast<size_t>(Threads * PerThread / 2));
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(std::adjacent_find(Left.begin(), Left.end()), Left.end());
  for (int T = 0; T < Threads; ++T)
    for (int I = 1; I < PerThread; I += 2)
      EXPECT_TRUE(std::binary_search(Left.begin(), Left.end(), &Items[T][I]));
}

// ---------------------------------------------------------------------------
// Thread priorities

constexpr TThreadPriority AllPriorities[] = {
    TThreadPriority::tpIdle,   TThreadPriority::tpLowest,  TThreadPriority::tpLower,
    TThreadPriority::tpNormal, TThreadPriority::tpHigher,  TThreadPriority::tpHighest,
    TThreadPriority::tpTimeCritical};

TEST(ThreadPrioritiesTest, SystemValuesNameThePlatformsLevels) {
  for (TThreadPriority P : AllPriorities) {
    SCOPED_TRACE(ThreadPriorities[P].Label);
    // Each entry's system value must map back to the priority it belongs to.
    EXPECT_EQ(vcl::PriorityFromSystemValue(ThreadPriorities[P].SystemValue), P);
  }
}

TEST(ThreadPrioritiesTest, SetCurrentThreadPriorityGivesTheThreadItsNiceValue) {
  for (TThreadPriority P : AllPriorities) {
    SCOPED_TRACE(ThreadPriorities[P].Label);
    bool InForce = false;
    int StartNice = 0, Nice = 0;
    std::thread([&] {
      const id_t Self = static_cast<id_t>(vcl::GetCurrentThreadId());
      errno = 0;
      // On Linux, passing a thread ID with PRIO_PROCESS reads that thread's own nice value.
      StartNice = getpriority(PRIO_PROCESS, Self);
      InForce = SetCurrentThreadPriority(P);
      Nice = getpriority(PRIO_PROCESS, Self);
    }).join();
    // If the change took effect, the nice value matches the mapping; otherwise the target must be
    // below the starting nice value, a raise that an unprivileged process may be refused.
    if (InForce)
      EXPECT_EQ(Nice, vcl::NiceValueOf(P));
    else
      EXPECT_LT(vcl::NiceValueOf(P), StartNice) << "only a raise may be refused";
  }
}

}  // namespace
}  // namespace corvane
