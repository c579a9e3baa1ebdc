/*
 * Checks GUID parsing, formatting and random creation, HRESULT texts and OleCheck, and
 * QueryInterface over multiply inherited interfaces. The interface test uses an object
 * implementing two branches derived from IDispatch. The object counts its live instances in a
 * caller-owned integer, so the final release is observable.
 */
#include "platform/com/guid.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/com/hresult.h"
#include "platform/com/unknown.h"
#include "platform/vcl/sysutils.h"

namespace com {
namespace {

TEST(GuidTest, ParsesAndFormatsTheBracedForm) {
  // The fields follow text order: D1 is the first group, D2 and D3 the next two, and D4 the eight
  // bytes of the last two groups. Formatting writes uppercase, while parsing also accepts
  // lowercase.
  constexpr GUID Corvane = GUIDOf("{17F3513C-E9E2-11D2-B615-4854E828D2EB}");
  EXPECT_EQ(Corvane.D1, 0x17F3513Cu);
  EXPECT_EQ(Corvane.D2, 0xE9E2u);
  EXPECT_EQ(Corvane.D3, 0x11D2u);
  EXPECT_EQ(Corvane.D4[0], 0xB6u);
  EXPECT_EQ(Corvane.D4[7], 0xEBu);
  EXPECT_EQ(GUIDToString(Corvane), "{17F3513C-E9E2-11D2-B615-4854E828D2EB}");
  EXPECT_EQ(StringToGUID("{17f3513c-e9e2-11d2-b615-4854e828d2eb}"), Corvane);
}

TEST(GuidTest, RejectsMalformedText) {
  // The cases are empty text, missing braces, one digit short, one digit extra, a space in place
  // of a dash, a non-hex digit, and parentheses instead of braces.
  const char* Cases[] = {
      "",
      "17F3513C-E9E2-11D2-B615-4854E828D2EB",
      "{17F3513C-E9E2-11D2-B615-4854E828D2E}",
      "{17F3513C-E9E2-11D2-B615-4854E828D2EBB}",
      "{17F3513C E9E2-11D2-B615-4854E828D2EB}",
      "{17F3513G-E9E2-11D2-B615-4854E828D2EB}",
      "(17F3513C-E9E2-11D2-B615-4854E828D2EB)",
  };
  for (const char* Text : Cases) {
    SCOPED_TRACE(Text);
    GUID G;
    EXPECT_FALSE(TryStringToGUID(Text, G));
    // Both entry points must agree: TryStringToGUID returns false exactly where StringToGUID
    // throws.
    EXPECT_THROW(StringToGUID(Text), vcl::EConvertError);
  }
  try {
    StringToGUID("x");
  } catch (const vcl::EConvertError& E) {
    EXPECT_EQ(E.Message(), "'x' is not a valid GUID value");
  }
}

// The top four bits of D3 hold version 4 and the top two bits of D4[0] are binary 10. A thousand
// draws must all differ.
TEST(GuidTest, CreatedGuidsAreDistinctVersionFour) {
  std::unordered_set<GUID> Seen;
  for (int I = 0; I < 1000; ++I) {
    GUID G = CreateGUID();
    EXPECT_EQ(G.D3 >> 12, 4);
    EXPECT_EQ(G.D4[0] & 0xC0, 0x80);
    EXPECT_TRUE(Seen.insert(G).second);
  }
}

TEST(HResultTest, TextsOfTheStandardCodes) {
  EXPECT_EQ(HResultText(RPC_E_DISCONNECTED), "The object invoked has disconnected from its clients.");
  EXPECT_EQ(static_cast<uint32_t>(RPC_E_DISCONNECTED), 0x80010108u);
  EXPECT_EQ(static_cast<uint32_t>(E_UNEXPECTED), 0x8000FFFFu);
  // A code with no known text is shown in hex.
  EXPECT_EQ(HResultText(MakeHResult(0x80041234)), "Unknown error 0x80041234");
  EXPECT_TRUE(Failed(E_FAIL));
  EXPECT_TRUE(Succeeded(S_FALSE));
  try {
    OleCheck(TYPE_E_LIBNOTREGISTERED);
    ADD_FAILURE();
  } catch (const vcl::EOleSysError& E) {
    EXPECT_EQ(E.ErrorCode(), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(E.Message(), "Library not registered.");
  }
  // S_FALSE counts as success, so OleCheck does not throw.
  EXPECT_NO_THROW(OleCheck(S_FALSE));
}

// Interfaces for the QueryInterface tests: two derived from IDispatch.
class IFirst : public IDispatch {
  COM_INTERFACE("{6C1A6F60-0001-4000-8000-000000000001}", IDispatch)
  virtual int First() = 0;
};
class IFirstEx : public IFirst {
  COM_INTERFACE("{6C1A6F60-0001-4000-8000-000000000002}", IFirst)
};
class ISecond : public IDispatch {
  COM_INTERFACE("{6C1A6F60-0001-4000-8000-000000000003}", IDispatch)
  virtual int Second() = 0;
};
class IOther : public IUnknown {
  COM_INTERFACE("{6C1A6F60-0001-4000-8000-000000000004}", IUnknown)
};

class TBoth : public TInterfacedObject<IFirstEx, ISecond> {
 public:
  // FAlive points at a caller-owned counter that rises on construction and falls on destruction.
  explicit TBoth(int* Alive) : FAlive(Alive) { ++*FAlive; }
  ~TBoth() override { --*FAlive; }
  int First() override { return 1; }
  int Second() override { return 2; }
  const TInterfaceInfo* GetTypeInfo() override { return nullptr; }
  HRESULT GetIDsOfNames(std::span<const std::string>, TDispID*) override { return E_NOTIMPL; }
  HRESULT Invoke(TDispID, uint16_t, std::span<Variant>, Variant*, TExcepInfo*) override {
    return E_NOTIMPL;
  }

 private:
  int* FAlive;
};

TEST(UnknownTest, QueryInterfaceWalksEveryInterfaceAndItsBases) {
  int Alive = 0;
  {
    TComPtr<IFirstEx> Obj(new TBoth(&Alive));
    EXPECT_EQ(Alive, 1);
    TComPtr<IFirst> First = Obj.As<IFirst>();
    TComPtr<ISecond> Second = Obj.As<ISecond>();
    ASSERT_TRUE(First && Second);
    EXPECT_EQ(First->First(), 1);
    EXPECT_EQ(Second->Second(), 2);
    EXPECT_TRUE(Obj.As<IDispatch>());
    // Identity: IUnknown from any interface is the same pointer.
    EXPECT_EQ(First.As<IUnknown>().Get(), Second.As<IUnknown>().Get());
    EXPECT_FALSE(Obj.As<IOther>());
    // Raw starts non-null to show that a failed query clears the out pointer.
    void* Raw = reinterpret_cast<void*>(1);
    EXPECT_EQ(Obj->QueryInterface(IOther::InterfaceID, &Raw), E_NOINTERFACE);
    EXPECT_EQ(Raw, nullptr);
    TComPtr<IUnknown> Widened = Obj;  // converts to a base interface
    EXPECT_TRUE(Widened);
  }
  EXPECT_EQ(Alive, 0);
}

}  // namespace
}  // namespace com
