// The wire against plain gRPC echoes on the same machine, in the same run:
//   wire.call_roundtrip: an empty method call through the session stream vs
//     a raw echo of a message of the same size, answered on gRPC's thread;
//   wire.call_roundtrip_hop: the same call vs an echo whose answer is made
//     on one worker thread (what running a call on an apartment's thread
//     must cost at least);
//   wire.bytes_16mb: a 16 MB byte-array result vs 16 MB of bytes fetched
//     over a plain stream.
// The servers live in this process; the clients run in a child process of
// their own (this program started again with --client), so that client and
// server threads are scheduled as they are in use. Both echo servers and
// clients use the wire's transport settings (message limits, transport
// pings, one TCP connection per client).
//
// Each measure alternates blocks of calls of every kind over many rounds and
// takes the median block of each kind, so that a machine shared with other
// work sees both sides alike; the spread line gives the quartiles of the
// per-round ratios.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "platform/com/comobj.h"
#include "platform/remoting/client.h"
#include "platform/remoting/reference.h"
#include "platform/remoting/server.h"
#include "platform/vcl/messages.h"

extern char** environ;

namespace {

using namespace com;

constexpr size_t kBytes = 16 * 1024 * 1024;

class IBench : public IDispatch {
  COM_INTERFACE("{8C1F6D32-A5E4-4B7C-9021-3D4E5F607182}", IDispatch)
 public:
  static const TInterfaceInfo& TypeInfo() {
    static const TInterfaceInfo Info = TInterfaceBuilder<IBench>("IBench", nullptr)
                                           .Method(1, "Nothing", &IBench::Nothing)
                                           .Method(2, "Bytes", &IBench::Bytes)
                                           .Build();
    return Info;
  }
  virtual void Nothing() = 0;
  virtual Variant Bytes() = 0;
};

class TBench : public TAutoObject<IBench> {
 public:
  void Nothing() override {}
  // A prepared array: the measure is the transport, not making the data.
  Variant Bytes() override {
    static const Variant Data = VarByteArrayOf(std::vector<uint8_t>(kBytes, 0x5A));
    return Data;
  }
};

constexpr GUID CLSID_Bench = GUIDOf("{8C1F6D32-A5E4-4B7C-9021-3D4E5F607180}");

// Microseconds per call of one block of Count calls.
template <class F>
double BlockMicros(F&& Fn, int Count) {
  auto Start = std::chrono::steady_clock::now();
  for (int I = 0; I < Count; ++I) Fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - Start).count() / Count;
}

double Quantile(std::vector<double> V, double Q) {
  std::sort(V.begin(), V.end());
  const double Pos = Q * (V.size() - 1);
  const size_t Lo = static_cast<size_t>(Pos);
  const size_t Hi = std::min(Lo + 1, V.size() - 1);
  return V[Lo] + (V[Hi] - V[Lo]) * (Pos - Lo);
}

double Median(const std::vector<double>& V) { return Quantile(V, 0.5); }

// Medians of Rounds rounds; each round runs one block of every kind, the
// kinds in turn first so that none always follows the same neighbour.
struct TSeries {
  std::vector<std::vector<double>> Blocks;  // [kind][round]
};

template <class... F>
TSeries Alternate(int Rounds, int Count, F&... Fns) {
  std::vector<std::function<void()>> Kinds{std::function<void()>(Fns)...};
  TSeries S;
  S.Blocks.resize(Kinds.size());
  for (int Round = 0; Round < Rounds; ++Round)
    for (size_t K = 0; K < Kinds.size(); ++K) {
      const size_t Kind = (K + Round) % Kinds.size();
      S.Blocks[Kind].push_back(BlockMicros(Kinds[Kind], Count));
    }
  return S;
}

void ReportPair(const char* Name, const std::vector<double>& Ours, const std::vector<double>& Ref, const char* Unit,
                double Scale, double Goal) {
  std::vector<double> Ratios;
  for (size_t I = 0; I < Ours.size(); ++I) Ratios.push_back(Ours[I] / Ref[I]);
  std::printf("  %s: ours median %.3f%s (quartiles %.3f-%.3f), ref median %.3f%s (%.3f-%.3f); "
              "per-round ratio quartiles %.2f-%.2f, range %.2f-%.2f over %zu rounds\n",
              Name, Median(Ours) / Scale, Unit, Quantile(Ours, 0.25) / Scale, Quantile(Ours, 0.75) / Scale,
              Median(Ref) / Scale, Unit, Quantile(Ref, 0.25) / Scale, Quantile(Ref, 0.75) / Scale,
              Quantile(Ratios, 0.25), Quantile(Ratios, 0.75), Quantile(Ratios, 0), Quantile(Ratios, 1), Ratios.size());
  bench::Report(Name, Median(Ours) / Scale, Median(Ref) / Scale, Unit, Goal);
}

