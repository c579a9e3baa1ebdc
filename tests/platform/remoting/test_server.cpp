// remoting_test_server: serves the test automation class through the wire.
//
//   remoting_test_server [--listen ADDR] [--port N] [--tls-cert F --tls-key F
//                        [--client-ca F]] [--insecure] [--keepalive-ms N]
//                        [--register-endpoint] [--max-message N]
//                        [--max-untrusted-message N] [--max-calls N]
//                        [--max-answer-bytes N] [--max-session-instances N]
//                        [--max-instances N] [--local-socket PATH]
//                        [--thread-room-mb N] [COM switches]
//
// Prints "LISTENING <port>" once it serves, or the error and exits 2. Runs
// until terminated, or until its last object is released when started with
// -Embedding.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/com/apartment.h"
#include "platform/com/comobj.h"
#include "platform/remoting/endpoint.h"
#include "platform/remoting/server.h"
#include "platform/remoting/trust.h"
#include "platform/vcl/messages.h"
#include "server/InstanceThreads.h"
#include "tests/platform/remoting/test_objects.h"

namespace remoting::testing {

using namespace com;

namespace {

// Process-wide counters that every instance and child updates from whatever apartment thread it
// runs on, so they are atomic. Stats reads them back, which lets tests observe object lifetimes
// inside the server.
struct TStats {
  std::atomic<int> Live{0};
  std::atomic<int> DestroyedOwn{0};
  std::atomic<int> DestroyedElsewhere{0};
  std::atomic<int> LiveChildren{0};
};
// A function-local static is built on first use, thread-safely, so the counters exist before the
// first instance or child touches them.
TStats& ServerStats() {
  static TStats S;
  return S;
}

// Uses the steady clock so timestamps taken on different threads of this process are comparable
// and never jump backwards. Only differences between them carry meaning.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// NewChild and Children hand out these objects. LiveChildren rises in the constructor and falls in
// the destructor, so a test can tell when the last remote reference to a child has been dropped.
class TTestChild : public TAutoObject<ITestChild> {
 public:
  explicit TTestChild(std::string Name) : FName(std::move(Name)) { ++ServerStats().LiveChildren; }
  ~TTestChild() override { --ServerStats().LiveChildren; }
  std::string Name() override { return FName; }
  void SetName(const std::string& Value) override { FName = Value; }
  // Reports the thread running this call, which a test compares with the thread of the instance
  // that created the child.
  int32_t ThreadID() override { return vcl::GetCurrentThreadId(); }

 private:
  std::string FName;
};

// The served class. It is also a TComponent so the factory in main can create it from
// TTestInstance::StaticClass(). It remembers its creating thread to classify where it is
// destroyed.
class TTestInstance : public vcl::TComponent, public TAutoObject<ITestInstance> {
  VCL_DECLARE_CLASS(TTestInstance)
 public:
  explicit TTestInstance(vcl::TComponent* Owner) : vcl::TComponent(Owner), FThread(vcl::GetCurrentThreadId()) {
    ++ServerStats().Live;
  }
  ~TTestInstance() override {
    --ServerStats().Live;
    // Each destroyed instance increments exactly one of the two counters. DestroyedOwn counts the
    // case where the destructor runs on the thread that constructed the instance.
    ++(vcl::GetCurrentThreadId() == FThread ? ServerStats().DestroyedOwn : ServerStats().DestroyedElsewhere);
  }

