#include "platform/vcl/messages.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace vcl {

class TMessageQueue {
 public:
  void Post(TMessage Msg) {
    {
      std::lock_guard<std::mutex> G(FMutex);
      FQueue.push_back(std::move(Msg));
    }
    FCond.notify_one();
  }
  bool Take(TMessage& Msg, int32_t TimeoutMs) {
    std::unique_lock<std::mutex> L(FMutex);
    auto Ready = [this] { return !FQueue.empty(); };
    if (TimeoutMs < 0)
      FCond.wait(L, Ready);
    else if (!FCond.wait_for(L, std::chrono::milliseconds(TimeoutMs), Ready))
      return false;
    Msg = std::move(FQueue.front());
    FQueue.pop_front();
    return true;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<TMessage> FQueue;
};

namespace {

struct TWindow {
  TThreadID Owner;
  std::shared_ptr<TWndMethod> Method;
};

// Queues of live threads and window handles. Lock order: this lock is a leaf.
struct TRegistry {
  std::mutex Lock;
  std::map<TThreadID, std::shared_ptr<TMessageQueue>> Queues;
  std::map<HWND, TWindow> Windows;
  HWND NextWindow = 1;
};

TRegistry& Registry() {
  static auto* R = new TRegistry();
  return *R;
}

std::shared_ptr<TMessageQueue> QueueOf(TThreadID Thread) {
  TRegistry& R = Registry();
  std::lock_guard<std::mutex> G(R.Lock);
  auto It = R.Queues.find(Thread);
  return It == R.Queues.end() ? nullptr : It->second;
}

thread_local std::shared_ptr<TMessageQueue> ThisQueue;

const TThreadID ProcessFirstThread = GetCurrentThreadId();

}  // namespace

TMessageQueue& CurrentThreadQueue() {
  if (!ThisQueue) {
    ThisQueue = std::make_shared<TMessageQueue>();
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> G(R.Lock);
    R.Queues[GetCurrentThreadId()] = ThisQueue;
  }
  return *ThisQueue;
}

void ReleaseThreadQueue() {
  if (!ThisQueue) return;
  TRegistry& R = Registry();
  std::lock_guard<std::mutex> G(R.Lock);
  R.Queues.erase(GetCurrentThreadId());
  ThisQueue.reset();
}

bool PostThreadMessage(TThreadID Thread, uint32_t Msg, intptr_t WParam, intptr_t LParam) {
  auto Q = QueueOf(Thread);
  if (!Q) return false;
  TMessage M;
  M.Msg = Msg;
  M.WParam = WParam;
  M.LParam = LParam;
  Q->Post(std::move(M));
  return true;
}

bool PostThreadProc(TThreadID Thread, std::function<void()> Proc) {
  auto Q = QueueOf(Thread);
  if (!Q) return false;
  TMessage M;
  M.Msg = WM_PROC;
  M.Proc = std::move(Proc);
  Q->Post(std::move(M));
  return true;
}

std::shared_ptr<TMessageQueue> ThreadQueue(TThreadID Thread) { return QueueOf(Thread); }

void PostQueueProc(TMessageQueue& Queue, std::function<void()> Proc) {
  TMessage M;
  M.Msg = WM_PROC;
  M.Proc = std::move(Proc);
  Queue.Post(std::move(M));
}

void PostQuitMessage(int ExitCode) {
  TMessage M;
  M.Msg = WM_QUIT;
  M.WParam = ExitCode;
  CurrentThreadQueue().Post(std::move(M));
}

HWND AllocateHWnd(TWndMethod Method) {
  CurrentThreadQueue();
  TRegistry& R = Registry();
  std::lock_guard<std::mutex> G(R.Lock);
  HWND H = R.NextWindow++;
  R.Windows[H] = TWindow{GetCurrentThreadId(), std::make_shared<TWndMethod>(std::move(Method))};
  return H;
}

void DeallocateHWnd(HWND Wnd) {
  TRegistry& R = Registry();
  std::lock_guard<std::mutex> G(R.Lock);
  R.Windows.erase(Wnd);
}

namespace {
bool WindowOf(HWND Wnd, TWindow& Window) {
  TRegistry& R = Registry();
  std::lock_guard<std::mutex> G(R.Lock);
  auto It = R.Windows.find(Wnd);
  if (It == R.Windows.end()) return false;
  Window = It->second;
  return true;
}
}  // namespace

bool PostMessage(HWND Wnd, uint32_t Msg, intptr_t WParam, intptr_t LParam) {
  TWindow W;
  if (!WindowOf(Wnd, W)) return false;
  auto Q = QueueOf(W.Owner);
  if (!Q) return false;
  TMessage M;
  M.Wnd = Wnd;
  M.Msg = Msg;
  M.WParam = WParam;
  M.LParam = LParam;
  Q->Post(std::move(M));
  return true;
}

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
  TEvent Done(true, false);
  intptr_t Result = 0;
  if (!PostThreadProc(W.Owner, [&] {
        TMessage Local = M;
        (*W.Method)(Local);
        Result = Local.Result;
        Done.SetEvent();
      }))
    return 0;
  Done.WaitFor(INFINITE);
  return Result;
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
      CurrentThreadQueue().Post(std::move(M));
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
