// The automation runtime's hot paths against the nearest thing without it:
// a dispatch call into another apartment against a bare posted closure with
// the same wait, and copies of variants against copies of the plain values.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bench/bench_report.h"
#include "platform/com/apartment.h"
#include "platform/com/comobj.h"
#include "platform/vcl/messages.h"

namespace {

using namespace com;

class IEmpty : public IDispatch {
  COM_INTERFACE("{7A0C1D22-93B4-4F5E-A1C2-0D9E8F7A6B01}", IDispatch)
  static const TInterfaceInfo& TypeInfo() {
    static const TInterfaceInfo Info =
        TInterfaceBuilder<IEmpty>("IEmpty", nullptr).Method(1, "Nothing", &IEmpty::Nothing).Build();
    return Info;
  }
  virtual void Nothing() = 0;
};

class TEmpty : public TAutoObject<IEmpty> {
 public:
  void Nothing() override {}
};

// An apartment thread running its message loop.
struct TApartmentThread {
  TApartmentThread() {
    auto Ready = std::make_shared<vcl::TEvent>(true, false);
    Thread = std::thread([this, Ready] {
      CoInitialize();
      Id = vcl::GetCurrentThreadId();
      Apartment = CurrentApartment();
      Ready->SetEvent();
      vcl::TMessage M;
      while (vcl::GetMessage(M)) vcl::DispatchMessage(M);
      CoUninitialize();
    });
    Ready->WaitFor(vcl::INFINITE);
  }
  ~TApartmentThread() {
    vcl::PostThreadMessage(Id, vcl::WM_QUIT);
    Thread.join();
  }
  std::thread Thread;
  std::atomic<vcl::TThreadID> Id{0};
  std::atomic<uint64_t> Apartment{0};
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  TApartmentThread A;
  TObjectRef Ref;
  RunInApartment(A.Apartment, [&] {
    TComPtr<IEmpty> Obj(new TEmpty());
    return ExportObject(Obj.Get(), Ref);
  });

  constexpr int kCalls = 20000;
  double Ours = bench::NanosPerCall(
      [&] {
        Variant Result;
        TExcepInfo Info;
        InvokeObject(Ref, 1, DISPATCH_METHOD, {}, &Result, &Info);
      },
      kCalls);
  double Ref0 = bench::NanosPerCall(
      [&] {
        auto Done = std::make_shared<vcl::TEvent>(true, false);
        vcl::PostThreadProc(A.Id, [Done] { Done->SetEvent(); });
        Done->WaitFor(vcl::INFINITE);
      },
      kCalls);
  bench::Report("com.cross_apartment_call", Ours / 1000, Ref0 / 1000, "us", 2.0);
  ReleaseObjectRef(Ref);

  constexpr int kCopies = 1000000;
  const std::string Text(200, 'x');
  const Variant VText(Text);
  Ours = bench::NanosPerCall([&] { Variant Copy(VText); benchmark::DoNotOptimize(Copy); }, kCopies);
  double Plain = bench::NanosPerCall([&] { std::string Copy(Text); benchmark::DoNotOptimize(Copy); }, kCopies);
  bench::Report("com.variant_copy_string", Ours, Plain, "ns", 1.0);

  const Variant VInt(int32_t{42});
  Ours = bench::NanosPerCall([&] { Variant Copy(VInt); benchmark::DoNotOptimize(Copy); }, kCopies);
  Plain = bench::NanosPerCall([&] { int64_t Copy[2] = {3, 42}; benchmark::DoNotOptimize(Copy); }, kCopies);
  // The reference is sixteen trivially copied bytes: the floor, not a rival.
  bench::Report("com.variant_copy_integer", Ours, Plain, "ns", 5.0);

  // A 16 MB packet: built from its bytes without a copy, then passed by value.
  constexpr size_t kPacket = 16u << 20;
  constexpr int kPackets = 20;
  Ours = bench::NanosPerCall(
      [&] {
        Variant Packet = VarByteArrayOf(std::vector<uint8_t>(kPacket, 1));
        Variant Passed = Packet;
        benchmark::DoNotOptimize(VarByteArrayView(Passed).data());
      },
      kPackets);
  Plain = bench::NanosPerCall(
      [&] {
        std::vector<uint8_t> Bytes(kPacket, 1);
        std::vector<uint8_t> Passed = Bytes;
        benchmark::DoNotOptimize(Passed.data());
      },
      kPackets);
  bench::Report("com.byte_array_16mb", Ours / 1e6, Plain / 1e6, "ms", 1.0);
  return 0;
}