  int32_t ThreadID() override { return vcl::GetCurrentThreadId(); }
  Variant Echo(const Variant& Value) override { return Value; }
  int16_t Small(int16_t Value) override { return Value; }
  void Nothing() override {}
  // Returns [start, end] in microseconds around the sleep, so a caller can compare the spans of
  // two calls. For example, [0, 400000] and [400100, 800200] show the calls ran one after the
  // other, not overlapping.
  Variant Hold(int32_t Milliseconds) override {
    int64_t Start = NowMicros();
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
    return VarArrayOf({Variant(Start), Variant(NowMicros())});
  }
  // The caller's code and text travel in the exception. FailPlain throws without a code, and the
  // wire tests expect that to arrive as E_UNEXPECTED carrying its text.
  void Fail(int32_t Code, const std::string& Text) override { throw vcl::EOleSysError(Text, Code); }
  void FailPlain(const std::string& Text) override { throw vcl::EInvalidOp(Text); }
  TComPtr<ITestChild> NewChild(const std::string& Name) override { return TComPtr<ITestChild>(new TTestChild(Name)); }
  Variant Children() override {
    // One child sits in both slot 0 and slot 2, with a string between them. The array mixes types
    // and holds two references to one object, yet only one TTestChild is created.
    TComPtr<ITestChild> C(new TTestChild("first"));
    return VarArrayOf({Variant(C), Variant("text"), Variant(C)});
  }
  // A nil reference answers "(nil)" instead of being dereferenced.
  std::string ChildName(const TComPtr<ITestChild>& Child) override { return Child ? Child->Name() : "(nil)"; }
  // The quotient is truncated toward zero through the int64 cast, and the remainder goes out by
  // reference. For A=7, B=2: 3.5 becomes 3 and Remainder = 7 − 6 = 1. A zero divisor throws
  // instead of producing an infinity.
  double Divide(double A, double B, double& Remainder) override {
    if (B == 0) throw vcl::EInvalidOp("Division by zero");
    double Q = static_cast<double>(static_cast<int64_t>(A / B));
    Remainder = A - Q * B;
    return Q;
  }
  Variant Bytes(int32_t Count) override {
    std::vector<uint8_t> B(static_cast<size_t>(Count));
    for (size_t I = 0; I < B.size(); ++I) B[I] = static_cast<uint8_t>(I * 31 + 7);
    return VarByteArrayOf(std::move(B));
  }
  // Posts WM_QUIT to the calling thread, which is the instance's own apartment thread, not the
  // main loop. The wire tests expect later calls on the instance to fail as disconnected.
  void Quit() override { vcl::PostThreadMessage(vcl::GetCurrentThreadId(), vcl::WM_QUIT); }
  int32_t ProcessID() override { return getpid(); }
  // Passes TrustCallingSession's answer for the session making this call straight back to the
  // client as a Boolean.
  bool Login() override { return TrustCallingSession(); }
  // The element order must match TServerStats in the wire fixture. Each counter is loaded
  // separately, so the four values are not one atomic snapshot.
  Variant Stats() override {
    TStats& S = ServerStats();
    return VarArrayOf({Variant(S.Live.load()), Variant(S.DestroyedOwn.load()), Variant(S.DestroyedElsewhere.load()),
                       Variant(S.LiveChildren.load())});
  }

