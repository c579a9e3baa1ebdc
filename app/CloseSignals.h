// SIGTERM and SIGINT as the close request of the hidden window.
//
// The signals are blocked in every thread (BlockCloseSignals runs before the
// first thread is made, and threads inherit the mask) and read by one watcher
// thread from a signal descriptor, so that no system code ever runs inside a
// signal handler: the watcher only calls OnClose, which posts to the main
// thread.
#pragma once

#include <functional>
#include <thread>

namespace corvane {

// Blocks SIGTERM and SIGINT in the calling thread and in the threads it
// creates afterwards. Call it before any thread exists.
void BlockCloseSignals();

class TCloseSignalWatcher {
 public:
  // Starts the watcher; OnClose runs on the watcher thread for every SIGTERM
  // or SIGINT that arrives while it exists.
  explicit TCloseSignalWatcher(std::function<void()> OnClose);
  // Stops and waits for the watcher thread.
  ~TCloseSignalWatcher();
  TCloseSignalWatcher(const TCloseSignalWatcher&) = delete;
  TCloseSignalWatcher& operator=(const TCloseSignalWatcher&) = delete;

 private:
  void Execute();

  std::function<void()> FOnClose;
  int FSignals = -1;  // signal descriptor
  int FStop = -1;     // event descriptor that ends the watcher
  std::thread FThread;
};

}  // namespace corvane
