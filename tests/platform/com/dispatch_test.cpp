/*
 * Tests IDispatch on the calculator test object: name-to-ID lookup, argument and result conversion
 * in Invoke, and the codes for bad calls. It also checks how exceptions thrown by methods become
 * an HRESULT plus error info through the SafeCallException hook, the checks made when an interface
 * description is built, and type library registration in a temporary store. Raw calls go through
 * Call so each test sees the HRESULT and the filled TExcepInfo, while DispCall and DispInvoke are
 * used for name-based calls that throw.
 */
#include <gtest/gtest.h>

#include "platform/com/comobj.h"
#include "platform/com/registry.h"
#include "tests/platform/com/registry_fixture.h"
#include "tests/platform/com/test_objects.h"

namespace com {
namespace {

using testing::CalcLib;
using testing::ICalc;
using testing::ICalcEx;
using testing::TCalc;

// Result and Info are passed by address so Invoke fills both for inspection. Args is mutable
// because out parameters are written back into it.
HRESULT Call(IDispatch* D, TDispID Id, uint16_t Flags, std::vector<Variant>& Args, Variant& Result,
             TExcepInfo& Info) {
  return D->Invoke(Id, Flags, Args, &Result, &Info);
}

// Names after the first are parameter names of the first, so "b" maps to position 1 and "A" to 0,
// both matched ignoring case. "TWICE" belongs to ICalcEx yet is found with ID 20. An unknown name
// fails with DISPID_UNKNOWN in its slot, and the type info is ICalcEx's description.
TEST(DispatchTest, NamesResolveIgnoringCaseThroughBaseInterfaces) {
  TComPtr<IDispatch> D(new TCalc());
  std::string Names[] = {"add", "b", "A"};
  TDispID Ids[3];
  EXPECT_EQ(D->GetIDsOfNames(Names, Ids), S_OK);
  EXPECT_EQ(Ids[0], 1);
  EXPECT_EQ(Ids[1], 1);  // parameter positions
  EXPECT_EQ(Ids[2], 0);
  std::string Twice[] = {"TWICE"};
  EXPECT_EQ(D->GetIDsOfNames(Twice, Ids), S_OK);
  EXPECT_EQ(Ids[0], 20);
  std::string Unknown[] = {"Subtract"};
  EXPECT_EQ(D->GetIDsOfNames(Unknown, Ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(Ids[0], DISPID_UNKNOWN);
  EXPECT_EQ(D->GetTypeInfo(), &ICalcEx::TypeInfo());
}

TEST(DispatchTest, MethodsAndPropertiesConvertArgumentsAndResults) {
  TComPtr<IDispatch> D(new TCalc());
  Variant R;
  TExcepInfo Info;
  // The string "2" and a 16-bit 3 are converted to Add's parameter types. VarIdentical also
  // compares types, so the result must be exactly a 32-bit 5.
  std::vector<Variant> Args{Variant("2"), Variant(int16_t{3})};
  ASSERT_EQ(Call(D.Get(), 1, DISPATCH_METHOD, Args, R, Info), S_OK);
  EXPECT_TRUE(VarIdentical(R, Variant(int32_t{5})));

  std::vector<Variant> Put{Variant("calc")};
  // Property 2 is written, then read back through the same dispatch ID with different flags.
  EXPECT_EQ(Call(D.Get(), 2, DISPATCH_PROPERTYPUT, Put, R, Info), S_OK);
  std::vector<Variant> None;
  EXPECT_EQ(Call(D.Get(), 2, DISPATCH_PROPERTYGET, None, R, Info), S_OK);
  EXPECT_EQ(R.AsString(), "calc");
  // A caller that asks "method or property get" reaches the property too.
  EXPECT_EQ(Call(D.Get(), 2, DISPATCH_METHOD | DISPATCH_PROPERTYGET, None, R, Info), S_OK);

  // The empty third variant is the slot for Divide's out parameter. Dividing 7 by 2 returns 3.0
  // and writes 1.0 back, since 7 = 3 × 2 + 1.
  std::vector<Variant> Div{7.0, 2.0, Variant()};
  EXPECT_EQ(Call(D.Get(), 5, DISPATCH_METHOD, Div, R, Info), S_OK);
  EXPECT_EQ(R.AsDouble(), 3.0);
  EXPECT_TRUE(VarIdentical(Div[2], Variant(1.0)));  // the out parameter came back

  // Member 9 takes and returns a 16-bit value, and the result keeps varSmallint rather than being
  // widened.
  std::vector<Variant> Small{Variant(int16_t{-7})};
  EXPECT_EQ(Call(D.Get(), 9, DISPATCH_METHOD, Small, R, Info), S_OK);
  EXPECT_EQ(VarType(R), varSmallint);

  EXPECT_EQ(DispCall(D.Get(), "Twice", {21}).AsInteger(), 42);
  EXPECT_EQ(DispInvoke(D.Get(), "Name", DISPATCH_PROPERTYGET).AsString(), "calc");
}

// The cases are an unknown ID, a method called as a property get, one argument too few, an
// unconvertible string, a Null, and 40000, which exceeds member 9's 16-bit range (max 32767). Each
// failure also puts the same code and a non-empty description into Info.
TEST(DispatchTest, CallErrorsGiveTheirDispatchCodes) {
  TComPtr<IDispatch> D(new TCalc());
  struct Case {
    TDispID Id;
    uint16_t Flags;
    std::vector<Variant> Args;
    HRESULT Code;
  };
  const Case Cases[] = {
      {99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND},
      {1, DISPATCH_PROPERTYGET, {1, 2}, DISP_E_MEMBERNOTFOUND},
      {1, DISPATCH_METHOD, {1}, DISP_E_BADPARAMCOUNT},
      {1, DISPATCH_METHOD, {"x", 2}, DISP_E_TYPEMISMATCH},
      {1, DISPATCH_METHOD, {Variant::Null(), 2}, DISP_E_TYPEMISMATCH},
      {9, DISPATCH_METHOD, {40000}, DISP_E_OVERFLOW},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Id);
    // Copied because Invoke may write into the argument list.
    std::vector<Variant> Args = C.Args;
    Variant R;
    TExcepInfo Info;
    EXPECT_EQ(Call(D.Get(), C.Id, C.Flags, Args, R, Info), C.Code);
    EXPECT_EQ(Info.Code, C.Code);
    EXPECT_FALSE(Info.Description.empty());
  }
}

// Counts the calls of its error hook and can replace the code.
class THookedCalc : public TCalc {
 public:
  // Counts each call and lets TCalc's handler build the code and error info, then returns Replace
  // instead whenever it is nonzero.
  HRESULT SafeCallException(const std::exception& E) override {
    ++HookCalls;
    HRESULT Code = TCalc::SafeCallException(E);
    return Replace ? Replace : Code;
  }
  int HookCalls = 0;
  HRESULT Replace = 0;
};

// Member 3 throws with the given text and member 4 throws with the given code; a code that is not
// negative falls back to E_UNEXPECTED. Each call runs the hook exactly once. The description and
// interface ID reach both the Info argument and the thread's error info.
TEST(SafeCallTest, ExceptionsBecomeResultAndErrorInfoOnceThroughTheHook) {
  TComPtr<THookedCalc> Obj(new THookedCalc());
  IDispatch* D = Obj.Get();
  struct Case {
    TDispID Id;
    Variant Arg;
    HRESULT Code;
    std::string Description;
  };
  const Case Cases[] = {
      {3, Variant("boom"), E_UNEXPECTED, "boom"},
      {4, Variant(int32_t(E_FAIL)), E_FAIL, "coded failure"},
      {4, Variant(int32_t{5}), E_UNEXPECTED, "coded failure"},  // not negative: the default code
      {4, Variant(int32_t(RPC_E_DISCONNECTED)), RPC_E_DISCONNECTED, "coded failure"},
  };
  int Calls = 0;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Description);
    std::vector<Variant> Args{C.Arg};
    Variant R;
    TExcepInfo Info;
    EXPECT_EQ(Call(D, C.Id, DISPATCH_METHOD, Args, R, Info), C.Code);
    EXPECT_EQ(Obj->HookCalls, ++Calls);
    EXPECT_EQ(Info.Code, C.Code);
    EXPECT_EQ(Info.Description, C.Description);
    EXPECT_EQ(Info.IID, ICalcEx::InterfaceID);
    TExcepInfo Thread;
    ASSERT_TRUE(GetErrorInfo(Thread));
    EXPECT_EQ(Thread.Description, C.Description);
  }
  std::vector<Variant> Args{Variant("help")};
  Variant R;
  TExcepInfo Info;
  // With the text "help", member 3 reports help context 42.
  Call(D, 3, DISPATCH_METHOD, Args, R, Info);
  EXPECT_EQ(Info.HelpContext, 42);

