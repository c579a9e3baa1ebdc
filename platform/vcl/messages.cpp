#include "platform/vcl/messages.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <utility>

namespace vcl {

// A thread's queue. Posting and taking synchronise on the queue's own lock.
// A closed queue takes no more messages; messages dropped unrun are destroyed
// outside every lock, since their closures' destructors may post again.
class TMessageQueue {
 public:
  // False, and Msg stays with the caller, when the queue is closed.
  bool Post(TMessage& Msg) EXCLUDES(FMutex) {
    TMutexLock G(&FMutex);
    if (FClosed) return false;
    FQueue.push_back(std::move(Msg));
    FCond.Signal();
    return true;
  }
  bool Take(TMessage& Msg, int32_t TimeoutMs) EXCLUDES(FMutex) {
    TMutexLock G(&FMutex);
    auto Ready = [this]() REQUIRES(FMutex) { return !FQueue.empty(); };
    if (TimeoutMs < 0)
      FCond.Wait(&FMutex, Ready);
    else if (!FCond.WaitFor(&FMutex, std::chrono::milliseconds(TimeoutMs), Ready))
      return false;
    Msg = std::move(FQueue.front());
    FQueue.pop_front();
    return true;
  }
  // Refuses later posts and hands back what is still queued.
  std::deque<TMessage> Close() EXCLUDES(FMutex) {
    TMutexLock G(&FMutex);
    FClosed = true;
    return std::exchange(FQueue, {});
  }

