// The session dispatcher fed with raw bytes: malformed messages get a fault
// (or are dropped when they do not even parse), never a crash.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "platform/com/comobj.h"
#include "platform/remoting/dispatch_harness.h"
#include "platform/vcl/messages.h"

namespace remoting::testing {
namespace {

using namespace com;

// One method, Echo, with DISPID 1 and a single parameter named Value.
class IEcho : public IDispatch {
  COM_INTERFACE("{1E2D3C4B-5A69-4788-9A0B-C1D2E3F40516}", IDispatch)
 public:
  static const TInterfaceInfo& TypeInfo() {
    static const TInterfaceInfo Info =
        TInterfaceBuilder<IEcho>("IEcho", nullptr).Method(1, "Echo", &IEcho::Echo, {"Value"}).Build();
    return Info;
  }
  virtual Variant Echo(const Variant& Value) = 0;
};

class TEcho : public TAutoObject<IEcho> {
 public:
  Variant Echo(const Variant& Value) override { return Value; }
};

// An apartment thread holding one exported echo object.
class TEchoApartment {
 public:
  TEchoApartment() {
    // Ready is local to the constructor and captured by reference. The constructor blocks on the
    // future until the thread has set it, so it still exists when set_value runs.
    std::promise<TObjectRef> Ready;
    auto Ref = Ready.get_future();
    FThread = std::thread([this, &Ready] {
      CoInitialize();
      // The field is atomic because the apartment thread writes it and the destructor reads it on
      // another thread. It is written before set_value, so it is set by the time the constructor
      // returns.
      FThreadID = vcl::GetCurrentThreadId();
      TObjectRef R;
      TComPtr<IEcho> Obj(new TEcho());
      // The object is exported from inside the apartment thread, and its reference is handed back
      // through the promise.
      ExportObject(Obj.Get(), R);
      Ready.set_value(R);
      vcl::TMessage M;
      while (vcl::GetMessage(M)) vcl::DispatchMessage(M);
      CoUninitialize();
    });
    FRef = Ref.get();
  }
  ~TEchoApartment() {
    vcl::PostThreadMessage(FThreadID, vcl::WM_QUIT);
    FThread.join();
  }
  TObjectRef Ref() const { return FRef; }