  // With Replace set, the hook's code wins. DispCall then turns the failed call into an
  // EOleException carrying that code and the thrown text.
  Obj->Replace = E_ACCESSDENIED;
  EXPECT_EQ(Call(D, 3, DISPATCH_METHOD, Args, R, Info), E_ACCESSDENIED);
  try {
    DispCall(D, "Fail", {"seen by the client"});
    ADD_FAILURE();
  } catch (const EOleException& E) {
    EXPECT_EQ(E.ErrorCode(), E_ACCESSDENIED);
    EXPECT_EQ(E.Message(), "seen by the client");
  }
}

// Build rejects two members with one dispatch ID, including a derived interface that reuses an ID
// of its base. Method itself rejects a parameter-name list shorter than the method's parameters;
// Add takes two.
TEST(TypeLibTest, DispatchIdsAreCheckedWhenADescriptionIsBuilt) {
  EXPECT_THROW((TInterfaceBuilder<ICalc>("Bad", nullptr)
                    .Method(1, "Add", &ICalc::Add, {"A", "B"})
                    .Method(1, "Echo", &ICalc::Echo, {"Value"})
                    .Build()),
               std::logic_error);
  EXPECT_THROW((TInterfaceBuilder<ICalcEx>("Bad", &ICalc::TypeInfo()).Method(1, "Twice", &ICalcEx::Twice, {"A"}).Build()),
               std::logic_error);
  EXPECT_THROW((TInterfaceBuilder<ICalc>("Bad", nullptr).Method(1, "Add", &ICalc::Add, {"A"})), std::logic_error);
  const TInterfaceInfo& Info = ICalc::TypeInfo();
  // Divide's description marks only its third parameter as out and gives its result as double.
  const TMemberInfo* Divide = Info.FindMember(5, DISPATCH_METHOD);
  ASSERT_NE(Divide, nullptr);
  EXPECT_EQ(Divide->ResultType, varDouble);
  EXPECT_TRUE(Divide->Params[2].Out);
  EXPECT_FALSE(Divide->Params[0].Out);
  EXPECT_EQ(Info.FindMember(7, DISPATCH_METHOD)->ResultType, varDispatch);
  EXPECT_EQ(Info.FindMember(9, DISPATCH_METHOD)->Params[0].Type, varSmallint);
}

using TypeLibRegistryTest = testing::TRegistryFixture;

// AddCompiledTypeLib alone does not make the library loadable. Only after RegisterTypeLib does
// loading version 1.0 succeed, while 2.0 still fails. Registration writes the library key with its
// name and path, plus an Interface key per interface. Unregistering removes both kinds of key, and
// loading fails again.
TEST_F(TypeLibRegistryTest, ALibraryLoadsOnlyWhileRegistered) {
  const TTypeLibInfo* Lib = nullptr;
  AddCompiledTypeLib(CalcLib);
  EXPECT_EQ(LoadRegTypeLib(CalcLib.LIBID, 1, 0, Lib), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(Lib, nullptr);
  RegisterTypeLib(CalcLib, "/opt/calc/libcalc.so");
  EXPECT_EQ(LoadRegTypeLib(CalcLib.LIBID, 1, 0, Lib), S_OK);
  EXPECT_EQ(Lib, &CalcLib);
  EXPECT_EQ(LoadRegTypeLib(CalcLib.LIBID, 2, 0, Lib), TYPE_E_LIBNOTREGISTERED);
  TRegistryStore Store = TRegistryStore::Default();
  const std::string LibKey = "TypeLib\\" + GUIDToString(CalcLib.LIBID) + "\\1.0";
  EXPECT_EQ(Store.ReadString(LibKey, ""), "Calculator Library");
  EXPECT_EQ(Store.ReadString(LibKey, "Path"), "/opt/calc/libcalc.so");
  EXPECT_EQ(Store.ReadString("Interface\\" + GUIDToString(ICalc::InterfaceID), ""), "ICalc");
  EXPECT_EQ(Store.ReadString("Interface\\" + GUIDToString(ICalc::InterfaceID) + "\\TypeLib", ""),
            GUIDToString(CalcLib.LIBID));
  EXPECT_EQ(FindInterfaceInfo(ICalcEx::InterfaceID), &ICalcEx::TypeInfo());

  UnRegisterTypeLib(CalcLib);
  EXPECT_FALSE(Store.KeyExists("TypeLib\\" + GUIDToString(CalcLib.LIBID)));
  EXPECT_FALSE(Store.KeyExists("Interface\\" + GUIDToString(ICalc::InterfaceID)));
  EXPECT_EQ(LoadRegTypeLib(CalcLib.LIBID, 1, 0, Lib), TYPE_E_LIBNOTREGISTERED);
}

}  // namespace
}  // namespace com