 private:
  TMutex FMutex;
  TCondVar FCond;
  bool FClosed GUARDED_BY(FMutex) = false;
  std::deque<TMessage> FQueue GUARDED_BY(FMutex);
};

namespace {

struct TWindow {
  TThreadID Owner;
  std::shared_ptr<TWndMethod> Method;
};

// Queues of live threads and window handles. Nothing is called, posted or
// destroyed (queues, window procedures) while Lock is held, so that it is taken
// after any other lock and never while it is held.
struct TRegistry {
  TMutex Lock;
  std::map<TThreadID, std::shared_ptr<TMessageQueue>> Queues GUARDED_BY(Lock);
  std::map<HWND, TWindow> Windows GUARDED_BY(Lock);
  HWND NextWindow GUARDED_BY(Lock) = 1;
};

TRegistry& Registry() {
  static auto* R = new TRegistry();
  return *R;
}

std::shared_ptr<TMessageQueue> QueueOf(TThreadID Thread) {
  TRegistry& R = Registry();
  TMutexLock G(&R.Lock);
  auto It = R.Queues.find(Thread);
  return It == R.Queues.end() ? nullptr : It->second;
}

thread_local std::shared_ptr<TMessageQueue> ThisQueue;

const TThreadID ProcessFirstThread = GetCurrentThreadId();

bool PostTo(TThreadID Thread, TMessage& Msg) {
  auto Q = QueueOf(Thread);
  return Q && Q->Post(Msg);
}

}  // namespace

TMessageQueue& CurrentThreadQueue() {
  if (!ThisQueue) {
    ThisQueue = std::make_shared<TMessageQueue>();
    TRegistry& R = Registry();
    TMutexLock G(&R.Lock);
    R.Queues[GetCurrentThreadId()] = ThisQueue;
  }
  return *ThisQueue;
}

void ReleaseThreadQueue() {
  if (!ThisQueue) return;
  std::shared_ptr<TMessageQueue> Queue = std::move(ThisQueue);
  {
    TRegistry& R = Registry();
    TMutexLock G(&R.Lock);
    R.Queues.erase(GetCurrentThreadId());
  }
  // Destroyed here, outside both locks: a closure's destructor may post (a
  // proxy releasing its object) and so take them again.
  std::deque<TMessage> Dropped = Queue->Close();
}

bool PostThreadMessage(TThreadID Thread, uint32_t Msg, intptr_t WParam, intptr_t LParam) {
  TMessage M;
  M.Msg = Msg;
  M.WParam = WParam;
  M.LParam = LParam;
  return PostTo(Thread, M);
}

bool PostThreadProc(TThreadID Thread, std::function<void()> Proc) {
  TMessage M;
  M.Msg = WM_PROC;
  M.Proc = std::move(Proc);
  return PostTo(Thread, M);
}

std::shared_ptr<TMessageQueue> ThreadQueue(TThreadID Thread) { return QueueOf(Thread); }

bool PostQueueProc(TMessageQueue& Queue, std::function<void()> Proc) {
  TMessage M;
  M.Msg = WM_PROC;
  M.Proc = std::move(Proc);
  return Queue.Post(M);
}

void PostQuitMessage(int ExitCode) {
  TMessage M;
  M.Msg = WM_QUIT;
  M.WParam = ExitCode;
  CurrentThreadQueue().Post(M);
}

HWND AllocateHWnd(TWndMethod Method) {
  CurrentThreadQueue();
  auto Proc = std::make_shared<TWndMethod>(std::move(Method));
  TRegistry& R = Registry();
  TMutexLock G(&R.Lock);
  HWND H = R.NextWindow++;
  R.Windows[H] = TWindow{GetCurrentThreadId(), std::move(Proc)};
  return H;
}

void DeallocateHWnd(HWND Wnd) {
  std::shared_ptr<TWndMethod> Method;  // destroyed outside the registry's lock
  TRegistry& R = Registry();
  TMutexLock G(&R.Lock);
  auto It = R.Windows.find(Wnd);
  if (It == R.Windows.end()) return;
  Method = std::move(It->second.Method);
  R.Windows.erase(It);
}

namespace {
bool WindowOf(HWND Wnd, TWindow& Window) {
  TRegistry& R = Registry();
  TMutexLock G(&R.Lock);
  auto It = R.Windows.find(Wnd);
  if (It == R.Windows.end()) return false;
  Window = It->second;
  return true;
}
}  // namespace

bool PostMessage(HWND Wnd, uint32_t Msg, intptr_t WParam, intptr_t LParam) {
  TWindow W;
  if (!WindowOf(Wnd, W)) return false;
  TMessage M;
  M.Wnd = Wnd;
  M.Msg = Msg;
  M.WParam = WParam;
  M.LParam = LParam;
  return PostTo(W.Owner, M);
}

namespace {
// The result of a message sent to another thread's handle. Result is written
// before Done is notified and read after it.
struct TSendAnswer {
  TNotification Done;
  intptr_t Result = 0;
};
// Held by the posted closure (shared by its copies): gives the answer, with
// result 0, when the closure goes without having run. Notifying twice is harmless.
struct TAnswerGuard {
  explicit TAnswerGuard(std::shared_ptr<TSendAnswer> A) : Answer(std::move(A)) {}
  TAnswerGuard(const TAnswerGuard&) = delete;
  TAnswerGuard& operator=(const TAnswerGuard&) = delete;
  ~TAnswerGuard() { Answer->Done.Notify(); }
  const std::shared_ptr<TSendAnswer> Answer;
};
}  // namespace

intptr_t SendMessage(HWND Wnd, uint32_t Msg, intptr_t WParam, intptr_t LParam) {
  TWindow W;
  if (!WindowOf(Wnd, W)) return 0;
  TMessage M;
  M.Wnd = Wnd;
  M.Msg = Msg;
  M.WParam = WParam;
  M.LParam = LParam;
  if (W.Owner == GetCurrentThreadId()) {
    (*W.Method)(M);
    return M.Result;
  }
  // The answer is shared with the closure; it is given when the procedure has
  // run, or when the closure is dropped unrun because the owner's queue went.
  auto Answer = std::make_shared<TSendAnswer>();
  auto Guard = std::make_shared<TAnswerGuard>(Answer);
  if (!PostThreadProc(W.Owner, [Guard, Method = W.Method, M] {
        TMessage Local = M;
        (*Method)(Local);
        Guard->Answer->Result = Local.Result;
        Guard->Answer->Done.Notify();
      }))
    return 0;
  Guard.reset();
  Answer->Done.WaitForNotification();
  return Answer->Result;
}

bool GetMessage(TMessage& Msg) {
  CurrentThreadQueue().Take(Msg, INFINITE);
  return Msg.Msg != WM_QUIT;
}

bool WaitMessage(TMessage& Msg, int32_t TimeoutMs) { return CurrentThreadQueue().Take(Msg, TimeoutMs); }

bool PeekMessage(TMessage& Msg) { return CurrentThreadQueue().Take(Msg, 0); }

void DispatchMessage(TMessage& Msg) {
  if (Msg.Msg == WM_PROC) {
    if (Msg.Proc) Msg.Proc();
    return;
  }
  if (Msg.Wnd == 0) return;
  TWindow W;
  if (!WindowOf(Msg.Wnd, W)) return;
  (*W.Method)(Msg);
}

// ---------------------------------------------------------------------------

TApplication::TApplication() = default;
TApplication::~TApplication() = default;

void TApplication::SetMainThread() {
  FMainThreadID.store(GetCurrentThreadId());
  CurrentThreadQueue();
}

int TApplication::Run() {
  SetMainThread();
  FTerminated.store(false);
  TMessage M;
  while (true) {
    if (!GetMessage(M)) {
      FTerminated.store(true);
      return static_cast<int>(M.WParam);
    }
    try {
      DispatchMessage(M);
    } catch (const std::exception& E) {
      HandleException(nullptr, E);
    }
  }
}

void TApplication::ProcessMessages() {
  TMessage M;
  while (PeekMessage(M)) {
    if (M.Msg == WM_QUIT) {
      FTerminated.store(true);
      // Leave the quit message for the loop that owns it.
      CurrentThreadQueue().Post(M);
      return;
    }
    try {
      DispatchMessage(M);
    } catch (const std::exception& E) {
      HandleException(nullptr, E);
    }
  }
}

bool TApplication::HandleMessage() {
  TMessage M;
  if (!GetMessage(M)) {
    FTerminated.store(true);
    return false;
  }
  try {
    DispatchMessage(M);
  } catch (const std::exception& E) {
    HandleException(nullptr, E);
  }
  return true;
}

void TApplication::Terminate() {
  TThreadID Main = FMainThreadID.load();
  if (Main == 0 || Main == GetCurrentThreadId())
    PostQuitMessage(0);
  else
    PostThreadMessage(Main, WM_QUIT, 0, 0);
}

void TApplication::HandleException(TObject* Sender, const std::exception& E) {
  if (dynamic_cast<const EAbort*>(&E)) return;
  if (OnException)
    OnException(Sender, E);
  else
    ShowException(E);
}

void TApplication::ShowException(const std::exception& E) {
  std::fprintf(stderr, "%s\n", E.what());
  std::fflush(stderr);
}

TApplication& Application() {
  static auto* A = new TApplication();
  return *A;
}

bool IsMainThread() {
  TThreadID Main = Application().MainThreadID();
  return GetCurrentThreadId() == (Main != 0 ? Main : ProcessFirstThread);
}

void TScreen::SetCursor(int Value) {
  if (FCursor.exchange(Value) != Value && OnCursorChange) OnCursorChange(Value);
}

TScreen& Screen() {
  static auto* S = new TScreen();
  return *S;
}

}  // namespace vcl
