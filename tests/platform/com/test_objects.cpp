/*
 * Builds the automation objects the runtime tests call: dispatch tables for ICalc and ICalcEx, a
 * type library naming both, a calculator class, and a thread that serves as an apartment. Each
 * table is built once, on first use, inside a function-local static; ICalcEx's table takes ICalc's
 * as its base, so asking for ICalcEx builds ICalc first. Every TCalc changes the one shared
 * TCalcStats when it is created and when it is destroyed. TTestApartment's constructor returns
 * only after its thread has stored its thread id and apartment, so Run and NewCalc can target that
 * apartment at once; Quit followed by Join ends the message loop and then the thread.
 */
#include "tests/platform/com/test_objects.h"

#include <cmath>

namespace com::testing {

const TInterfaceInfo& ICalc::TypeInfo() {
  // Name's getter and putter share dispatch id 2, so one id serves both directions of the
  // property; the other methods each take their own id from 1 to 10.
  static const TInterfaceInfo Info = TInterfaceBuilder<ICalc>("ICalc", nullptr)
                                         .Method(1, "Add", &ICalc::Add, {"A", "B"})
                                         .PropertyGet(2, "Name", &ICalc::Name)
                                         .PropertyPut(2, "Name", &ICalc::SetName)
                                         .Method(3, "Fail", &ICalc::Fail, {"Message"})
                                         .Method(4, "FailWithCode", &ICalc::FailWithCode, {"Code"})
                                         .Method(5, "Divide", &ICalc::Divide, {"A", "B", "Remainder"})
                                         .Method(6, "ThreadID", &ICalc::ThreadID)
                                         .Method(7, "Child", &ICalc::Child)
                                         .Method(8, "Echo", &ICalc::Echo, {"Value"})
                                         .Method(9, "Small", &ICalc::Small, {"Value"})
                                         .Method(10, "ThreadOf", &ICalc::ThreadOf, {"Obj"})
                                         .Build();
  return Info;
}

const TInterfaceInfo& ICalcEx::TypeInfo() {
  // ICalc's table is passed as the base, and Twice takes id 20, so its id stays clear of the
  // base's ids 1 to 10.
  static const TInterfaceInfo Info = TInterfaceBuilder<ICalcEx>("ICalcEx", &ICalc::TypeInfo())
                                         .Method(20, "Twice", &ICalcEx::Twice, {"A"})
                                         .Build();
  return Info;
}

// The lambda runs once during static initialisation; it reaches the tables through the TypeInfo
// functions, which build them on demand, so it does not depend on the order in which statics of
// other files are set up.
const TTypeLibInfo CalcLib = [] {
  TTypeLibInfo L;
  L.LIBID = GUIDOf("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2F00}");
  L.Name = "CalcLib";
  L.HelpString = "Calculator Library";
  L.Interfaces = {&ICalc::TypeInfo(), &ICalcEx::TypeInfo()};
  return L;
}();

// A function-local static gives every TCalc the same counters, created on first call.
TCalcStats& CalcStats() {
  static TCalcStats S;
  return S;
}

TCalc::TCalc() { ++CalcStats().Alive; }

TCalc::~TCalc() {
  --CalcStats().Alive;
  // Storing the thread here lets a test see which thread dropped the last reference.
  CalcStats().DestroyedOn = vcl::GetCurrentThreadId();
}

void TCalc::Fail(const std::string& Message) { throw vcl::EInvalidOp(Message, 42); }

void TCalc::FailWithCode(int32_t Code) { throw vcl::EOleSysError("coded failure", Code); }

// B == 0 throws before any division, leaving Remainder untouched.
double TCalc::Divide(double A, double B, double& Remainder) {
  if (B == 0) throw vcl::EInvalidOp("Division by zero");
  // Truncating toward zero gives a remainder with A's sign: A = 7, B = 2 gives Q = 3 and Remainder
  // = 1; A = -7, B = 2 gives Q = -3 and Remainder = -1.
  double Q = std::trunc(A / B);
  Remainder = A - Q * B;
  return Q;
}

// The new object raises Alive by one; the returned TComPtr is its only reference.
TComPtr<ICalc> TCalc::Child() { return TComPtr<ICalc>(new TCalc()); }

// The call goes by name through Obj's dispatch interface, so it runs wherever Obj's calls run, and
// the id comes back from that thread.
int32_t TCalc::ThreadOf(const Variant& Obj) { return DispCall(Obj.AsDispatch().Get(), "ThreadID").AsInteger(); }

TTestApartment::TTestApartment() {
  // Shared: the waiter may return and leave before SetEvent has finished.
  auto Ready = std::make_shared<vcl::TEvent>(true, false);
  // The lambda holds its own copy of the shared_ptr, so the event outlives the constructor's wait
  // even if SetEvent is still running when the constructor returns.
  FThread = std::thread([this, Ready] {
    CoInitialize();
    FThreadID = vcl::GetCurrentThreadId();
    FApartment = CurrentApartment();
    // Signalled only after both fields are stored, so the constructor's callers read valid values.
    Ready->SetEvent();
    vcl::TMessage M;
    while (vcl::GetMessage(M)) vcl::DispatchMessage(M);
    // Reached once GetMessage returns false, which the quit message posted by Quit brings about.
    CoUninitialize();
  });
  // Blocks the constructor until the thread has initialised its apartment.
  Ready->WaitFor(vcl::INFINITE);
}

TTestApartment::~TTestApartment() {
  // Quit must come before Join; otherwise the message loop never ends and Join waits forever.
  Quit();
  Join();
}

void TTestApartment::Run(const std::function<void()>& Proc) {
  // Proc is captured by reference; this relies on the call returning only after Proc has run, as
  // the header's comment for Run states.
  RunInApartment(FApartment, [&] {
    Proc();
    return S_OK;
  });
}

TObjectRef TTestApartment::NewCalc() {
  TObjectRef Ref;
  // Ref is filled on the apartment thread and read here after Run has returned.
  Run([&] {
    TComPtr<ICalc> Calc(new TCalc());
    ExportObject(Calc.Get(), Ref);
  });
  return Ref;
}

void TTestApartment::Quit() {
  // joinable() is false once Join has run, so calling Quit again, as the destructor does, posts
  // nothing.
  if (FThread.joinable()) vcl::PostThreadMessage(FThreadID, vcl::WM_QUIT);
}

void TTestApartment::Join() {
  if (FThread.joinable()) FThread.join();
}

}  // namespace com::testing
