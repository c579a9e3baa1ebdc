// The wire against a plain gRPC echo on the same machine, in the same run:
//   wire.call_roundtrip: an empty method call through the session stream vs
//     an echo of a message of the same size;
//   wire.bytes_16mb: a 16 MB byte-array result vs 16 MB of bytes fetched
//     over a plain stream.
// Both servers live in this process and are reached over loopback TCP.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "bench/bench_report.h"
#include "platform/com/comobj.h"
#include "platform/remoting/client.h"
#include "platform/remoting/reference.h"
#include "platform/remoting/server.h"
#include "platform/vcl/messages.h"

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

// Microseconds per call: the best of Blocks blocks of Count calls.
template <class F>
double BestMicros(F&& Fn, int Blocks, int Count) {
  double Best = 1e300;
  for (int B = 0; B < Blocks; ++B) {
    auto Start = std::chrono::steady_clock::now();
    for (int I = 0; I < Count; ++I) Fn();
    double Us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - Start).count() / Count;
    Best = std::min(Best, Us);
  }
  return Best;
}

}  // namespace

int main() {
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
  {
    remoting::TConnectOptions O;
    O.Port = Wire.Port();
    auto Connection = remoting::TConnection::Connect(O);
    TComPtr<IDispatch> Obj = Connection->CreateInstance(CLSID_Bench);
    remoting::TReferenceEchoClient Raw(Echo.Port());
    const std::string Same(remoting::EmptyCallMessageSize(), 'x');

    auto Call = [&] { OleCheck(Obj->Invoke(1, DISPATCH_METHOD, {}, nullptr, nullptr)); };
    auto RawCall = [&] { Raw.Echo(Same); };
    auto Fetch = [&] {
      Variant R;
      OleCheck(Obj->Invoke(2, DISPATCH_METHOD, {}, &R, nullptr));
      if (VarByteArrayView(R).size() != kBytes) std::abort();
    };
    auto RawFetch = [&] { Raw.Fetch(kBytes); };

    // Warm both paths, then alternate blocks so that both see the same machine.
    BestMicros(Call, 1, 500);
    BestMicros(RawCall, 1, 500);
    double Ours = 1e300, Ref = 1e300;
    for (int Round = 0; Round < 5; ++Round) {
      Ours = std::min(Ours, BestMicros(Call, 1, 2000));
      Ref = std::min(Ref, BestMicros(RawCall, 1, 2000));
    }
    bench::Report("wire.call_roundtrip", Ours, Ref, "us", 1.2);

    BestMicros(Fetch, 1, 2);
    BestMicros(RawFetch, 1, 2);
    Ours = Ref = 1e300;
    for (int Round = 0; Round < 8; ++Round) {
      Ours = std::min(Ours, BestMicros(Fetch, 1, 3) / 1000.0);
      Ref = std::min(Ref, BestMicros(RawFetch, 1, 3) / 1000.0);
    }
    bench::Report("wire.bytes_16mb", Ours, Ref, "ms", 1.25);
  }
  Wire.Shutdown();
  vcl::PostThreadMessage(ApartmentThread, vcl::WM_QUIT);
  Apartment.join();
  return 0;
}
