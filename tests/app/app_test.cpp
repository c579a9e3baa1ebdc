// The program's start-up pieces in-process: the command line, the engine
// version gate, the single-instance mutex, the type library and the message
// loop's ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/CommandLine.h"
#include "app/Corvane.h"
#include "app/Corvane_TLB.h"
#include "app/SingleInstance.h"
#include "app/StartUp.h"
#include "app/Transport.h"
#include "platform/com/safecall.h"
#include "platform/remoting/client.h"
#include "server/bServerLists.h"
#include "platform/com/comobj.h"
#include "platform/vcl/messages.h"
#include "tests/app/corvane_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Command line

TEST(CommandLineTest, DefaultsListenOnLoopbackAtTheFixedPort) {
  // With no arguments every setting takes its default: the run action, no home, loopback at
  // DefaultListenPort, no TLS and no insecure flag. The mutex name is then the bare program name
  // with no instance suffix.
  TCommandLine C = ParseCommandLine({});
  EXPECT_EQ(C.Action, TCommandAction::caRun);
  EXPECT_EQ(C.Home, "");
  EXPECT_EQ(C.Listen.Address, "127.0.0.1");
  EXPECT_EQ(C.Listen.Port, DefaultListenPort);
  EXPECT_FALSE(C.Listen.Tls());
  EXPECT_FALSE(C.Listen.AllowInsecure);
  EXPECT_EQ(InstanceMutexName(C), "Corvane");
}

TEST(CommandLineTest, ReadsOptionsAndLeavesEverythingElseToTheComServerLayer) {
  testing::TTempDir Dir;
  // Mixes the "--opt value" and "--opt=value" forms. Arguments that are neither options nor option
  // values pass through to Switches in their order.
  TCommandLine C = ParseCommandLine({"-Embedding", "--home", Dir.Path(), "--listen", "/REGSERVER", "--port=0",
                                     "--tls-cert", "c.pem", "--tls-key=k.pem", "--tls-client-ca", "ca.pem",
                                     "--insecure", "--instance", "test-1", "/foo"});
  EXPECT_EQ(C.Switches, (std::vector<std::string>{"-Embedding", "/foo"}));
  // Home is stored canonical and with a trailing slash, so the expected value is built from
  // fs::canonical rather than from the raw temporary path.
  EXPECT_EQ(C.Home, fs::canonical(Dir.Path()).string() + "/");
  // An option's value is never taken for a switch.
  EXPECT_EQ(C.Listen.Address, "/REGSERVER");
  EXPECT_EQ(C.Listen.Port, 0);
  EXPECT_EQ(C.Listen.CertificateFile, "c.pem");
  EXPECT_EQ(C.Listen.KeyFile, "k.pem");
  EXPECT_EQ(C.Listen.ClientCAFile, "ca.pem");
  EXPECT_TRUE(C.Listen.AllowInsecure);
  // The instance name joins the mutex name after a hyphen, so "test-1" gives "Corvane-test-1".
  EXPECT_EQ(InstanceMutexName(C), "Corvane-test-1");
}

TEST(CommandLineTest, InstanceLimitsHaveDefaultsAndCanBeSet) {
  TCommandLine D = ParseCommandLine({});
  EXPECT_EQ(D.Listen.MaxInstances, DefaultMaxInstances);
  EXPECT_EQ(D.Listen.MaxSessionInstances, DefaultMaxSessionInstances);
  // Zero is an accepted limit for --max-instances, and both spellings of the option are read.
  TCommandLine C = ParseCommandLine({"--max-instances", "0", "--max-session-instances=7"});
  EXPECT_EQ(C.Listen.MaxInstances, 0);
  EXPECT_EQ(C.Listen.MaxSessionInstances, 7);
}

