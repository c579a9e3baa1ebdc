// The real corvane program, started as a process: single instance, the
// registration switches, the libraries registered at start, and its end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/Corvane_TLB.h"
#include "app/StartUp.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/registry.h"
#include "platform/packet/iprovider.h"
#include "platform/remoting/client.h"
#include "platform/stdvcl/StdVCL_TLB.h"
#include "remote/QZI0_TLB.h"
#include "tests/app/corvane_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TCorvaneProcess;
using testing::TProcessEnvironment;

// The refused second copy prints this text to stderr and also writes it to the log in its home.
constexpr const char* SecondCopyMessage = "Another instance of Corvane is already running.";

// Builds the version 1.0 key of a type library from the text form of its id.
std::string TypeLibKey(const com::GUID& LibID) { return "TypeLib\\" + com::GUIDToString(LibID) + "\\1.0"; }

class CorvaneProcessTest : public ::testing::Test {
 protected:
  // The registry store of the test's processes.
  com::TRegistryStore Registry() const { return com::TRegistryStore(FEnv.Registry); }
  // Each call loads the store anew from the file, so it sees what the child processes have written
  // since.
  bool HasKey(const std::string& Path) const { return Registry().KeyExists(Path); }

  // Starts a copy of the program and waits until it serves.
  void StartServing(TCorvaneProcess& P, std::vector<std::string> Args = {}) {
    ASSERT_TRUE(P.Start(CORVANE_EXE, Args));
    // Fails the test when the program ends, or never prints its listening line, and shows both
    // output files.
    ASSERT_TRUE(P.WaitServing()) << "stdout:\n" << P.Out() << "\nstderr:\n" << P.Err();
  }

  TProcessEnvironment FEnv;
};

TEST_F(CorvaneProcessTest, SecondCopyIsRefusedWhateverItsSwitch) {
  TCorvaneProcess First(FEnv, "first");
  StartServing(First);
  // The first copy's start has registered its type library, which the refused /UNREGSERVER below
  // must leave in place.
  ASSERT_TRUE(HasKey(TypeLibKey(LIBID_Corvane)));

  const std::vector<std::vector<std::string>> Cases = {
      {}, {"/REGSERVER"}, {"-UnregServer"}, {"-Embedding"}, {"/automation"}};
  for (const auto& Args : Cases) {
    SCOPED_TRACE(Args.empty() ? "no switch" : Args[0]);
    // Every case reuses the name "second", so its output files are truncated at each start and Err
    // shows only this case.
    TCorvaneProcess Second(FEnv, "second");
    ASSERT_TRUE(Second.Start(CORVANE_EXE, Args));
    EXPECT_EQ(Second.WaitExit(), 1);
    EXPECT_NE(Second.Err().find(SecondCopyMessage), std::string::npos) << Second.Err();
    EXPECT_TRUE(First.Running());
  }
  // The refused /UNREGSERVER removed nothing.
  EXPECT_TRUE(HasKey(TypeLibKey(LIBID_Corvane)));
  // The message went to the log as well.
  EXPECT_NE(testing::ReadTextFile(FEnv.Home + "/corvane.log").find(SecondCopyMessage), std::string::npos);

  // SIGTERM acts as a close request; status 0 means the program ended cleanly.
  First.Signal(SIGTERM);
  EXPECT_EQ(First.WaitExit(), 0);
}

TEST_F(CorvaneProcessTest, InstancesWithOtherNamesRunSideBySide) {
  TCorvaneProcess First(FEnv, "first");
  // The lock name comes from --instance, so "one" and "two" run together while a third "one" is
  // refused with exit status 1.
  StartServing(First, {"--instance", "one"});
  TCorvaneProcess Second(FEnv, "second");
  StartServing(Second, {"--instance", "two"});
  TCorvaneProcess Third(FEnv, "third");
  ASSERT_TRUE(Third.Start(CORVANE_EXE, {"--instance", "one"}));
  EXPECT_EQ(Third.WaitExit(), 1);
  EXPECT_NE(Third.Err().find(SecondCopyMessage), std::string::npos);
  First.Signal(SIGTERM);
  Second.Signal(SIGTERM);
  EXPECT_EQ(First.WaitExit(), 0);
  EXPECT_EQ(Second.WaitExit(), 0);
}

