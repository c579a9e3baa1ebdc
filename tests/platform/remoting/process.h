// A child process for the tests: started with a pipe on its standard output,
// ended (SIGKILL) and reaped when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace remoting::testing {

class TChildProcess {
 public:
  TChildProcess() = default;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  ~TChildProcess() { Kill(SIGKILL); }

  // Starts Path with Args; false when it cannot be started.
  // MergeErrors sends its standard error into the same pipe.
  bool Start(const std::string& Path, const std::vector<std::string>& Args, bool MergeErrors = false) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return false;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
    if (MergeErrors) posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 2);
    posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
    std::vector<std::string> All{Path};
    All.insert(All.end(), Args.begin(), Args.end());
    std::vector<char*> Argv;
    for (std::string& A : All) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    int Rc = posix_spawn(&FPid, Path.c_str(), &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    close(Pipe[1]);
    if (Rc != 0) {
      close(Pipe[0]);
      FPid = -1;
      return false;
    }
    FOut = Pipe[0];
    return true;
  }

  // The next line of its output without the line end; empty at its end or after Timeout.
  std::string ReadLine(std::chrono::milliseconds Timeout = std::chrono::seconds(30)) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
      if (auto P = FBuffer.find('\n'); P != std::string::npos) {
        std::string Line = FBuffer.substr(0, P);
        FBuffer.erase(0, P + 1);
        return Line;
      }
      auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0 || FOut < 0) return "";
      pollfd P{FOut, POLLIN, 0};
      if (poll(&P, 1, static_cast<int>(Left.count())) <= 0) return "";
      char Buf[4096];
      ssize_t N = read(FOut, Buf, sizeof Buf);
      if (N <= 0) {
        std::string Rest = std::move(FBuffer);
        FBuffer.clear();
        close(FOut);
        FOut = -1;
        return Rest;
      }
      FBuffer.append(Buf, static_cast<size_t>(N));
    }
  }

  // Its exit status (as from waitpid) once it ended by itself.
  int Wait() {
    if (FPid <= 0) return FStatus;
    waitpid(FPid, &FStatus, 0);
    FPid = -1;
    Cleanup();
    return FStatus;
  }

  void Kill(int Signal) {
    if (FPid > 0) {
      kill(FPid, Signal);
      Wait();
    }
    Cleanup();
  }

  pid_t Pid() const { return FPid; }

 private:
  void Cleanup() {
    if (FOut >= 0) close(FOut);
    FOut = -1;
  }

  pid_t FPid = -1;
  int FOut = -1;
  int FStatus = 0;
  std::string FBuffer;
};

}  // namespace remoting::testing