TEST(CommandLineTest, RefusesWrongOptions) {
  // Each case must throw ECommandLineError. The cases cover a misspelt option, an option with no
  // value, a home that does not exist, ports out of range or not wholly digits, a lone TLS file,
  // an instance name that is empty or holds a path, a value given to the flag --insecure, an empty
  // listen address, and limits that are negative, not numeric or too large (such as 1000001).
  const std::vector<std::vector<std::string>> Cases = {
      {"--hom", "x"},
      {"--home"},
      {"--home", "/no/such/directory/at/all"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "80a"},
      {"--port", ""},
      {"--tls-cert", "c.pem"},
      {"--tls-key", "k.pem"},
      {"--tls-client-ca", "ca.pem"},
      {"--instance", "../x"},
      {"--instance", ""},
      {"--insecure=yes"},
      {"--listen="},
      {"--max-instances", "-1"},
      {"--max-instances", "many"},
      {"--max-session-instances", "1000001"},
      {"--max-session-instances"},
  };
  for (const auto& Args : Cases) {
    // The trace names the option and its first value, so a failing case can be told apart;
    // one-word cases show only the option.
    SCOPED_TRACE(Args[0] + (Args.size() > 1 ? " " + Args[1] : std::string()));
    EXPECT_THROW(ParseCommandLine(Args), ECommandLineError);
  }
}

TEST(CommandLineTest, HelpAndVersionNeedNothingElseToBeRight) {
  // A wrong value elsewhere does not stop --help.
  EXPECT_EQ(ParseCommandLine({"--home", "/no/such/dir", "--help"}).Action, TCommandAction::caHelp);
  // --version on its own selects caVersion.
  EXPECT_EQ(ParseCommandLine({"--version"}).Action, TCommandAction::caVersion);
  // When both are given, --help is chosen even though it comes after --version.
  EXPECT_EQ(ParseCommandLine({"--version", "--help"}).Action, TCommandAction::caHelp);
}

// ---------------------------------------------------------------------------
// Engine version gate

TEST(EngineGateTest, PassesFromVersion500) {
  const struct {
    uint16_t Version;
    bool Passes;
  } Cases[] = {{0, false}, {499, false}, {500, true}, {501, true}, {510, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Version);
    engine::TSysVersion V;
    V.iVersion = C.Version;
    EXPECT_EQ(EngineVersionPasses(V), C.Passes);
  }
}

// Checks the gate against the engine the tests are actually linked with, not a made-up version.
TEST(EngineGateTest, TheRealEnginePasses) { EXPECT_NO_THROW(CheckEngineVersion()); }

// ---------------------------------------------------------------------------
// Client libraries

// Without the executable's directory the libraries are not looked for on the
// loader's search path (where a system library of the name would be found):
// the registration fails.
TEST(ClientLibraryTest, ALibraryIsLoadedOnlyByItsFullPath) {
  // Both an empty and a relative directory count as having no full path. That case must end in
  // EStartupError before any load is tried. A vcl::Exception would mean a load was attempted, so
  // the second catch reports it as a failure. libc.so.6 is used because the loader would find it
  // on its own search path.
  for (const char* Directory : {"", "relative/"}) {
    SCOPED_TRACE(std::string("directory '") + Directory + "'");
    try {
      RegisterLibrary(Directory, "libc.so.6");
      ADD_FAILURE() << "the library was registered";
    } catch (const EStartupError& E) {
      EXPECT_EQ(E.Message(), "libc.so.6: no full path to load it from");
    } catch (const vcl::Exception& E) {
      ADD_FAILURE() << "the library was loaded: " << E.Message();
    }
  }
}

