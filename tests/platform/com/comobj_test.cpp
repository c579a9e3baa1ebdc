/*
 * Exercises the COM server layer end to end against a per-test registry file. It covers how
 * command-line switches become a start mode, how classes are registered and unregistered in the
 * store, and how clients are activated through registered class objects. It also covers factory
 * lifetime when the server is destroyed or factories are released on other threads, the
 * last-release notification, and a factory backed by a component. SetUp builds a server with the
 * calculator type library and one multi-instance automation factory for kCalcClass. Tests that
 * register class objects revoke them before the next case, so one case's registration cannot
 * answer another's activation.
 */
#include "platform/com/comobj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>

#include "platform/com/registry.h"
#include "tests/platform/com/registry_fixture.h"
#include "tests/platform/com/test_objects.h"

namespace com {
namespace {

using testing::CalcLib;
using testing::CalcStats;
using testing::ICalc;
using testing::ICalcEx;
using testing::TCalc;
using testing::TTestApartment;

// The two class IDs differ only in their final byte. kCalcClass is what the fixture's factory
// serves, while kComponentClass is used only by the component factory test, whose hook expects the
// ProgID CalcLib.CalcComponent.
constexpr GUID kCalcClass = GUIDOf("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2F10}");
constexpr GUID kComponentClass = GUIDOf("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2F11}");

// A component served through a component factory.
class TCalcComponent : public vcl::TComponent, public TCalc {
  VCL_DECLARE_CLASS(TCalcComponent)
 public:
  // Throws once when FailNext is set, clearing the flag before throwing so only the next
  // construction fails. The component test relies on this to turn a constructor exception into
  // E_UNEXPECTED with error info.
  explicit TCalcComponent(vcl::TComponent* Owner) : vcl::TComponent(Owner) {
    if (FailNext) {
      FailNext = false;
      throw vcl::EInvalidOp("Cannot create the calculator");
    }
  }
  // Static and shared by every construction, so a test that sets it must cause exactly one
  // construction or a later, unrelated creation fails.
  static inline bool FailNext = false;
};
VCL_DEFINE_CLASS(TCalcComponent, vcl::TComponent)

class ComServerTest : public testing::TRegistryFixture {
 protected:
  // The base SetUp must run first so the registry variable already points at the temporary store
  // before the server or factory touch it. The factory is given the server pointer and appears in
  // the server's factory list from then on.
  void SetUp() override {
    TRegistryFixture::SetUp();
    FServer = std::make_unique<TComServer>();
    FServer->SetTypeLib(&CalcLib);
    FServer->SetServerFileName("/opt/calc/calc-server");
    FFactory = TComPtr<TComObjectFactory>(new TAutoObjectFactory<TCalc>(
        FServer.get(), "Calc", kCalcClass, "Calculator", TClassInstancing::ciMultiInstance));
  }
  // Drops the fixture's factory reference before destroying the server, and both before the base
  // TearDown unsets the variable and deletes the temporary store.
  void TearDown() override {
    FFactory.Reset();
    FServer.reset();
    TRegistryFixture::TearDown();
  }
  std::unique_ptr<TComServer> FServer;
  TComPtr<TComObjectFactory> FFactory;
};

// Each case gives the arguments, the start mode Initialize should settle on, and its return value.
// Register and unregister switches return false, while standalone and automation return true. The
// last case shows the switch is still found after unrelated arguments.
TEST_F(ComServerTest, SwitchesAreReadWithEitherPrefixInAnyCase) {
  struct Case {
    std::vector<std::string> Args;
    TStartMode Mode;
    bool Runs;
  };
  const Case Cases[] = {
      {{}, TStartMode::smStandalone, true},
      {{"regserver"}, TStartMode::smStandalone, true},  // no prefix: not a switch
      {{"/regserver"}, TStartMode::smRegServer, false},
      {{"-REGSERVER"}, TStartMode::smRegServer, false},
      {{"/UnRegServer"}, TStartMode::smUnregServer, false},
      {{"-unregserver"}, TStartMode::smUnregServer, false},
      {{"-Embedding"}, TStartMode::smAutomation, true},
      {{"/AUTOMATION"}, TStartMode::smAutomation, true},
      {{"--port", "1", "/embedding"}, TStartMode::smAutomation, true},
  };
  TTestApartment Main;
  for (const Case& C : Cases) {
    // Traces by the last argument, or "(none)" for the empty list.
    SCOPED_TRACE(C.Args.empty() ? "(none)" : C.Args.back());
    bool Runs = false;
    Main.Run([&] { Runs = FServer->Initialize(C.Args); });
    EXPECT_EQ(Runs, C.Runs);
    EXPECT_EQ(FServer->StartMode(), C.Mode);
    // Revoked after every case so the next Initialize does not find this case's class object still
    // registered.
    FFactory->RevokeClassObject();
  }
}

// Registering makes Initialize return false after writing several entries: the CLSID key with the
// description as its default value, LocalServer set to the server file name, ProgID and TypeLib
// subkeys, the ProgID's CLSID back-link, and the library's 1.0 key.
TEST_F(ComServerTest, RegServerWritesTheClassAndUnregServerRemovesIt) {
  TRegistryStore Store = TRegistryStore::Default();
  EXPECT_FALSE(FServer->Initialize({"/RegServer"}));
  const std::string Class = "CLSID\\" + GUIDToString(kCalcClass);
  EXPECT_EQ(FFactory->ProgID(), "CalcLib.Calc");
  EXPECT_EQ(Store.ReadString(Class, ""), "Calculator");
  EXPECT_EQ(Store.ReadString(Class + "\\LocalServer", ""), "/opt/calc/calc-server");
  EXPECT_EQ(Store.ReadString(Class + "\\ProgID", ""), "CalcLib.Calc");
  EXPECT_EQ(Store.ReadString(Class + "\\TypeLib", ""), GUIDToString(CalcLib.LIBID));
  EXPECT_EQ(Store.ReadString("CalcLib.Calc\\CLSID", ""), GUIDToString(kCalcClass));
  EXPECT_TRUE(Store.KeyExists("TypeLib\\" + GUIDToString(CalcLib.LIBID) + "\\1.0"));
  GUID Found;
  // The lowercase ProgID still resolves, so ProgID lookup ignores letter case.
  EXPECT_EQ(CLSIDFromProgID("calclib.calc", Found), S_OK);  // from the store: nothing registered live
  EXPECT_EQ(Found, kCalcClass);

  // Unregistering removes the whole class key, the ProgID key and the library key, after which the
  // ProgID lookup fails with CO_E_CLASSSTRING.
  EXPECT_FALSE(FServer->Initialize({"-UNREGSERVER"}));
  EXPECT_FALSE(Store.KeyExists(Class));
  EXPECT_FALSE(Store.KeyExists("CalcLib.Calc"));
  EXPECT_FALSE(Store.KeyExists("TypeLib\\" + GUIDToString(CalcLib.LIBID)));
  EXPECT_EQ(CLSIDFromProgID("CalcLib.Calc", Found), CO_E_CLASSSTRING);
}

// After -Embedding, CoCreateInstance goes through the registered class object and the object
// reports the apartment's thread. An unknown class gives REGDB_E_CLASSNOTREG with a description,
// and an unsupported interface on a known class gives E_NOINTERFACE.
TEST_F(ComServerTest, ClientsCreateInstancesThroughTheRegisteredClassObject) {
  TTestApartment Main;
  Main.Run([&] { EXPECT_TRUE(FServer->Initialize({"-Embedding"})); });
  GUID Class;
  ASSERT_EQ(CLSIDFromProgID("CalcLib.Calc", Class), S_OK);
  TComPtr<IDispatch> Calc;
  ASSERT_EQ(CoCreateInstance(Class, ICalc::InterfaceID, Calc), S_OK);
  EXPECT_EQ(DispCall(Calc.Get(), "ThreadID").AsInteger(), Main.ThreadID());

  TObjectRef Ref;
  TExcepInfo Info;
  EXPECT_EQ(CoCreateInstanceRef(GUIDOf("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2FFF}"), IID_IDispatch, Ref, &Info),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(Info.Description, "Class not registered");
  EXPECT_EQ(CoCreateInstanceRef(Class, GUIDOf("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2FFE}"), Ref, &Info),
            E_NOINTERFACE);
  // The client reference is released before the class object is revoked inside the apartment; from
  // then on activation fails as unregistered.
  Calc.Reset();
  Main.Run([&] { FFactory->RevokeClassObject(); });
  EXPECT_EQ(CoCreateInstance(Class, IID_IDispatch, Calc), REGDB_E_CLASSNOTREG);
}

// Factories that nobody else holds: destroying the server revokes every class
// object (each revocation may release a factory) and frees each factory once.
TEST_F(ComServerTest, DestroyingTheServerRevokesEveryClassObjectAndFreesItsFactories) {
  // A local class can reach the enclosing function's static variables but not its locals, so the
  // destruction counter is static and is reset before each run.
  static int Destroyed = 0;
  struct TCountedFactory : TAutoObjectFactory<TCalc> {
    using TAutoObjectFactory<TCalc>::TAutoObjectFactory;
    ~TCountedFactory() override { ++Destroyed; }
  };
  const GUID Classes[] = {GUIDOf("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2F21}"),
                          GUIDOf("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2F22}"),
                          GUIDOf("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2F23}")};
  Destroyed = 0;
  // The factories are created with plain new and the pointer is discarded, so the server's list
  // holds the only reference; that is what lets destroying the server free them.
  for (size_t I = 0; I < std::size(Classes); ++I)
    new TCountedFactory(FServer.get(), "Calc" + std::to_string(I), Classes[I], "Calculator",
                        TClassInstancing::ciMultiInstance);
  TTestApartment Main;
  Main.Run([&] { EXPECT_TRUE(FServer->Initialize({"-Embedding"})); });
  TComPtr<IDispatch> Calc;
  ASSERT_EQ(CoCreateInstance(Classes[2], IID_IDispatch, Calc), S_OK);
  Calc.Reset();
  // Three counted factories plus the fixture's own.
  EXPECT_EQ(FServer->Factories().size(), 4u);

  // Destroying the server inside the apartment frees each counted factory exactly once and
  // unregisters every class, including the fixture's. It also clears the server pointer of the
  // fixture's factory, which survives because FFactory still holds it.
  Main.Run([&] { FServer.reset(); });
  EXPECT_EQ(Destroyed, 3);
  for (const GUID& Class : Classes) {
    SCOPED_TRACE(GUIDToString(Class));
    EXPECT_EQ(CoCreateInstance(Class, IID_IDispatch, Calc), REGDB_E_CLASSNOTREG);
  }
  EXPECT_EQ(CoCreateInstance(kCalcClass, IID_IDispatch, Calc), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(FFactory->Server(), nullptr);
}

// Factories are released on other threads while the server's list is read:
// the list keeps its own reference, so none of them leaves it there.
TEST_F(ComServerTest, FactoriesReleasedOnOtherThreadsStayListedUntilTheServerGoes) {
  // In each round a factory is created under the same GUID and its last outside reference is
  // released on a fresh thread. Meanwhile the reader keeps walking the list, checking every entry
  // still points at this server.
  constexpr size_t kRounds = 50;
  std::atomic<bool> Stop{false};
  std::thread Reader([&] {
    while (!Stop)
      for (TComObjectFactory* F : FServer->Factories()) EXPECT_EQ(F->Server(), FServer.get());
  });
  for (size_t I = 0; I < kRounds; ++I) {
    TComPtr<TComObjectFactory> Factory(new TAutoObjectFactory<TCalc>(
        FServer.get(), "Passing", GUIDOf("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2F30}"), "Calculator",
        TClassInstancing::ciMultiInstance));
    // The reference is moved into the thread, so the Reset there is the final client release.
    // Joining keeps the rounds one at a time.
    std::thread([F = std::move(Factory)]() mutable { F.Reset(); }).join();
  }
  Stop = true;
  Reader.join();
  // Every released factory is still listed: 50 rounds plus the fixture's factory.
  EXPECT_EQ(FServer->Factories().size(), 1 + kRounds);
}

// Runs once started by automation and once standalone. OnLastRelease fires once, only when the
// object count falls back to zero, and its Shutdown argument equals whether COM started the
// server; the handler then sets it to false.
TEST_F(ComServerTest, TheLastReleaseNotifiesWithTheShutdownFlagOfTheStart) {
  for (bool ByCom : {true, false}) {
    SCOPED_TRACE(ByCom);
    TTestApartment Main;
    Main.Run([&] { FServer->Initialize(ByCom ? std::vector<std::string>{"/Automation"}
                                                   : std::vector<std::string>{}); });
    int Calls = 0;
    // Starts opposite to the expected value, so a missing notification shows up as a failure.
    bool Flag = !ByCom;
    FServer->OnLastRelease = [&](bool& Shutdown) {
      ++Calls;
      Flag = Shutdown;
      Shutdown = false;
    };
    int Base = FServer->ObjectCount();
    TComPtr<IDispatch> A, B;
    ASSERT_EQ(CoCreateInstance(kCalcClass, IID_IDispatch, A), S_OK);
    ASSERT_EQ(CoCreateInstance(kCalcClass, IID_IDispatch, B), S_OK);
    EXPECT_EQ(FServer->ObjectCount(), Base + 2);
    // While clients hold objects, close confirmation is needed only in the COM-started case; after
    // the last release it is not needed in either case.
    EXPECT_EQ(FServer->NeedsCloseConfirmation(), ByCom);
    A.Reset();
    // An empty run lets the apartment process pending work, so any notification triggered by the
    // release has happened before Calls is checked.
    Main.Run([] {});
    EXPECT_EQ(Calls, 0);
    B.Reset();
    Main.Run([] {});
    EXPECT_EQ(FServer->ObjectCount(), 0);
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Flag, ByCom);
    EXPECT_FALSE(FServer->NeedsCloseConfirmation());
    // Revoking and clearing the handler keep this round's registration and callback from reaching
    // the next round.
    Main.Run([&] { FFactory->RevokeClassObject(); });
    FServer->OnLastRelease = nullptr;
  }
}

// ClassName is the class name without its leading T. The registry hook sees the same class and
// ProgID on register and unregister, and UpdateRegistry writes or deletes the CLSID key
// accordingly.
TEST_F(ComServerTest, ComponentFactoryCreatesTheComponentInsideItsAutomationIdentity) {
  int HookCalls = 0;
  bool LastRegister = false;
  SetComponentRegistryHook(&TCalcComponent::StaticClass(), [&](bool Register, const GUID& Class, const std::string& Prog) {
    ++HookCalls;
    LastRegister = Register;
    EXPECT_EQ(Class, kComponentClass);
    EXPECT_EQ(Prog, "CalcLib.CalcComponent");
  });
  TComPtr<TComponentFactory> Factory(new TComponentFactory(FServer.get(), &TCalcComponent::StaticClass(),
                                                           kComponentClass, TClassInstancing::ciMultiInstance,
                                                           TThreadingModel::tmApartment));
  EXPECT_EQ(Factory->ClassName(), "CalcComponent");
  Factory->UpdateRegistry(true);
  EXPECT_EQ(HookCalls, 1);
  EXPECT_TRUE(LastRegister);
  EXPECT_TRUE(TRegistryStore::Default().KeyExists("CLSID\\" + GUIDToString(kComponentClass)));

  int Before = CalcStats().Alive;
  void* Raw = nullptr;
  // With no outer object, CreateInstance stores a referenced pointer in Raw. Attach takes that
  // reference over without adding another, so the Reset below brings the live count back to
  // Before.
  ASSERT_EQ(Factory->CreateInstance(nullptr, ICalcEx::InterfaceID, &Raw), S_OK);
  TComPtr<ICalcEx> Calc = TComPtr<ICalcEx>::Attach(static_cast<ICalcEx*>(Raw));
  EXPECT_EQ(Calc->Twice(4), 8);
  EXPECT_EQ(CalcStats().Alive, Before + 1);
  Calc.Reset();
  EXPECT_EQ(CalcStats().Alive, Before);

  // The next construction throws. The factory then returns E_UNEXPECTED, leaves Raw null, and sets
  // thread error info whose Source is the ProgID. ClearErrorInfo first ensures the info found
  // comes from this call.
  TCalcComponent::FailNext = true;
  ClearErrorInfo();
  EXPECT_EQ(Factory->CreateInstance(nullptr, IID_IDispatch, &Raw), E_UNEXPECTED);
  EXPECT_EQ(Raw, nullptr);
  TExcepInfo Info;
  ASSERT_TRUE(GetErrorInfo(Info));
  EXPECT_EQ(Info.Description, "Cannot create the calculator");
  EXPECT_EQ(Info.Source, "CalcLib.CalcComponent");
  // Any outer object is refused with CLASS_E_NOAGGREGATION.
  TComPtr<ICalc> Outer(new TCalc());
  EXPECT_EQ(Factory->CreateInstance(Outer.Get(), IID_IDispatch, &Raw), CLASS_E_NOAGGREGATION);

  Factory->UpdateRegistry(false);
  EXPECT_EQ(HookCalls, 2);
  EXPECT_FALSE(LastRegister);
  EXPECT_FALSE(TRegistryStore::Default().KeyExists("CLSID\\" + GUIDToString(kComponentClass)));
}

}  // namespace
}  // namespace com
