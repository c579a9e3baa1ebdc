#include "platform/com/apartment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/platform/com/test_objects.h"

namespace com {
namespace {

using testing::CalcStats;
using testing::ICalc;
using testing::TCalc;
using testing::TTestApartment;

TComPtr<IDispatch> Import(const TObjectRef& Ref, bool Adopt = true) {
  TComPtr<IDispatch> P;
  EXPECT_EQ(ImportObject(Ref, Adopt, P), S_OK);
  return P;
}

TEST(ApartmentTest, CallsFromAnyThreadRunOnTheApartmentThread) {
  TTestApartment A;
  TComPtr<IDispatch> Calc = Import(A.NewCalc());
  EXPECT_EQ(DispCall(Calc.Get(), "ThreadID").AsInteger(), A.ThreadID());
  EXPECT_EQ(DispCall(Calc.Get(), "Add", {2, 3}).AsInteger(), 5);

  std::vector<std::thread> Callers;
  std::atomic<int> Wrong{0};
  for (int T = 0; T < 4; ++T)
    Callers.emplace_back([&] {
      for (int I = 0; I < 50; ++I)
        if (DispCall(Calc.Get(), "ThreadID").AsInteger() != A.ThreadID()) ++Wrong;
    });
  for (auto& T : Callers) T.join();
  EXPECT_EQ(Wrong, 0);

  // By name, through the reference itself.
  TObjectRef Ref;
  ASSERT_TRUE(ProxyObjectRef(Calc.Get(), Ref));
  std::vector<Variant> Args{Variant(int16_t{7})};
  Variant Result;
  TExcepInfo Info;
  EXPECT_EQ(InvokeObjectByName(Ref, "small", DISPATCH_METHOD, Args, &Result, &Info), S_OK);
  EXPECT_TRUE(VarIdentical(Result, Variant(int16_t{7})));
  EXPECT_EQ(InvokeObjectByName(Ref, "Missing", DISPATCH_METHOD, Args, &Result, &Info), DISP_E_UNKNOWNNAME);
}

TEST(ApartmentTest, EveryVariantTypeCrossesUnchanged) {
  TTestApartment A;
  TComPtr<IDispatch> Calc = Import(A.NewCalc());
  Variant Matrix = VarArrayCreate({1, 2, 0, 2}, varCurrency);
  VarArrayPut(Matrix, TCurrency{12345}, {2, 1});
  const Variant Values[] = {
      Variant(), Variant::Null(), Variant(int8_t{-8}), Variant(uint8_t{200}), Variant(int16_t{-16}),
      Variant(uint16_t{60000}), Variant(int32_t{-32}), Variant(uint32_t{4000000000u}),
      Variant(int64_t{INT64_MIN}), Variant(uint64_t{UINT64_MAX}), Variant(1.5f), Variant(-2.25),
      Variant(TCurrency{-5}), Variant::FromDate(45351.75), Variant("text ü"), Variant(true),
      Variant(false), Variant::FromError(E_FAIL), VarByteArrayOf({0, 1, 255}), Matrix,
      VarArrayOf({int16_t{1}, VarArrayOf({"nested", Variant::Null()}), Variant()}),
  };
  for (const Variant& V : Values) {
    SCOPED_TRACE(VarToDebugText(V));
    Variant Back = DispCall(Calc.Get(), "Echo", {V});
    EXPECT_TRUE(VarIdentical(Back, V)) << VarToDebugText(Back);
  }
}

TEST(ApartmentTest, OutParametersAndFailuresCrossBack) {
  TTestApartment A;
  TObjectRef Ref = A.NewCalc();
  std::vector<Variant> Args{7.0, 2.0, Variant()};
  Variant Result;
  TExcepInfo Info;
  ASSERT_EQ(InvokeObject(Ref, 5, DISPATCH_METHOD, Args, &Result, &Info), S_OK);
  EXPECT_EQ(Args[2].AsDouble(), 1.0);
  Args = {1.0, 0.0, Variant()};
  EXPECT_EQ(InvokeObject(Ref, 5, DISPATCH_METHOD, Args, &Result, &Info), E_UNEXPECTED);
  EXPECT_EQ(Info.Description, "Division by zero");
  ReleaseObjectRef(Ref);
}

TEST(ApartmentTest, TheLastReleaseDestroysTheObjectOnItsOwnThread) {
  TTestApartment A;
  int Before = CalcStats().Alive;
  TObjectRef Ref = A.NewCalc();
  EXPECT_EQ(CalcStats().Alive, Before + 1);
  TObjectRef Same;
  A.Run([&] {
    // Exporting the same object again counts on the same reference.
    TComPtr<IDispatch> Obj = Import(Ref, false);
    TComPtr<IUnknown> Real;
    Variant V(Obj);
    UnmarshalVariant(V);
    Real = V.AsUnknown();
    EXPECT_FALSE(ProxyObjectRef(Real.Get(), Same));
    ASSERT_EQ(ExportObject(Real.Get(), Same), S_OK);
  });
  EXPECT_EQ(Same, Ref);
  ReleaseObjectRef(Same);
  A.Run([] {});  // let the apartment collect
  EXPECT_EQ(CalcStats().Alive, Before + 1);
  TComPtr<IDispatch> Proxy = Import(Ref);
  Proxy.Reset();
  A.Run([] {});
  EXPECT_EQ(CalcStats().Alive, Before);
  EXPECT_EQ(CalcStats().DestroyedOn, A.ThreadID());
}

TEST(ApartmentTest, ObjectReferencesInResultsAndArgumentsCrossAsProxies) {
  TTestApartment A;
  TComPtr<IDispatch> Calc = Import(A.NewCalc());
  int Before = CalcStats().Alive;
  Variant ChildV = DispCall(Calc.Get(), "Child");
  ASSERT_EQ(VarType(ChildV), varDispatch);
  TObjectRef ChildRef;
  EXPECT_TRUE(ProxyObjectRef(ChildV.AsUnknown().Get(), ChildRef));
  EXPECT_EQ(ChildRef.Apartment, A.Apartment());
  TComPtr<IDispatch> Child = ChildV.AsDispatch();
  EXPECT_EQ(DispCall(Child.Get(), "Twice", {4}).AsInteger(), 8);
  EXPECT_EQ(CalcStats().Alive, Before + 1);

  // The child goes into the apartment as itself and comes back as the same reference,
  // also inside an array.
  Variant Echoed = DispCall(Calc.Get(), "Echo", {VarArrayOf({ChildV, 1})});
  TObjectRef Back;
  EXPECT_TRUE(ProxyObjectRef(VarArrayGet(Echoed, {0}).AsUnknown().Get(), Back));
  EXPECT_EQ(Back, ChildRef);

  Echoed.Clear();
  ChildV.Clear();
  Child.Reset();
  A.Run([] {});
  EXPECT_EQ(CalcStats().Alive, Before);
  EXPECT_EQ(CalcStats().DestroyedOn, A.ThreadID());
}

// An object of the calling apartment passed to an object of another one
// reaches it as a proxy: the callee's calls on it run on the caller's thread,
// it comes back as the object itself, and it is destroyed on its own thread.
TEST(ApartmentTest, ObjectArgumentsOfTheCallingApartmentReachTheCalleeAsProxies) {
  TTestApartment A, B;
  TComPtr<IDispatch> Calc = Import(A.NewCalc());
  int Before = CalcStats().Alive;
  B.Run([&] {
    TComPtr<IDispatch> Mine(new TCalc());
    // Echo keeps the argument in its result, which the callee hands back.
    Variant Back = DispCall(Calc.Get(), "Echo", {Variant(Mine)});
    ASSERT_EQ(VarType(Back), varDispatch);
    EXPECT_EQ(Back.AsUnknown().Get(), Mine.As<IUnknown>().Get());
    TObjectRef Ref;
    EXPECT_FALSE(ProxyObjectRef(Back.AsUnknown().Get(), Ref));
    EXPECT_EQ(DispCall(Back.AsDispatch().Get(), "ThreadID").AsInteger(), B.ThreadID());

    // Inside an array, too.
    Variant InArray = DispCall(Calc.Get(), "Echo", {VarArrayOf({Variant(Mine), 1})});
    EXPECT_EQ(VarArrayGet(InArray, {0}).AsUnknown().Get(), Mine.As<IUnknown>().Get());

    // The callee calls the argument back: the call runs here, on B's thread,
    // which serves its queue while it waits for the callee.
    EXPECT_EQ(DispCall(Calc.Get(), "ThreadOf", {Variant(Mine)}).AsInteger(), B.ThreadID());
  });
  B.Run([] {});  // the callee's proxies have been released: collect on B
  EXPECT_EQ(CalcStats().Alive, Before);
  EXPECT_EQ(CalcStats().DestroyedOn, B.ThreadID());
}

TEST(ApartmentTest, AnEndedApartmentDisconnectsItsClients) {
  int Before = CalcStats().Alive;
  auto A = std::make_unique<TTestApartment>();
  TComPtr<IDispatch> Calc = Import(A->NewCalc());
  vcl::TThreadID Thread = A->ThreadID();
  A->Quit();
  A->Join();
  EXPECT_EQ(CalcStats().Alive, Before);
  EXPECT_EQ(CalcStats().DestroyedOn, Thread);
  try {
    DispCall(Calc.Get(), "Add", {1, 2});
    ADD_FAILURE();
  } catch (const EOleException& E) {
    EXPECT_EQ(E.ErrorCode(), RPC_E_DISCONNECTED);
    EXPECT_EQ(E.Message(), "The object invoked has disconnected from its clients.");
  }
  TObjectRef Ref;
  ASSERT_TRUE(ProxyObjectRef(Calc.Get(), Ref));
  EXPECT_EQ(AddObjectRef(Ref), RPC_E_DISCONNECTED);
  Calc.Reset();  // releasing a disconnected proxy is harmless
}

TEST(ApartmentTest, CallsStillQueuedWhenTheApartmentEndsAreAnsweredDisconnected) {
  TTestApartment A;
  TObjectRef Ref = A.NewCalc();
  vcl::TEvent Entered(true, false), CallerReady(true, false);
  std::thread Blocker([&] {
    A.Run([&] {
      vcl::PostQuitMessage(0);  // the loop ends right after this message
      Entered.SetEvent();
      CallerReady.WaitFor(5000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  });
  Entered.WaitFor(vcl::INFINITE);
  std::thread Caller([&] {
    CallerReady.SetEvent();
    std::vector<Variant> Args{1, 2};
    Variant Result;
    TExcepInfo Info;
    // Queued behind the quit message, or posted after the queue is gone: either way disconnected.
    EXPECT_EQ(InvokeObject(Ref, 1, DISPATCH_METHOD, Args, &Result, &Info), RPC_E_DISCONNECTED);
    EXPECT_EQ(Info.Code, RPC_E_DISCONNECTED);
  });
  Caller.join();
  Blocker.join();
  A.Join();
}

// Records where and in which order it ran, and that it died.
class TRecordingWork : public TApartmentWork {
 public:
  struct TLog {
    std::mutex Lock;
    std::vector<int> Order;
    std::vector<vcl::TThreadID> Threads;
    std::atomic<int> Died{0};
  };
  TRecordingWork(TLog& Log, int Index) : FLog(Log), FIndex(Index) {}
  ~TRecordingWork() override { ++FLog.Died; }
  void Run() noexcept override {
    std::lock_guard<std::mutex> G(FLog.Lock);
    FLog.Order.push_back(FIndex);
    FLog.Threads.push_back(vcl::GetCurrentThreadId());
  }

 private:
  TLog& FLog;
  const int FIndex;
};

TEST(ApartmentTest, WorkPostedThroughALinkRunsInOrderOnTheApartmentThread) {
  TTestApartment A;
  TApartmentLink Link = TApartmentLink::Find(A.Apartment());
  ASSERT_TRUE(Link);
  TRecordingWork::TLog Log;
  constexpr int kCount = 200;
  // From two threads: each one's works keep their order.
  std::thread Other([&] {
    for (int I = 0; I < kCount; ++I) EXPECT_TRUE(Link.Post(std::make_unique<TRecordingWork>(Log, kCount + I)));
  });
  for (int I = 0; I < kCount; ++I) EXPECT_TRUE(Link.Post(std::make_unique<TRecordingWork>(Log, I)));
  Other.join();
  A.Run([] {});  // posted after every work: they have all run
  EXPECT_EQ(Log.Died, 2 * kCount);
  std::vector<int> Mine, Theirs;
  for (int I : Log.Order) (I < kCount ? Mine : Theirs).push_back(I);
  ASSERT_EQ(Mine.size(), size_t{kCount});
  ASSERT_EQ(Theirs.size(), size_t{kCount});
  EXPECT_TRUE(std::is_sorted(Mine.begin(), Mine.end()));
  EXPECT_TRUE(std::is_sorted(Theirs.begin(), Theirs.end()));
  for (vcl::TThreadID T : Log.Threads) EXPECT_EQ(T, A.ThreadID());
}

TEST(ApartmentTest, WorkForAnEndedApartmentDiesUnrunAndQueuedWorkStillRuns) {
  auto A = std::make_unique<TTestApartment>();
  TApartmentLink Link = TApartmentLink::Find(A->Apartment());
  TRecordingWork::TLog Log;
  vcl::TEvent Entered(true, false), Posted(true, false);
  std::thread Blocker([&] {
    A->Run([&] {
      vcl::PostQuitMessage(0);  // the loop ends right after this message
      Entered.SetEvent();
      Posted.WaitFor(5000);
    });
  });
  Entered.WaitFor(vcl::INFINITE);
  // Queued behind the quit message: run when the apartment ends.
  for (int I = 0; I < 3; ++I) EXPECT_TRUE(Link.Post(std::make_unique<TRecordingWork>(Log, I)));
  Posted.SetEvent();
  Blocker.join();
  A->Join();
  EXPECT_EQ(Log.Order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Log.Died, 3);
  // After the end: refused and destroyed at once, never run.
  EXPECT_FALSE(Link.Post(std::make_unique<TRecordingWork>(Log, 3)));
  EXPECT_EQ(Log.Died, 4);
  EXPECT_EQ(Log.Order.size(), 3u);
  EXPECT_FALSE(TApartmentLink::Find(A->Apartment()));
}

TEST(ApartmentTest, StreamsCarryOneReferenceBetweenThreads) {
  TTestApartment A;
  int Before = CalcStats().Alive;
  TMarshalStream Stream;
  A.Run([&] {
    TComPtr<ICalc> Calc(new TCalc());
    EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(ICalc::InterfaceID, Calc.Get(), Stream), S_OK);
    TMarshalStream Refused;
    EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(GUIDOf("{00000000-0000-0000-0000-0000000000AA}"),
                                                    Calc.Get(), Refused),
              E_NOINTERFACE);
  });
  EXPECT_EQ(CalcStats().Alive, Before + 1);
  TComPtr<IDispatch> Obj;
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(Stream, ICalc::InterfaceID, Obj), S_OK);
  EXPECT_TRUE(Stream.IsEmpty());
  EXPECT_EQ(DispCall(Obj.Get(), "ThreadID").AsInteger(), A.ThreadID());
  Obj.Reset();
  A.Run([] {});
  EXPECT_EQ(CalcStats().Alive, Before);

  // A stream nobody reads gives its reference back.
  A.Run([&] {
    TComPtr<ICalc> Calc(new TCalc());
    CoMarshalInterThreadInterfaceInStream(ICalc::InterfaceID, Calc.Get(), Stream);
  });
  EXPECT_EQ(CalcStats().Alive, Before + 1);
  Stream.Clear();
  A.Run([] {});
  EXPECT_EQ(CalcStats().Alive, Before);
}

TEST(ApartmentTest, ApartmentsRunConcurrently) {
  TTestApartment A, B;
  EXPECT_NE(A.ThreadID(), B.ThreadID());
  // A waits inside a call until B has answered one: only possible when both run at once.
  vcl::TEvent BAnswered(true, false);
  TComPtr<IDispatch> CalcB = Import(B.NewCalc());
  std::thread First([&] { A.Run([&] { EXPECT_EQ(BAnswered.WaitFor(10000), vcl::TWaitResult::wrSignaled); }); });
  EXPECT_EQ(DispCall(CalcB.Get(), "Add", {1, 1}).AsInteger(), 2);
  BAnswered.SetEvent();
  First.join();
}

TEST(ApartmentTest, ExportNeedsAnApartment) {
  TComPtr<ICalc> Calc(new TCalc());
  TObjectRef Ref;
  EXPECT_EQ(ExportObject(Calc.Get(), Ref), CO_E_NOTINITIALIZED);
}

}  // namespace
}  // namespace com