TEST_F(CorvaneProcessTest, StartAfterAKilledProcessRunsNormally) {
  TCorvaneProcess First(FEnv, "first");
  StartServing(First);
  // SIGKILL gives the first copy no chance to clean up. The second start must still succeed, so
  // the dead process's lock does not hold.
  First.Kill();
  TCorvaneProcess Second(FEnv, "second");
  StartServing(Second);
  Second.Signal(SIGTERM);
  EXPECT_EQ(Second.WaitExit(), 0);
}

TEST_F(CorvaneProcessTest, CloseSignalsEndTheProcessWithStatusZero) {
  // Each signal gets a fresh process; the reused name "server" truncates the output files.
  for (int Signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(Signal));
    TCorvaneProcess P(FEnv, "server");
    StartServing(P);
    P.Signal(Signal);
    EXPECT_EQ(P.WaitExit(), 0) << P.Err();
  }
}

TEST_F(CorvaneProcessTest, ClientsReachTheServerWhereItSaysItListens) {
  TCorvaneProcess P(FEnv, "server");
  StartServing(P);
  const std::string Endpoint = P.Endpoint();
  ASSERT_TRUE(Endpoint.starts_with("127.0.0.1:")) << Endpoint;
  remoting::TConnectOptions Options;
  Options.Host = "127.0.0.1";
  Options.Port = std::stoi(Endpoint.substr(Endpoint.find(':') + 1));
  std::shared_ptr<remoting::TConnection> Client = remoting::TConnection::Connect(Options);
  ASSERT_TRUE(Client->Connected());
  // A close request ends the server with its client still connected.
  P.Signal(SIGTERM);
  EXPECT_EQ(P.WaitExit(), 0) << P.Err();
  Client->Close();
}

TEST_F(CorvaneProcessTest, ACloseRequestDoesNotWaitOutTheGraceForAnIdleClient) {
  // The transport gives sessions two seconds to finish; a client that only
  // stays connected has nothing to finish, so the end does not wait for it.
  TCorvaneProcess P(FEnv, "server");
  StartServing(P);
  const std::string Endpoint = P.Endpoint();
  remoting::TConnectOptions Options;
  Options.Host = "127.0.0.1";
  Options.Port = std::stoi(Endpoint.substr(Endpoint.find(':') + 1));
  Options.KeepAliveInterval = std::chrono::milliseconds(0);
  std::shared_ptr<remoting::TConnection> Idle = remoting::TConnection::Connect(Options);
  ASSERT_TRUE(Idle->Connected());
  const auto Start = std::chrono::steady_clock::now();
  P.Signal(SIGTERM);
  EXPECT_EQ(P.WaitExit(), 0) << P.Err();
  // 1500 ms is below the two-second grace, so passing shows the grace was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(1500));
  Idle->Close();
}

