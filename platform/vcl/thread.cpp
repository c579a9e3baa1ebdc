#include "platform/vcl/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/vcl/messages.h"
#include "platform/vcl/sysutils.h"

namespace vcl {

namespace {
constexpr const char* SThreadSelfDestroy = "A thread cannot destroy itself while it runs";
constexpr int NiceTable[] = {19, 10, 5, 0, -5, -10, -20};
constexpr int SystemTable[] = {-15, -2, -1, 0, 1, 2, 15};
}  // namespace

TThreadID GetCurrentThreadId() {
  static thread_local TThreadID Id = static_cast<TThreadID>(syscall(SYS_gettid));
  return Id;
}

int NiceValueOf(TThreadPriority Priority) { return NiceTable[static_cast<int>(Priority)]; }

int SystemValueOf(TThreadPriority Priority) { return SystemTable[static_cast<int>(Priority)]; }

TThreadPriority PriorityFromSystemValue(int SystemValue) {
  for (int I = 0; I < 7; ++I)
    if (SystemTable[I] == SystemValue) return static_cast<TThreadPriority>(I);
  if (SystemValue < -2) return TThreadPriority::tpIdle;
  if (SystemValue > 2) return TThreadPriority::tpTimeCritical;
  return TThreadPriority::tpNormal;
}

TThreadPriority ApplyThreadPriority(TThreadID Thread, TThreadPriority Priority) {
  // On Linux the nice value of PRIO_PROCESS with a thread id applies to that thread alone.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(Thread), NiceValueOf(Priority)) == 0)
    return Priority;
  // A raise refused for lack of privilege leaves the thread at normal priority.
  setpriority(PRIO_PROCESS, static_cast<id_t>(Thread), 0);
  return GetThreadPriority(Thread);
}

TThreadPriority GetThreadPriority(TThreadID Thread) {
  errno = 0;
  int Nice = getpriority(PRIO_PROCESS, static_cast<id_t>(Thread));
  if (errno != 0) return TThreadPriority::tpNormal;
  // The level whose nice value is nearest.
  int Best = 3;
  for (int I = 0; I < 7; ++I) {
    int D = NiceTable[I] - Nice, BD = NiceTable[Best] - Nice;
    if ((D < 0 ? -D : D) < (BD < 0 ? -BD : BD)) Best = I;
  }
  return static_cast<TThreadPriority>(Best);
}

bool SetThreadSystemPriority(TThreadID Thread, int SystemValue) {
  TThreadPriority Wanted = PriorityFromSystemValue(SystemValue);
  return ApplyThreadPriority(Thread, Wanted) == Wanted;
}

// ---------------------------------------------------------------------------

TThread::TThread(bool CreateSuspended) { FSuspended.store(CreateSuspended); }

void TThread::AfterConstruction() {
  if (!FSuspended.load()) Start();
}

TThread::~TThread() {
  if (FStarted.load() && !FFinished.load()) {
    if (GetCurrentThreadId() == FThreadID.load()) {
      // Only reachable for a FreeOnTerminate thread, whose Run() detached it.
    } else {
      Terminate();
      FDone.WaitForNotification();
    }
  }
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();
    else
      FThread.join();
  }
}

void TThread::Start() {
  bool Expected = false;
  if (!FStarted.compare_exchange_strong(Expected, true)) return;
  FSuspended.store(false);
  // A self-freeing thread may be gone as soon as it is launched: nothing of
  // the object is touched after that.
  if (FFreeOnTerminate) {
    std::thread([this] { Run(); }).detach();
  } else {
    FThread = std::thread([this] { Run(); });
  }
}

void TThread::Run() {
  FThreadID.store(GetCurrentThreadId());
  TThreadPriority P = FPriority.load();
  if (P != TThreadPriority::tpNormal) ApplyThreadPriority(FThreadID.load(), P);
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  if (OnTerminate) {
    try {
      OnTerminate(this);
    } catch (...) {
    }
  }
  ReleaseThreadQueue();
  const bool Free = FFreeOnTerminate;
  FFinished.store(true);
  if (Free) {
    delete this;
    return;
  }
  // The last touch of the object: its owner may destroy it once this returns.
  FDone.Notify();
}

int TThread::WaitFor() {
  if (GetCurrentThreadId() == FThreadID.load()) throw EThread(SThreadSelfDestroy);
  if (FStarted.load()) FDone.WaitForNotification();
  if (FThread.joinable()) FThread.join();
  return FReturnValue;
}

TThreadPriority TThread::Priority() const { return FPriority.load(); }

void TThread::SetPriority(TThreadPriority Value) {
  FPriority.store(Value);
  if (TThreadID Id = FThreadID.load(); Id != 0 && !FFinished.load()) ApplyThreadPriority(Id, Value);
}

namespace {
// A call handed to the main thread. Ran and Error are written before Done is
// notified and read after it.
struct TSyncCall {
  TNotification Done;
  bool Ran = false;
  std::exception_ptr Error;
};
// Held by the posted closure (shared by its copies): when the closure goes
// unrun, because the main thread's queue went, the caller is released.
struct TSyncGuard {
  explicit TSyncGuard(std::shared_ptr<TSyncCall> C) : Call(std::move(C)) {}
  TSyncGuard(const TSyncGuard&) = delete;
  TSyncGuard& operator=(const TSyncGuard&) = delete;
  ~TSyncGuard() { Call->Done.Notify(); }
  const std::shared_ptr<TSyncCall> Call;
};
}  // namespace

void TThread::Synchronize(const std::function<void()>& Proc) {
  if (IsMainThread()) {
    Proc();
    return;
  }
  auto Call = std::make_shared<TSyncCall>();
  auto Guard = std::make_shared<TSyncGuard>(Call);
  // Proc stays valid: this frame waits until the closure has run or is gone.
  const std::function<void()>* P = &Proc;
  bool Posted = PostThreadProc(Application().MainThreadID(), [Guard, P] {
    try {
      (*P)();
    } catch (...) {
      Guard->Call->Error = std::current_exception();
    }
    Guard->Call->Ran = true;
    Guard->Call->Done.Notify();
  });
  Guard.reset();
  if (Posted) Call->Done.WaitForNotification();
  if (!Call->Ran) {
    Proc();  // no loop runs on the main thread: run it here
    return;
  }
  if (Call->Error) std::rethrow_exception(Call->Error);
}

}  // namespace vcl
