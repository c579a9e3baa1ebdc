// A test server process on a free loopback port, with its own registry store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/safecall.h"
#include "platform/remoting/client.h"
#include "tests/platform/remoting/process.h"
#include "tests/platform/remoting/test_objects.h"

namespace remoting::testing {

// A fresh temporary directory, removed with the object.
class TTempDir {
 public:
  TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "corvane-remoting.XXXXXX").string();
    FPath = mkdtemp(Pattern.data());
  }
  ~TTempDir() {
    std::error_code E;
    std::filesystem::remove_all(FPath, E);
  }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }

 private:
  std::filesystem::path FPath;
};

// Polls Pred until it holds or a generous limit passes.
inline bool Eventually(const std::function<bool()>& Pred, std::chrono::seconds Limit = std::chrono::seconds(30)) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Pred()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Starts the test server with Args; the port it listens on, or 0 (FirstLine
// then holds what it printed instead).
inline int StartServer(TChildProcess& P, const std::vector<std::string>& Args, std::string* FirstLine = nullptr) {
  if (!P.Start(REMOTING_TEST_SERVER, Args)) return 0;
  std::string Line = P.ReadLine();
  if (FirstLine) *FirstLine = Line;
  if (Line.rfind("LISTENING ", 0) != 0) return 0;
  return std::stoi(Line.substr(10));
}

inline com::Variant Call(com::IDispatch* Object, std::string_view Name, std::vector<com::Variant> Args = {}) {
  return InvokeByName(Object, Name, com::DISPATCH_METHOD, Args);
}

// [live instances, destroyed on their own thread, destroyed elsewhere, live children]
struct TServerStats {
  int Live, DestroyedOwn, DestroyedElsewhere, LiveChildren;
};
inline TServerStats StatsOf(com::IDispatch* Monitor) {
  com::Variant S = Call(Monitor, "Stats");
  auto At = [&](int I) { return com::VarArrayGet(S, {I}).AsInteger(); };
  return TServerStats{At(0), At(1), At(2), At(3)};
}

class WireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TTempDir();
    setenv("CORVANE_REGISTRY", Dir->File("registry.json").c_str(), 1);
    Server = new TChildProcess();
    Port = StartServer(*Server, {"--keepalive-ms", "1500"});
    ASSERT_NE(Port, 0);
  }
  static void TearDownTestSuite() {
    delete Server;
    delete Dir;
  }

  static std::shared_ptr<TConnection> Connect(std::chrono::milliseconds KeepAlive = std::chrono::milliseconds(300)) {
    TConnectOptions O;
    O.Port = Port;
    O.KeepAliveInterval = KeepAlive;
    return TConnection::Connect(O);
  }

  static inline TTempDir* Dir = nullptr;
  static inline TChildProcess* Server = nullptr;
  static inline int Port = 0;
};

}  // namespace remoting::testing