// ---------------------------------------------------------------------------
// Single instance

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Points the lock directory at this test's temporary directory, so tests never share lock files;
  // TearDown removes the variable for later tests.
  void SetUp() override { setenv("XDG_RUNTIME_DIR", FDir.Path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
  testing::TTempDir FDir;
};

TEST_F(SingleInstanceTest, OneOwnerPerNameUntilReleased) {
  // Two objects with the same name compete for one lock file, while a third name gets its own
  // file. Acquire returns false at once rather than blocking, and after the owner's Release the
  // waiting object can take the lock.
  TSingleInstance First("Corvane-a");
  TSingleInstance Second("Corvane-a");
  TSingleInstance Other("Corvane-b");
  EXPECT_EQ(First.FileName(), FDir.Path() + "/Corvane-a.lock");
  EXPECT_TRUE(First.Acquire());
  EXPECT_TRUE(First.Owned());
  EXPECT_FALSE(Second.Acquire());
  EXPECT_TRUE(Other.Acquire());
  First.Release();
  EXPECT_TRUE(Second.Acquire());
  EXPECT_TRUE(Second.Owned());
}

TEST_F(SingleInstanceTest, WithoutARuntimeDirectoryFallsBackToAPrivateOne) {
  // With the variable gone, RuntimeDirectory still yields a directory. Masked with perms::all, its
  // mode must be exactly owner read, write and execute (0700).
  unsetenv("XDG_RUNTIME_DIR");
  const std::string Dir = TSingleInstance::RuntimeDirectory();
  ASSERT_FALSE(Dir.empty());
  EXPECT_EQ(fs::status(Dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

// ---------------------------------------------------------------------------
// Type library

TEST(CorvaneTypeLibTest, DeclaresTheCoclassWithICorvaneOverTheImportedBase) {
  const com::TTypeLibInfo& Lib = CorvaneTypeLib();
  // The identity fields are compared as text. The single coclass's default interface must be
  // ICorvane's own TypeInfo object, compared by address.
  EXPECT_EQ(com::GUIDToString(Lib.LIBID), "{F9CD9E71-E44D-11D2-B613-4854E828D2EB}");
  EXPECT_EQ(Lib.Name, "Corvane");
  EXPECT_EQ(Lib.HelpString, "Corvane Library");
  ASSERT_EQ(Lib.CoClasses.size(), 1u);
  EXPECT_EQ(com::GUIDToString(Lib.CoClasses[0].CLSID), "{17F3513C-E9E2-11D2-B615-4854E828D2EB}");
  EXPECT_EQ(Lib.CoClasses[0].DefaultInterface, &ICorvane::TypeInfo());
  ASSERT_EQ(Lib.Imports.size(), 1u);
  EXPECT_EQ(com::GUIDToString(Lib.Imports[0]->LIBID), "{36252182-F349-11D2-B616-4854E828D2EB}");

  const com::TInterfaceInfo& Info = ICorvane::TypeInfo();
  // AllMembers lists the inherited members first, so the base's table order fixes the first twelve
  // names.
  EXPECT_TRUE(Info.InheritsFrom(IqzRemoteDataModule::InterfaceID));
  const std::vector<const com::TMemberInfo*> Members = Info.AllMembers();
  ASSERT_EQ(Members.size(), 16u);
  // The base's twelve operations in table order, then the four of ICorvane.
  const char* Names[] = {"GetProviderNames", "Idle", "Login", "Logout", "CloneProvider", "CreateProvider",
                         "DestroyProvider", "GetProvider", "GetDatabase", "GetDatabaseNames", "AppInfo",
                         "Logged", "GetAliasName", "SetAliasName", "GetDriverName", "SetDriverName"};
  for (size_t I = 0; I < Members.size(); ++I) EXPECT_EQ(Members[I]->Name, Names[I]);
  // Dispatch ids 1 to 4 find ICorvane's own methods at Names[12] to Names[15]; for example, Id 1
  // gives "GetAliasName".
  for (int Id = 1; Id <= 4; ++Id) EXPECT_EQ(Info.FindMember(Id, com::DISPATCH_METHOD)->Name, Names[11 + Id]);
}

// ---------------------------------------------------------------------------
// The end of the message loop

// An automation object that only counts in the server object.
class TCountedObject : public com::TComObject {
 public:
  // No interface is ever handed out. Constructing and deleting the object is all the tests use it
  // for.
  com::IUnknown* ComUnknown() override { return nullptr; }
};

class ServeMessageLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a registry file in its own temporary directory, with COM initialised for the
    // whole test; TearDown undoes both in reverse order.
    setenv("CORVANE_REGISTRY", (FDir / "registry.json").c_str(), 1);
    com::CoInitialize();
  }
  void TearDown() override {
    com::CoUninitialize();
    unsetenv("CORVANE_REGISTRY");
  }

  // Runs the loop; a watchdog closes it after a long time so that a failing
  // test ends. Returns false when the watchdog had to.
  bool Serve() {
    // These flags are shared between the loop thread and the watchdog, so they are atomic.
    std::atomic<bool> Done{false}, WatchdogClosed{false};
    vcl::Application().SetMainThread();
    const vcl::TThreadID Main = vcl::Application().MainThreadID();
    std::thread Watchdog([&] {
      // 3000 steps of 10 ms give a thirty-second limit. Done is checked at every step, so a normal
      // end lets the watchdog return within 10 ms.
      for (int I = 0; I < 3000 && !Done; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!Done) {
        WatchdogClosed = true;
        // The close request is posted to the main thread, so it runs inside the loop like any
        // other message.
        vcl::PostThreadProc(Main, CloseRequest);
      }
    });
    // ServeMessageLoop must return ExitSuccess whichever side ended it.
    EXPECT_EQ(ServeMessageLoop(), ExitSuccess);
    // Done is set before join so the watchdog stops waiting; otherwise join would block for the
    // full thirty seconds.
    Done = true;
    Watchdog.join();
    return !WatchdogClosed;
  }

  testing::TTempDir FDir;
};

TEST_F(ServeMessageLoopTest, AProcessStartedByComEndsWhenItsLastObjectIsReleased) {
  com::TComServer Server;
  // "-Embedding" marks the server as started by COM, so the loop is expected to end by itself when
  // the object count reaches zero.
  ASSERT_TRUE(Server.Initialize({"-Embedding"}));
  auto* First = new TCountedObject();
  auto* Second = new TCountedObject();
  vcl::Application().SetMainThread();
  // The releases come from other threads, as from instance threads.
  std::thread LastRelease;
  vcl::PostThreadProc(vcl::Application().MainThreadID(), [&] {
    // The first object is deleted on a thread that is joined at once, leaving one object. The last
    // deletion runs on a thread that is not joined, so the loop's end has to come from a release
    // made off the main thread.
    std::thread([First] { delete First; }).join();
    LastRelease = std::thread([Second] { delete Second; });
  });
  // Serve returns true only when the loop ended before the watchdog had to close it.
  EXPECT_TRUE(Serve());
  // The releasing thread may still be running after the loop ends, so it is joined only here.
  LastRelease.join();
  EXPECT_EQ(Server.ObjectCount(), 0);
}

TEST_F(ServeMessageLoopTest, AProcessStartedByHandKeepsServingAfterItsLastObject) {
  com::TComServer Server;
  // With no switch the server counts as started by hand: a zero count does not end the loop, and
  // only the explicit CloseRequest does.
  ASSERT_TRUE(Server.Initialize({}));
  auto* Object = new TCountedObject();
  std::atomic<bool> ServedAfterRelease{false};
  vcl::Application().SetMainThread();
  const vcl::TThreadID Main = vcl::Application().MainThreadID();
  vcl::PostThreadProc(Main, [&, Main] {
    std::thread([Object] { delete Object; }).join();
    // Anything the release posted is ahead of this message.
    vcl::PostThreadProc(Main, [&] {
      ServedAfterRelease = true;
      CloseRequest();
    });
  });
  EXPECT_TRUE(Serve());
  // The flag shows that the loop still served a message after the object was released.
  EXPECT_TRUE(ServedAfterRelease);
  EXPECT_EQ(Server.ObjectCount(), 0);
}

// A live server instance for the registries: the shutdown waits for it.
class TLiveInstance {
 public:
  // Adding the instance to ServerList makes the shutdown wait until End removes it.
  TLiveInstance() { ServerList.Add(Instance()); }
  ~TLiveInstance() { End(); }
  // The instance is destroyed: its thread leaves the registry.
  void End() {
    // exchange lets End run more than once, from the thread and then from the destructor, while
    // removing the instance only once.
    if (FLive.exchange(false)) ServerList.Remove(Instance());
  }

 private:
  // The address of FStorage serves as a distinct TCorvane pointer; no TCorvane is ever
  // constructed.
  TCorvane* Instance() { return reinterpret_cast<TCorvane*>(&FStorage); }
  int FStorage = 0;
  std::atomic<bool> FLive{true};
};

// Runs Body on an instance's thread once the main loop has ended (so that
// whatever it posts to the main thread can only be served by the wait for
// the last instance), then ends the instance.
std::thread AfterTheLoopEnds(TLiveInstance& Instance, std::function<void()> Body) {
  // Instance is captured by reference, so it must outlive the thread; every test joins the thread
  // before its TLiveInstance goes.
  return std::thread([&Instance, Body = std::move(Body)] {
    // Polls for Terminated for up to 1000 × 10 ms, which is ten seconds. After that Body runs
    // anyway, so a failing test still ends.
    for (int I = 0; I < 1000 && !vcl::Application().Terminated(); ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Body();
    // Ending the instance releases the shutdown's wait for the last instance.
    Instance.End();
  });
}

TEST_F(ServeMessageLoopTest, TheWaitForTheLastInstanceAnswersCallsIntoTheMainThread) {
  TLiveInstance Instance;
  vcl::Application().SetMainThread();
  const vcl::TThreadID Main = vcl::Application().MainThreadID();
  std::atomic<bool> Answered{false}, AnsweredOnMain{false};
  std::thread Thread;
  // The thread is started from inside the loop, and the instance ends only after Body. So when the
  // call arrives, the main thread is already in the wait for the last instance.
  vcl::PostThreadProc(Main, [&] {
    Thread = AfterTheLoopEnds(Instance, [&] {
      // A synchronous call into the main apartment, as an ending instance
      // makes; it gives up after ten seconds so that a failing test ends.
      auto Done = std::make_shared<vcl::TEvent>(true, false);
      // Done is held by a shared_ptr because the posted message may run after Body has returned,
      // if the wait timed out.
      vcl::PostThreadProc(Main, [Done, &AnsweredOnMain] {
        AnsweredOnMain = vcl::IsMainThread();
        Done->SetEvent();
      });
      // Answered is true only if the main thread signalled within 10000 ms.
      Answered = Done->WaitFor(10000) == vcl::TWaitResult::wrSignaled;
    });
    CloseRequest();
    // A second close request during the wait changes nothing.
    CloseRequest();
  });
  EXPECT_TRUE(Serve());
  Thread.join();
  EXPECT_TRUE(Answered) << "the main thread did not serve its messages while it waited";
  EXPECT_TRUE(AnsweredOnMain);
}

TEST_F(ServeMessageLoopTest, NewSessionsAreRefusedWhileTheLastInstancesEnd) {
  TListenOptions Options;
  Options.Address = "127.0.0.1";
  Options.Port = 0;
  // Port 0 lets the system choose a free port, which is read back from the text after the last
  // colon of Endpoint.
  TTransport Transport(Options);
  Transport.Start();
  const std::string Endpoint = Transport.Endpoint();
  remoting::TConnectOptions Connect;
  Connect.Host = "127.0.0.1";
  Connect.Port = std::stoi(Endpoint.substr(Endpoint.rfind(':') + 1));
  Connect.KeepAliveInterval = std::chrono::milliseconds(0);
  Connect.ConnectTimeout = std::chrono::seconds(5);
  // No class is registered under this id. A served request therefore answers REGDB_E_CLASSNOTREG
  // without creating anything, which tells it apart from a refused one.
  const com::GUID Unregistered = com::GUIDOf("{6B0E2C7A-1F3D-4E59-9A21-7C4D8E0F1A22}");

  // The code a session's creation request ends with; 0 when it succeeded.
  const auto CreationResult = [&](remoting::TConnection& Connection) -> com::HRESULT {
    try {
      Connection.CreateInstance(Unregistered);
      return com::S_OK;
    } catch (const vcl::EOleSysError& E) {
      return E.ErrorCode();
    }
  };

  TLiveInstance Instance;
  std::shared_ptr<remoting::TConnection> Open = remoting::TConnection::Connect(Connect);
  // This session is opened, and proven to be served, before the shutdown begins.
  ASSERT_EQ(CreationResult(*Open), com::REGDB_E_CLASSNOTREG) << "a served session answers";
  vcl::Application().SetMainThread();
  const vcl::TThreadID Main = vcl::Application().MainThreadID();
  com::HRESULT OpenResult = com::S_OK, LateResult = com::S_OK;
  bool LateConnectRefused = false;
  std::thread Thread;
  vcl::PostThreadProc(Main, [&] {
    Thread = AfterTheLoopEnds(Instance, [&] {
      // This request is made after the loop has ended, while the instance still lives.
      OpenResult = CreationResult(*Open);
      try {
        // A new session may be refused at connect time (ERemotingError) or accepted and then cut
        // off at its first request; the check below counts both as refused.
        std::shared_ptr<remoting::TConnection> Late = remoting::TConnection::Connect(Connect);
        LateResult = CreationResult(*Late);
      } catch (const remoting::ERemotingError&) {
        LateConnectRefused = true;
      }
    });
    CloseRequest();
  });
  // The transport is passed in, so the loop's shutdown covers its sessions.
  EXPECT_EQ(ServeMessageLoop(&Transport), ExitSuccess);
  Thread.join();
  EXPECT_EQ(OpenResult, com::REGDB_E_CLASSNOTREG) << "an open session goes on while the instances end";
  EXPECT_TRUE(LateConnectRefused || LateResult == com::RPC_E_DISCONNECTED)
      << "a new session was served: " << std::hex << LateResult;
  Open->Close();
}

}  // namespace
}  // namespace corvane
