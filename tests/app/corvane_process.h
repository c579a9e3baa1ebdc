// The real corvane program as a child process of a test: its own temporary
// directory for the lock file, the registry store, the home directory and its
// output; killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

// A temporary directory, removed with everything in it.
class TTempDir {
 public:
  TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "corvane-app-XXXXXX").string();
    if (mkdtemp(Pattern.data())) FPath = Pattern;
  }
  ~TTempDir() {
    std::error_code Ignored;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, Ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

 private:
  std::string FPath;
};

inline std::string ReadTextFile(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Where the children of one test keep their state: every child started
// through it shares the lock directory, the registry store and the home.
struct TProcessEnvironment {
  TTempDir Dir;
  std::string RuntimeDir = Dir / "run";
  std::string Registry = Dir / "registry.json";
  std::string Home = Dir / "home";
  TProcessEnvironment() {
    std::filesystem::create_directories(RuntimeDir);
    std::filesystem::permissions(RuntimeDir, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(Home);
  }
};

class TCorvaneProcess {
 public:
  TCorvaneProcess(const TProcessEnvironment& Env, std::string Name) : FEnv(Env), FName(std::move(Name)) {}
  ~TCorvaneProcess() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  TCorvaneProcess(const TCorvaneProcess&) = delete;
  TCorvaneProcess& operator=(const TCorvaneProcess&) = delete;

  // Starts Executable with Args after "--home <home>" (and "--port 0" unless
  // Args name a port), in the test's environment; false when it cannot be
  // started.
  bool Start(const std::string& Executable, const std::vector<std::string>& Args) {
    std::vector<std::string> All{Executable, "--home", FEnv.Home};
    bool HasPort = false;
    for (const std::string& A : Args) HasPort = HasPort || A.starts_with("--port");
    if (!HasPort) All.insert(All.end(), {"--port", "0"});
    All.insert(All.end(), Args.begin(), Args.end());
    std::vector<char*> Argv;
    for (std::string& A : All) Argv.push_back(A.data());
    Argv.push_back(nullptr);

    std::vector<std::string> EnvText{"XDG_RUNTIME_DIR=" + FEnv.RuntimeDir, "CORVANE_REGISTRY=" + FEnv.Registry};
    for (char** E = environ; *E; ++E) {
      std::string_view V(*E);
      if (!V.starts_with("XDG_RUNTIME_DIR=") && !V.starts_with("CORVANE_REGISTRY=") &&
          !V.starts_with("CORVANE_HOME="))
        EnvText.emplace_back(V);
    }
    std::vector<char*> Envp;
    for (std::string& E : EnvText) Envp.push_back(E.data());
    Envp.push_back(nullptr);

    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, OutFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&Actions, 2, ErrFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int Rc = posix_spawn(&FPid, Executable.c_str(), &Actions, nullptr, Argv.data(), Envp.data());
    posix_spawn_file_actions_destroy(&Actions);
    if (Rc != 0) FPid = -1;
    return Rc == 0;
  }

  // Waits until the server has started serving (it has said where it
  // listens); false when it ended first or Timeout passed.
  bool WaitServing(std::chrono::milliseconds Timeout = std::chrono::seconds(30)) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < Deadline) {
      if (!Endpoint().empty()) return true;
      if (!Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // True while the process has not ended.
  bool Running() {
    if (FPid <= 0) return false;
    int Status = 0;
    if (waitpid(FPid, &Status, WNOHANG) == FPid) {
      FStatus = Status;
      FPid = -1;
      return false;
    }
    return true;
  }

  // Waits for the end of the process and returns its exit status, -1 when it
  // did not exit normally, -2 when it still ran after Timeout (then it is killed).
  int WaitExit(std::chrono::milliseconds Timeout = std::chrono::seconds(30)) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (Running()) {
      if (std::chrono::steady_clock::now() >= Deadline) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
        FPid = -1;
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1;
  }

  void Signal(int Number) {
    if (FPid > 0) kill(FPid, Number);
  }
  // kill -9 and reap.
  void Kill() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, &FStatus, 0);
      FPid = -1;
    }
  }

  // "address:port" from the line "Corvane listening on ...", once printed.
  std::string Endpoint() const {
    const std::string Text = Out();
    const std::string Marker = "Corvane listening on ";
    const size_t At = Text.find(Marker);
    if (At == std::string::npos) return {};
    const size_t End = Text.find_first_of(" \n", At + Marker.size());
    if (End == std::string::npos) return {};
    return Text.substr(At + Marker.size(), End - At - Marker.size());
  }

  std::string Out() const { return ReadTextFile(OutFile()); }
  std::string Err() const { return ReadTextFile(ErrFile()); }

 private:
  std::string OutFile() const { return FEnv.Dir / (FName + ".out"); }
  std::string ErrFile() const { return FEnv.Dir / (FName + ".err"); }

  const TProcessEnvironment& FEnv;
  std::string FName;
  pid_t FPid = -1;
  int FStatus = 0;
};

}  // namespace corvane::testing