 private:
  const vcl::TThreadID FThread;
};

// Pairs with VCL_DECLARE_CLASS in the class body, naming TComponent as the base. main hands the
// resulting StaticClass() to the class factory.
VCL_DEFINE_CLASS(TTestInstance, vcl::TComponent)

}  // namespace

// Clients see these dispatch ids. The getter and setter of Name share id 1, so a property get and
// a property put on the same id reach different members.
const TInterfaceInfo& ITestChild::TypeInfo() {
  static const TInterfaceInfo Info = TInterfaceBuilder<ITestChild>("ITestChild", nullptr)
                                         .PropertyGet(1, "Name", &ITestChild::Name)
                                         .PropertyPut(1, "Name", &ITestChild::SetName)
                                         .Method(2, "ThreadID", &ITestChild::ThreadID)
                                         .Build();
  return Info;
}

// The ids run from 1 to 16. A client resolving "Small" gets 3, which
// CallsByDispatchIdAndPropertiesWork asserts, so renumbering breaks clients that use ids.
const TInterfaceInfo& ITestInstance::TypeInfo() {
  static const TInterfaceInfo Info = TInterfaceBuilder<ITestInstance>("ITestInstance", nullptr)
                                         .Method(1, "ThreadID", &ITestInstance::ThreadID)
                                         .Method(2, "Echo", &ITestInstance::Echo, {"Value"})
                                         .Method(3, "Small", &ITestInstance::Small, {"Value"})
                                         .Method(4, "Nothing", &ITestInstance::Nothing)
                                         .Method(5, "Hold", &ITestInstance::Hold, {"Milliseconds"})
                                         .Method(6, "Fail", &ITestInstance::Fail, {"Code", "Text"})
                                         .Method(7, "FailPlain", &ITestInstance::FailPlain, {"Text"})
                                         .Method(8, "NewChild", &ITestInstance::NewChild, {"Name"})
                                         .Method(9, "Children", &ITestInstance::Children)
                                         .Method(10, "ChildName", &ITestInstance::ChildName, {"Child"})
                                         .Method(11, "Divide", &ITestInstance::Divide, {"A", "B", "Remainder"})
                                         .Method(12, "Bytes", &ITestInstance::Bytes, {"Count"})
                                         .Method(13, "Quit", &ITestInstance::Quit)
                                         .Method(14, "Stats", &ITestInstance::Stats)
                                         .Method(15, "ProcessID", &ITestInstance::ProcessID)
                                         .Method(16, "Login", &ITestInstance::Login)
                                         .Build();
  return Info;
}

// Built once by the immediately invoked lambda and then shared. main both registers this library
// and attaches it to the COM server. The coclass ties CLSID_TestInstance to ITestInstance.
const TTypeLibInfo& TestLib() {
  static const TTypeLibInfo L = [] {
    TTypeLibInfo Lib;
    Lib.LIBID = GUIDOf("{6A1D3E40-2B7C-4F59-8E21-9C0B4D7A5E00}");
    Lib.Name = "RemotingTest";
    Lib.HelpString = "Remoting test library";
    Lib.Interfaces = {&ITestInstance::TypeInfo(), &ITestChild::TypeInfo()};
    Lib.CoClasses = {TCoClassInfo{CLSID_TestInstance, "TestInstance", &ITestInstance::TypeInfo()}};
    return Lib;
  }();
  return L;
}

}  // namespace remoting::testing