TEST_F(CorvaneProcessTest, LocalClientsReachTheServerOnASocketOnlyItsUserCanEnter) {
  TCorvaneProcess P(FEnv, "server");
  StartServing(P);
  // The Unix socket lives in corvane.wire under the runtime directory. That directory must have
  // mode 0700 and belong to the effective user.
  const std::string Dir = FEnv.RuntimeDir + "/corvane.wire";
  struct stat St{};
  ASSERT_EQ(::stat(Dir.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0700u);
  EXPECT_EQ(St.st_uid, ::geteuid());
  remoting::TConnectOptions Options;
  // The "unix:" prefix makes the client connect to the socket file instead of a TCP port.
  Options.Host = "unix:" + Dir + "/Corvane.sock";
  std::shared_ptr<remoting::TConnection> Client = remoting::TConnection::Connect(Options);
  EXPECT_TRUE(Client->Connected());
  Client->Close();
  P.Signal(SIGTERM);
  EXPECT_EQ(P.WaitExit(), 0) << P.Err();
}

TEST_F(CorvaneProcessTest, TheStartUpLineNamesTheAddressBound) {
  TCorvaneProcess P(FEnv, "server");
  // Listening on all addresses without TLS needs --insecure. The start-up line then shows "*" in
  // place of the wildcard address.
  StartServing(P, {"--listen", "0.0.0.0", "--insecure", "--port", "0"});
  EXPECT_TRUE(P.Endpoint().starts_with("*:")) << P.Endpoint();
  P.Signal(SIGTERM);
  EXPECT_EQ(P.WaitExit(), 0) << P.Err();
}

TEST_F(CorvaneProcessTest, ABusyPortFailsTheStartWithAClearMessage) {
  TCorvaneProcess First(FEnv, "first");
  StartServing(First, {"--instance", "one", "--port", "0"});
  const std::string Endpoint = First.Endpoint();
  const std::string Port = Endpoint.substr(Endpoint.find(':') + 1);
  TCorvaneProcess Second(FEnv, "second");
  // A different instance name keeps the lock from refusing this copy first, so only the taken port
  // can stop it.
  ASSERT_TRUE(Second.Start(CORVANE_EXE, {"--instance", "two", "--port", Port}));
  EXPECT_EQ(Second.WaitExit(), 1) << Second.Out();
  EXPECT_NE(Second.Err().find("already in use"), std::string::npos) << Second.Err();
  First.Signal(SIGTERM);
  EXPECT_EQ(First.WaitExit(), 0);
}

TEST_F(CorvaneProcessTest, PlainListeningOffLoopbackIsRefused) {
  TCorvaneProcess P(FEnv, "server");
  // Without --insecure and without TLS, a non-loopback address is refused before listening: exit
  // status 1, the address named on stderr, and no listening line.
  ASSERT_TRUE(P.Start(CORVANE_EXE, {"--listen", "0.0.0.0"}));
  EXPECT_EQ(P.WaitExit(), 1);
  EXPECT_NE(P.Err().find("0.0.0.0"), std::string::npos) << P.Err();
  EXPECT_TRUE(P.Endpoint().empty());
}

TEST_F(CorvaneProcessTest, StartWithoutSwitchRegistersTheServerAndTheLibraries) {
  TCorvaneProcess P(FEnv, "server");
  StartServing(P);
  const com::TRegistryKey Root = Registry().Load();
  const com::TRegistryKey* Server = Root.FindKey(TypeLibKey(LIBID_Corvane));
  ASSERT_NE(Server, nullptr);
  // The server's registered path is the canonical path of the executable.
  EXPECT_EQ(Server->ReadString("Path"), fs::canonical(CORVANE_EXE).string());
  EXPECT_NE(Root.FindKey("Interface\\" + com::GUIDToString(ICorvane::InterfaceID)), nullptr);

  // Each client library must be registered from the executable's own directory. The order given
  // here is the order in which CorvaneLibraryTest expects them to be registered.
  const std::string ExeDir = fs::canonical(CORVANE_EXE).parent_path().string();
  const struct {
    com::GUID LibID;
    const char* File;
  } Libraries[] = {{packet::LIBID_DBClient, "libDBClient.so"},
                   {stdvcl::LIBID_StdVCL, "libSTDVCL32.so"},
                   {LIBID_QZI0, "libQZI0.so"}};
  for (const auto& L : Libraries) {
    SCOPED_TRACE(L.File);
    const com::TRegistryKey* Key = Root.FindKey(TypeLibKey(L.LibID));
    ASSERT_NE(Key, nullptr);
    EXPECT_EQ(Key->ReadString("Path"), ExeDir + "/" + L.File);
  }
  EXPECT_NE(Root.FindKey("Interface\\" + com::GUIDToString(IqzRemoteDataModule::InterfaceID)), nullptr);
  EXPECT_NE(Root.FindKey("Interface\\" + com::GUIDToString(IDatabase::InterfaceID)), nullptr);
  P.Signal(SIGTERM);
  EXPECT_EQ(P.WaitExit(), 0);
}

TEST_F(CorvaneProcessTest, RegistrationSwitchesWriteOrRemoveTheEntriesAndEnd) {
  const std::string LibKey = TypeLibKey(LIBID_Corvane);
  const std::string IntfKey = "Interface\\" + com::GUIDToString(ICorvane::InterfaceID);
  const struct {
    const char* Switch;
    bool Registered;
  } Cases[] = {{"/REGSERVER", true}, {"-unregserver", false}, {"-RegServer", true}, {"/UnRegServer", false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Switch);
    TCorvaneProcess P(FEnv, "switch");
    ASSERT_TRUE(P.Start(CORVANE_EXE, {C.Switch}));
    EXPECT_EQ(P.WaitExit(), 0) << P.Err();
    EXPECT_EQ(HasKey(LibKey), C.Registered);
    EXPECT_EQ(HasKey(IntfKey), C.Registered);
    // The process ended before the later steps: no library was registered
    // and it never served.
    EXPECT_FALSE(HasKey(TypeLibKey(LIBID_QZI0)));
    // "Corvane home:" is printed only on the way to serving, so its absence shows the switch ended
    // the process before that point.
    EXPECT_EQ(P.Out().find("Corvane home:"), std::string::npos);
  }
}

TEST_F(CorvaneProcessTest, RegistrationThatCannotBeWrittenEndsWithTheError) {
  // A registry store that is not a valid file is never overwritten.
  std::ofstream(FEnv.Registry) << "not a registry";
  TCorvaneProcess P(FEnv, "switch");
  ASSERT_TRUE(P.Start(CORVANE_EXE, {"/regserver"}));
  // The program exits with status 1 and an error message, and the store's content is left as it
  // was.
  EXPECT_EQ(P.WaitExit(), 1);
  EXPECT_FALSE(P.Err().empty());
  EXPECT_EQ(testing::ReadTextFile(FEnv.Registry), "not a registry");
}

// The program and its libraries copied into a directory of the test's own,
// where one library is then replaced or removed.
class CorvaneLibraryTest : public CorvaneProcessTest {
 protected:
  void SetUp() override { MakeExeDir(); }
  void MakeExeDir() {
    // remove_all clears the previous case's copies, so each case damages a fresh set.
    FExeDir = FEnv.Dir / "bin";
    fs::remove_all(FExeDir);
    fs::create_directories(FExeDir);
    const fs::path Source = fs::path(CORVANE_EXE).parent_path();
    fs::copy_file(CORVANE_EXE, FExeDir + "/corvane");
    // ClientLibraries names the library files that must lie beside the program.
    for (const char* Lib : ClientLibraries)
      fs::copy_file(Source / Lib, FExeDir + "/" + Lib);
  }
  std::string Exe() const { return FExeDir + "/corvane"; }
  std::string FExeDir;
};

TEST_F(CorvaneLibraryTest, ALibraryThatFailsEndsStartUpWithItsMessage) {
  const struct {
    const char* Name;
    const char* Library;
    std::function<void(const std::string& Path)> Damage;
    // Expected must be a prefix of stderr, and AlsoContains a substring; an empty string matches
    // any output.
    std::string Expected;  // the message begins with it
    std::string AlsoContains;
  } Cases[] = {
      {"missing", "libSTDVCL32.so", [](const std::string& Path) { fs::remove(Path); },
       "libSTDVCL32.so: ", "cannot open shared object file"},
      {"not a library", "libQZI0.so", [](const std::string& Path) { std::ofstream(Path) << "garbage"; },
       "libQZI0.so: ", ""},
      {"without the export", "libSTDVCL32.so",
       [](const std::string& Path) { fs::copy_file(NOEXPORT_LIB, Path, fs::copy_options::overwrite_existing); },
       "", "undefined symbol: DllRegisterServer"},
      {"registration fails", "libQZI0.so",
       [](const std::string& Path) { fs::copy_file(FAILREG_LIB, Path, fs::copy_options::overwrite_existing); },
       com::HResultText(com::E_FAIL), ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeExeDir();
    // Each case starts with no registry file, so registrations from earlier cases cannot count.
    fs::remove_all(FEnv.Registry);
    const std::string Path = FExeDir + "/" + C.Library;
    C.Damage(Path);
    TCorvaneProcess P(FEnv, "broken");
    ASSERT_TRUE(P.Start(Exe(), {}));
    EXPECT_EQ(P.WaitExit(), 1);
    const std::string Err = P.Err();
    EXPECT_TRUE(Err.starts_with(C.Expected)) << Err;
    EXPECT_NE(Err.find(C.AlsoContains), std::string::npos) << Err;
    EXPECT_EQ(P.Out().find("Corvane home:"), std::string::npos);
    // The log must hold stderr's text without its last character, which is the trailing newline.
    EXPECT_NE(testing::ReadTextFile(FEnv.Home + "/corvane.log").find(Err.substr(0, Err.size() - 1)),
              std::string::npos);
    // The libraries before the failing one were registered, in their order.
    EXPECT_TRUE(HasKey(TypeLibKey(packet::LIBID_DBClient)));
    // StdVCL is registered only when the failing library comes after it, that is when libQZI0.so
    // fails.
    EXPECT_EQ(HasKey(TypeLibKey(stdvcl::LIBID_StdVCL)), std::string(C.Library) != "libSTDVCL32.so");
    EXPECT_FALSE(HasKey(TypeLibKey(LIBID_QZI0)));
  }
}

TEST_F(CorvaneLibraryTest, LibrariesComeFromTheExecutablesDirectoryOnly) {
  // The search path would find the build's own libraries; the copy beside
  // the program is what counts.
  const std::string First = ClientLibraries[0];
  fs::remove(FExeDir + "/" + First);
  TCorvaneProcess P(FEnv, "broken");
  // The variable is set only around Start, because Start copies environ into the child's
  // environment at that moment. Even with the build directory on the search path, the missing copy
  // beside the program must fail the start.
  setenv("LD_LIBRARY_PATH", fs::path(CORVANE_EXE).parent_path().c_str(), 1);
  const bool Started = P.Start(Exe(), {});
  unsetenv("LD_LIBRARY_PATH");
  ASSERT_TRUE(Started);
  EXPECT_EQ(P.WaitExit(), 1);
  EXPECT_TRUE(P.Err().starts_with(First + ": ")) << P.Err();
}

TEST(CorvaneProgramTest, AnswersHelpAndVersionWithoutStarting) {
  TProcessEnvironment Env;
  TCorvaneProcess Help(Env, "help");
  ASSERT_TRUE(Help.Start(CORVANE_EXE, {"--help"}));
  // --help and --version print to stdout and exit with 0; an unknown option exits with 2 and names
  // itself on stderr.
  EXPECT_EQ(Help.WaitExit(), 0);
  EXPECT_NE(Help.Out().find("--home DIR"), std::string::npos);
  EXPECT_NE(Help.Out().find("--port PORT"), std::string::npos);

  TCorvaneProcess Version(Env, "version");
  ASSERT_TRUE(Version.Start(CORVANE_EXE, {"--version"}));
  EXPECT_EQ(Version.WaitExit(), 0);
  EXPECT_TRUE(Version.Out().starts_with("Corvane ")) << Version.Out();

  TCorvaneProcess Wrong(Env, "wrong");
  ASSERT_TRUE(Wrong.Start(CORVANE_EXE, {"--no-such-option"}));
  EXPECT_EQ(Wrong.WaitExit(), 2);
  EXPECT_NE(Wrong.Err().find("--no-such-option"), std::string::npos);
  // Nothing was registered.
  EXPECT_FALSE(fs::exists(Env.Registry));
}

TEST(CorvaneProgramTest, LinksTheAllocatorWrapper) {
  // The program's operator new is the wrapper's (defined in the executable,
  // not taken from the C++ run-time library), with its thread-local cap.
  const std::string Command = std::string("nm -C ") + CORVANE_EXE + " 2>/dev/null";
  // Reads the program's symbol table through nm. " T " marks a symbol defined in the executable's
  // own text section, not one taken from a shared library.
  FILE* Pipe = popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  std::string Symbols;
  char Buf[4096];
  while (size_t N = fread(Buf, 1, sizeof Buf, Pipe)) Symbols.append(Buf, N);
  pclose(Pipe);
  EXPECT_NE(Symbols.find(" T operator new(unsigned long)"), std::string::npos);
  EXPECT_NE(Symbols.find("corvane::MemoryLimit"), std::string::npos);
}

}  // namespace
}  // namespace corvane
