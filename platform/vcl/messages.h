// Message queues, posted messages and the application object.
//
// Any thread may own a message queue (created on first use by that thread).
// A message is posted either to a thread (PostThreadMessage) or to a window
// handle (PostMessage): a handle is a message target that belongs to the
// thread that allocated it, and its messages are dispatched to its procedure
// by that thread's message loop. The main thread is the thread that runs the
// application's message loop (TApplication::Run).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "platform/vcl/classes.h"
#include "platform/vcl/syncobjs.h"
#include "platform/vcl/thread.h"

namespace vcl {

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
constexpr uint32_t WM_USER = 0x0400;
// Internal: a posted closure.
constexpr uint32_t WM_PROC = 0x8001;

using HWND = uintptr_t;  // 0 = none

struct TMessage {
  HWND Wnd = 0;
  uint32_t Msg = WM_NULL;
  intptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
  std::function<void()> Proc;  // for WM_PROC
};

using TWndMethod = std::function<void(TMessage&)>;

// The calling thread's queue, made on first use.
class TMessageQueue;
TMessageQueue& CurrentThreadQueue();

// Posts to a thread that owns a queue. False when the thread has none.
bool PostThreadMessage(TThreadID Thread, uint32_t Msg, intptr_t WParam = 0, intptr_t LParam = 0);
// Posts a closure that the thread's loop runs. False when the thread has none.
bool PostThreadProc(TThreadID Thread, std::function<void()> Proc);
// The thread's queue, held by one that posts to it often: posting through it
// takes no process-wide lock. Null when the thread has none. What is posted
// after the thread released its queue is dropped unrun.
std::shared_ptr<TMessageQueue> ThreadQueue(TThreadID Thread);
bool PostQueueProc(TMessageQueue& Queue, std::function<void()> Proc);
// Posts the quit message to the calling thread's queue.
void PostQuitMessage(int ExitCode);

// Window handles: message targets dispatched on the allocating thread.
HWND AllocateHWnd(TWndMethod Method);
void DeallocateHWnd(HWND Wnd);
bool PostMessage(HWND Wnd, uint32_t Msg, intptr_t WParam = 0, intptr_t LParam = 0);
// Sends to a handle: runs the procedure directly on the owning thread, or
// posts and waits when called from another thread. Returns the result.
intptr_t SendMessage(HWND Wnd, uint32_t Msg, intptr_t WParam = 0, intptr_t LParam = 0);

// Waits for the next message of the calling thread's queue. Returns false for
// WM_QUIT (its exit code in Msg.WParam).
bool GetMessage(TMessage& Msg);
// Waits at most TimeoutMs (-1 = without limit); false when nothing came.
bool WaitMessage(TMessage& Msg, int32_t TimeoutMs);
// Takes a message if one is waiting.
bool PeekMessage(TMessage& Msg);
// Runs a message: a closure, or the procedure of its window handle. Messages
// to handles that are gone are dropped.
void DispatchMessage(TMessage& Msg);

// Drops the calling thread's queue (at thread end); posts to it fail afterwards.
void ReleaseThreadQueue();

// ---------------------------------------------------------------------------
// The application object

using TExceptionEvent = std::function<void(TObject* Sender, const std::exception& E)>;

class TApplication {
 public:
  TApplication();
  ~TApplication();

  // Runs the message loop of the calling thread, which becomes the main
  // thread, until Terminate or a quit message. Returns the quit code.
  int Run();
  // Processes every waiting message, then returns.
  void ProcessMessages();
  // Waits for one message and dispatches it; false after the quit message.
  bool HandleMessage();
  // Ends the loop (posts the quit message to the main thread).
  void Terminate();
  bool Terminated() const { return FTerminated; }

  TThreadID MainThreadID() const { return FMainThreadID; }
  // Makes the calling thread the main thread without running the loop.
  void SetMainThread();

  // Passes an exception to OnException, or to ShowException when none is set.
  // The silent abort (EAbort) is dropped.
  void HandleException(TObject* Sender, const std::exception& E);
  // Default presentation: the message on standard error.
  void ShowException(const std::exception& E);
  TExceptionEvent OnException;

  std::string Title;
  std::string HelpFile;
  bool ShowMainForm = true;

 private:
  std::atomic<TThreadID> FMainThreadID{0};
  std::atomic<bool> FTerminated{false};
};

TApplication& Application();

// True when called from the main thread (the one that runs or was made the
// application's loop thread; before that, the process's first thread).
bool IsMainThread();

// ---------------------------------------------------------------------------
// The screen cursor: on this platform a number the console shows as a busy
// state. 0 default, -11 hourglass, -17 database wait.

constexpr int crDefault = 0;
constexpr int crHourGlass = -11;
constexpr int crSQLWait = -17;

class TScreen {
 public:
  int Cursor() const { return FCursor.load(); }
  void SetCursor(int Value);
  std::function<void(int)> OnCursorChange;

 private:
  std::atomic<int> FCursor{crDefault};
};

TScreen& Screen();

}  // namespace vcl