// Parses switches, sets up COM and the class factory, and starts the wire server. It then
// optionally registers the endpoint and caps address space, announces the port, and pumps messages
// until WM_QUIT.
int main(int Argc, char** Argv) {
  using namespace remoting;
  TServerOptions Options;
  bool RegisterEndpoint = false;
  int ThreadRoomMB = 0;  // when set: address space left for new threads once serving
  // Any switch not recognized below is collected for the COM server's Initialize, such as
  // -Embedding or registration switches.
  std::vector<std::string> ComArgs;
  for (int I = 1; I < Argc; ++I) {
    std::string A = Argv[I];
    auto Next = [&]() -> std::string { return I + 1 < Argc ? Argv[++I] : ""; };
    if (A == "--listen") Options.Address = Next();
    else if (A == "--port") Options.Port = std::stoi(Next());
    else if (A == "--tls-cert") Options.Tls.CertificateFile = Next();
    else if (A == "--tls-key") Options.Tls.KeyFile = Next();
    else if (A == "--client-ca") Options.Tls.ClientCAFile = Next();
    else if (A == "--insecure") Options.AllowInsecure = true;
    else if (A == "--keepalive-ms") Options.KeepAliveTimeout = std::chrono::milliseconds(std::stoi(Next()));
    else if (A == "--register-endpoint") RegisterEndpoint = true;
    else if (A == "--max-message") Options.MaxMessageSize = std::stoi(Next());
    else if (A == "--max-untrusted-message") Options.MaxUntrustedMessageSize = std::stoi(Next());
    else if (A == "--max-calls") Options.MaxCallsInFlight = std::stoi(Next());
    else if (A == "--max-answer-bytes") Options.MaxAnswerBytesInFlight = std::stoll(Next());
    else if (A == "--max-session-instances") Options.MaxSessionInstances = std::stoi(Next());
    else if (A == "--max-instances") Options.MaxInstances = std::stoi(Next());
    else if (A == "--local-socket") Options.LocalSocket = Next();
    else if (A == "--thread-room-mb") ThreadRoomMB = std::stoi(Next());
    else ComArgs.push_back(A);
  }

  // COM must be initialized before the type library is added and the server and factory are
  // created.
  com::CoInitialize();
  com::AddCompiledTypeLib(testing::TestLib());
  com::TComServer Server;
  Server.SetServerName("RemotingTest");
  Server.SetTypeLib(&testing::TestLib());
  // Multi-instance with apartment threading. The wire tests expect instances from separate clients
  // to report different threads, and each instance to be destroyed on the thread that made it.
  corvane::TThreadedClassFactory Factory(&Server, &testing::TTestInstance::StaticClass(), testing::CLSID_TestInstance,
                                         com::TClassInstancing::ciMultiInstance, com::TThreadingModel::tmApartment);
  // Captured here on the main thread, so the callback can post the quit to the loop below
  // whichever thread the release happens on.
  const vcl::TThreadID MainThread = vcl::GetCurrentThreadId();
  // When the server proposes shutdown after its last release, this posts WM_QUIT to main's loop
  // and clears the flag, declining the server's own shutdown. Teardown then happens in main's
  // order after the loop ends.
  Server.OnLastRelease = [MainThread](bool& Shutdown) {
    if (Shutdown) vcl::PostThreadMessage(MainThread, vcl::WM_QUIT);
    Shutdown = false;
  };
  // Initialize returns false when the switches only asked for registration or unregistration, and
  // the process exits 0 without serving.
  if (!Server.Initialize(ComArgs)) return 0;  // registered or unregistered

  // Start throws on bad options, such as unusable TLS files or plain listening off loopback. The
  // message goes to stderr with exit code 2, and the TLS tests read both.
  TRemotingServer Remoting(Options);
  try {
    Remoting.Start();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 2;
  }
  // Registers the endpoint when asked to or when started by COM. A configured local socket is
  // preferred over the network endpoint, and LocalActivationUsesTheLocalSocket expects "unix:"
  // followed by the path.
  if (RegisterEndpoint || Server.StartedByCom()) RegisterServerEndpoint({testing::CLSID_TestInstance},
                           Remoting.LocalEndpoint().empty() ? Remoting.Endpoint() : Remoting.LocalEndpoint());
  if (ThreadRoomMB > 0) {
    // A thread's stack is reserved address space: with little room left,
    // creating threads fails the way it does on a machine out of them.
    std::ifstream Status("/proc/self/status");
    // Reads /proc/self/status one whitespace-separated token at a time. The token after "VmSize:"
    // is the current size in kB.
    std::string Key;
    long SizeKB = 0;
    while (Status >> Key)
      if (Key == "VmSize:") Status >> SizeKB;
    rlimit Limit{};
    // The limit is the current size plus the room, in bytes. For example, VmSize 200000 kB with 64
    // MB of room gives (200000 + 65536) * 1024 = 271908864. Soft and hard limits are both set, so
    // the process cannot raise it again.
    Limit.rlim_cur = Limit.rlim_max = static_cast<rlim_t>(SizeKB + ThreadRoomMB * 1024L) * 1024;
    setrlimit(RLIMIT_AS, &Limit);
  }
  // Printed only after everything above is in place. StartServer parses this first line for the
  // port. The flush is needed because stdout is a pipe to the test and would otherwise stay
  // buffered.
  std::printf("LISTENING %d\n", Remoting.Port());
  std::fflush(stdout);

  // GetMessage returns false on WM_QUIT, such as the one posted by OnLastRelease, and that ends
  // the loop.
  vcl::TMessage M;
  while (vcl::GetMessage(M)) vcl::DispatchMessage(M);
  // The remoting server is stopped before COM is uninitialized.
  Remoting.Shutdown();
  com::CoUninitialize();
  return 0;
}
