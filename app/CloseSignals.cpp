/*
 * Turns SIGTERM and SIGINT into calls of a callback on a thread of its own, never inside a signal
 * handler. BlockCloseSignals masks both signals so that the default action, ending the process,
 * never runs. A signal descriptor can then read them. The watcher opens that descriptor and an
 * event descriptor, then starts a thread that polls both. The destructor writes to the event
 * descriptor to wake and end that thread, joins it, and only then closes both descriptors.
 */
#include "app/CloseSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace corvane {

namespace {

sigset_t CloseSignalSet() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGTERM);
  sigaddset(&Set, SIGINT);
  return Set;
}

}  // namespace

void BlockCloseSignals() {
  sigset_t Set = CloseSignalSet();
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
}

TCloseSignalWatcher::TCloseSignalWatcher(std::function<void()> OnClose) : FOnClose(std::move(OnClose)) {
  sigset_t Set = CloseSignalSet();
  // A signal descriptor only receives signals that are blocked; in a thread where they are not
  // blocked, the default action still ends the process.
  FSignals = ::signalfd(-1, &Set, SFD_CLOEXEC);
  if (FSignals < 0) throw std::system_error(errno, std::system_category(), "signalfd");
  FStop = ::eventfd(0, EFD_CLOEXEC);
  if (FStop < 0) {
    // The error number is saved first, because close may overwrite errno before the exception is
    // built.
    const int Error = errno;
    ::close(FSignals);
    throw std::system_error(Error, std::system_category(), "eventfd");
  }
  FThread = std::thread([this] { Execute(); });
}

TCloseSignalWatcher::~TCloseSignalWatcher() {
  const uint64_t One = 1;
  // Adding 1 to the event counter makes FStop readable, so the poll in Execute returns and the
  // loop ends.
  ssize_t Written = ::write(FStop, &One, sizeof One);
  (void)Written;
  if (FThread.joinable()) FThread.join();
  ::close(FStop);
  ::close(FSignals);
}

void TCloseSignalWatcher::Execute() {
  pollfd Fds[2] = {{FSignals, POLLIN, 0}, {FStop, POLLIN, 0}};
  while (true) {
    if (::poll(Fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor is checked before the signals, so a signal pending at shutdown never
    // reaches the callback.
    if (Fds[1].revents) return;
    if (Fds[0].revents & POLLIN) {
      signalfd_siginfo Info;
      // A short or failed read leaves the callback uncalled.
      if (::read(FSignals, &Info, sizeof Info) == static_cast<ssize_t>(sizeof Info) && FOnClose) FOnClose();
    }
  }
}

}  // namespace corvane