 private:
  std::thread FThread;
  std::atomic<vcl::TThreadID> FThreadID{0};
  TObjectRef FRef;
};

// Protobuf's encoding, by hand: the tests must not depend on the generated code.
struct TBytes {
  std::string Data;
  // Seven bits go into each byte, lowest first, and the high bit marks that more bytes follow. For
  // example, 300 becomes 0xAC then 0x02.
  TBytes& Varint(uint64_t V) {
    while (V >= 0x80) {
      Data += static_cast<char>((V & 0x7F) | 0x80);
      V >>= 7;
    }
    Data += static_cast<char>(V);
    return *this;
  }
  // A tag is the field number shifted left by 3, with wire type 0 for a varint.
  TBytes& Field(int Number, uint64_t V) { return Varint(uint64_t(Number) << 3).Varint(V); }
  // Zigzag maps signed values to unsigned ones: -1 becomes 1, 1 becomes 2, and -5 becomes 9.
  TBytes& Zigzag(int Number, int64_t V) { return Field(Number, (uint64_t(V) << 1) ^ uint64_t(V >> 63)); }
  TBytes& Bytes(int Number, const std::string& V) {
    // Wire type 2 is length-delimited: the tag is followed by the byte count and then the bytes.
    Varint((uint64_t(Number) << 3) | 2).Varint(V.size());
    Data += V;
    return *this;
  }
};

// The inner message holds the handle, the method name, the dispatch flags and the argument in
// fields 1, 3, 4 and 5. The outer message carries the call id in field 1 and the inner message in
// field 3.
std::string InvokeEcho(uint64_t CallID, uint64_t Handle, const std::string& Arg) {
  TBytes Invoke;
  Invoke.Field(1, Handle).Bytes(3, "Echo").Field(4, DISPATCH_METHOD).Bytes(5, Arg);
  return TBytes().Field(1, CallID).Bytes(3, Invoke.Data).Data;
}

// 70000 still encodes here, but it does not fit in 16 bits.
std::string Int16Variant(int64_t Value) { return TBytes().Field(1, varSmallint).Zigzag(2, Value).Data; }

class DispatchTest : public ::testing::Test {
 protected:
  // AddedRef adds a reference before AddObject takes it, so each handle added is backed by one
  // counted reference.
  void SetUp() override { Handle = Harness.AddObject(AddedRef()); }
  TObjectRef AddedRef() {
    AddObjectRef(Apartment.Ref());
    return Apartment.Ref();
  }
  std::vector<TDispatchHarness::TAnswer> Feed(const std::string& Bytes) {
    Harness.Feed(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
    return Harness.TakeAnswers();
  }

  // Apartment is declared before Harness, so the harness is destroyed first and the apartment
  // thread is stopped last.
  TEchoApartment Apartment;
  TDispatchHarness Harness;
  uint64_t Handle = 0;
};

TEST_F(DispatchTest, WellFormedInvokeIsAnswered) {
  auto A = Feed(InvokeEcho(7, Handle, Int16Variant(-5)));
  ASSERT_EQ(A.size(), 1u);
  EXPECT_EQ(A[0].CallID, 7u);
  EXPECT_FALSE(A[0].Fault) << A[0].Description;
}

TEST_F(DispatchTest, MalformedRequestsGetFaults) {
  // The int16 variant is wrapped 40 times in a variant array, each level carrying the one below it
  // in field 3.
  const std::string Deep = [] {
    std::string V = Int16Variant(1);
    for (int I = 0; I < 40; ++I) {
      std::string Array = TBytes().Bytes(1, TBytes().Zigzag(1, 0).Zigzag(2, 0).Data).Bytes(3, V).Data;
      V = TBytes().Field(1, varArray | varVariant).Bytes(8, Array).Data;
    }
    return V;
  }();
  struct TCase {
    const char* Name;
    std::string Message;
    HRESULT Code;
  } Cases[] = {
      {"unknown variant type", InvokeEcho(1, Handle, TBytes().Field(1, 0x7777).Data), E_INVALIDARG},
      {"int16 out of range", InvokeEcho(1, Handle, Int16Variant(70000)), E_INVALIDARG},
      {"string type with integer value", InvokeEcho(1, Handle, TBytes().Field(1, varOleStr).Zigzag(2, 1).Data),
       E_INVALIDARG},
      {"array bounds without elements",
       InvokeEcho(1, Handle,
                  TBytes().Field(1, varArray | varInteger)
                      .Bytes(8, TBytes().Bytes(1, TBytes().Zigzag(1, 0).Zigzag(2, 2000000000).Data).Data)
                      .Data),
       E_INVALIDARG},
      {"array data of the wrong size",
       InvokeEcho(1, Handle,
                  TBytes().Field(1, varArray | varInteger)
                      .Bytes(8, TBytes().Bytes(1, TBytes().Zigzag(1, 0).Zigzag(2, 1).Data).Bytes(2, "abc").Data)
                      .Data),
       E_INVALIDARG},
      {"array of empties",
       InvokeEcho(1, Handle, TBytes().Field(1, varArray | varEmpty).Bytes(8, "").Data), E_INVALIDARG},
      {"nesting too deep", InvokeEcho(1, Handle, Deep), E_INVALIDARG},
      {"reference to an unknown handle", InvokeEcho(1, Handle, TBytes().Field(1, varDispatch).Field(7, 999).Data),
       E_INVALIDARG},
      {"invoke on an unknown handle", InvokeEcho(1, 999, Int16Variant(1)), RPC_E_DISCONNECTED},
      {"no request", TBytes().Field(1, 1).Data, E_INVALIDARG},
      {"bad class identifier", TBytes().Field(1, 1).Bytes(2, TBytes().Bytes(1, "{not-a-guid}").Data).Data,
       CO_E_CLASSSTRING},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each malformed message gets exactly one answer, a fault with the expected code.
    auto A = Feed(C.Message);
    ASSERT_EQ(A.size(), 1u);
    EXPECT_TRUE(A[0].Fault);
    EXPECT_EQ(A[0].Code, C.Code) << A[0].Description;
  }
  // The session still works.
  auto A = Feed(InvokeEcho(2, Handle, Int16Variant(1)));
  ASSERT_EQ(A.size(), 1u);
  EXPECT_FALSE(A[0].Fault);
}

TEST_F(DispatchTest, ArbitraryBytesNeverBreakTheSession) {
  // The fixed seed makes the 3000 inputs the same on every run. Only the absence of a crash is
  // checked, plus a normal answer to a valid message at the end.
  std::mt19937 Random(12345);
  const std::string Valid = InvokeEcho(3, Handle, Int16Variant(12));
  for (int I = 0; I < 3000; ++I) {
    std::string Bytes = Valid;
    // Truncations and flipped bytes of a valid message, and plain noise.
    if (I % 3 == 0) {
      // Truncation keeps from 0 up to one byte fewer than the full message.
      Bytes.resize(Random() % Bytes.size());
    } else if (I % 3 == 1) {
      for (int K = 0; K < 3; ++K) Bytes[Random() % Bytes.size()] = static_cast<char>(Random());
    } else {
      Bytes.resize(Random() % 64);
      for (char& C : Bytes) C = static_cast<char>(Random());
    }
    Feed(Bytes);
  }
  auto A = Feed(Valid);
  ASSERT_EQ(A.size(), 1u);
  EXPECT_FALSE(A[0].Fault);
}

TEST_F(DispatchTest, ClosingReleasesEveryReference) {
  // Adding the same object again creates no new handle, only a second reference.
  Harness.AddObject(AddedRef());  // the same object again: one handle, counted twice
  EXPECT_EQ(Harness.HandleCount(), 1u);
  // Close releases both references and empties the handle table.
  Harness.Close();
  EXPECT_EQ(Harness.HandleCount(), 0u);
  // Requests after the end are answered, not crashed on.
  auto A = Feed(InvokeEcho(4, Handle, Int16Variant(1)));
  ASSERT_EQ(A.size(), 1u);
  EXPECT_EQ(A[0].Code, RPC_E_DISCONNECTED);
}

}  // namespace
}  // namespace remoting::testing