// The client side, in the child process.
int RunClients(int WirePort, int EchoPort, const std::string& Mode) {
  const bool CallsOnly = !Mode.empty();
  remoting::TConnectOptions O;
  O.Port = WirePort;
  auto Connection = remoting::TConnection::Connect(O);
  TComPtr<IDispatch> Obj = Connection->CreateInstance(CLSID_Bench);
  remoting::TReferenceEchoClient Raw(EchoPort, remoting::TEchoPath::Direct);
  remoting::TReferenceEchoClient Hop(EchoPort, remoting::TEchoPath::Hop);
  const std::string Same(remoting::EmptyCallMessageSize(), 'x');

  auto Call = [&] { OleCheck(Obj->Invoke(1, DISPATCH_METHOD, {}, nullptr, nullptr)); };
  auto RawCall = [&] { Raw.Echo(Same); };
  auto HopCall = [&] { Hop.Echo(Same); };
  auto Fetch = [&] {
    Variant R;
    OleCheck(Obj->Invoke(2, DISPATCH_METHOD, {}, &R, nullptr));
    if (VarByteArrayView(R).size() != kBytes) std::abort();
  };
  auto RawFetch = [&] { Raw.Fetch(kBytes); };

  Alternate(2, 250, Call, RawCall, HopCall);  // warm-up
  // --profile-wire, --profile-raw, --profile-hop: one kind only, for perf.
  if (Mode.rfind("--profile-", 0) == 0) {
    const std::string Kind = Mode.substr(10);
    std::function<void()> Fn = Kind == "raw" ? std::function<void()>(RawCall)
                               : Kind == "hop" ? std::function<void()>(HopCall) : std::function<void()>(Call);
    std::printf("  %s: %.3fus per call\n", Kind.c_str(), BlockMicros(Fn, 20000));
    return 0;
  }
  TSeries Calls = Alternate(61, 250, Call, RawCall, HopCall);
  ReportPair("wire.call_roundtrip", Calls.Blocks[0], Calls.Blocks[1], "us", 1, 1.2);
  ReportPair("wire.call_roundtrip_hop", Calls.Blocks[0], Calls.Blocks[2], "us", 1, 1.1);
  if (CallsOnly) return 0;

  Alternate(1, 2, Fetch, RawFetch);
  TSeries Bytes = Alternate(15, 2, Fetch, RawFetch);
  ReportPair("wire.bytes_16mb", Bytes.Blocks[0], Bytes.Blocks[1], "ms", 1000, 1.25);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --calls: the round trips only; --profile-KIND: see RunClients.
  if (argc >= 4 && std::strcmp(argv[1], "--client") == 0)
    return RunClients(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? argv[4] : "");
  std::string Mode = argc > 1 && std::strncmp(argv[1], "--", 2) == 0 ? argv[1] : "";

  TComServer Server;
  Server.SetServerName("Bench");
  TAutoObjectFactory<TBench>* Factory = nullptr;
  std::promise<vcl::TThreadID> Ready;
  std::thread Apartment([&] {
    CoInitialize();
    Factory = new TAutoObjectFactory<TBench>(&Server, "Bench", CLSID_Bench, "Bench", TClassInstancing::ciMultiInstance);
    Factory->RegisterClassObject();
    Ready.set_value(vcl::GetCurrentThreadId());
    vcl::TMessage M;
    while (vcl::GetMessage(M)) vcl::DispatchMessage(M);
    Factory->RevokeClassObject();
    CoUninitialize();
  });
  const vcl::TThreadID ApartmentThread = Ready.get_future().get();

  remoting::TRemotingServer Wire(remoting::TServerOptions{});
  Wire.Start();
  remoting::TReferenceEchoServer Echo;
  Echo.Start();

  std::string WirePort = std::to_string(Wire.Port()), EchoPort = std::to_string(Echo.Port());
  char Flag[] = "--client";
  char* Args[] = {argv[0], Flag, WirePort.data(), EchoPort.data(), Mode.empty() ? nullptr : Mode.data(), nullptr};
  pid_t Child = 0;
  int Status = 1;
  if (posix_spawn(&Child, "/proc/self/exe", nullptr, nullptr, Args, environ) == 0) waitpid(Child, &Status, 0);

  Wire.Shutdown();
  vcl::PostThreadMessage(ApartmentThread, vcl::WM_QUIT);
  Apartment.join();
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0 ? 0 : 1;
}
