/*
 * Tests the Variant value type and its free functions, mostly through tables in which each row
 * pairs an input with its expected type, converted value, comparison result or error message, and
 * SCOPED_TRACE names the failing row. ErrorText turns a thrown EVariantError into its message, so
 * error rows compare plain strings. TProbe sets a caller-owned flag when it is destroyed, which
 * lets a test follow reference counts until the last release. The later tests cover arrays: bound
 * lists, storage order, resizing, byte arrays that take over a vector's buffer, and copies that
 * share storage until one of them is written.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/com/comconst.h"

namespace com {
namespace {

// A counted object whose lifetime the tests can watch.
class TProbe : public TInterfacedObject<IDispatch> {
 public:
  // The flag must outlive the probe, because the destructor writes through the pointer.
  explicit TProbe(bool* Destroyed) : FDestroyed(Destroyed) {}
  ~TProbe() override { *FDestroyed = true; }
  // The dispatch methods do nothing useful; the probe exists only so that a counted IDispatch can
  // be stored in a variant.
  const TInterfaceInfo* GetTypeInfo() override { return nullptr; }
  HRESULT GetIDsOfNames(std::span<const std::string>, TDispID*) override { return E_NOTIMPL; }
  HRESULT Invoke(TDispID, uint16_t, std::span<Variant>, Variant*, TExcepInfo*) override {
    return E_NOTIMPL;
  }

 private:
  bool* FDestroyed;
};

// Only IUnknown: cannot become a dispatch reference.
class TPlain : public TInterfacedObject<IUnknown> {};

// Returns "no error" when Fn finishes normally; exceptions of other types pass through and fail
// the test.
std::string ErrorText(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const EVariantError& E) {
    return E.Message();
  }
  return "no error";
}

TEST(VariantTest, ConstructorsPickTheTypeOfSizeAndSign) {
  struct Case {
    Variant Value;
    TVarType Type;
  };
  // Integer literals are braced with an exact-width type because the constructor picks the variant
  // type from the C++ argument type alone.
  const Case Cases[] = {
      {Variant(), varEmpty},
      {Variant::Null(), varNull},
      {Variant(int8_t{-1}), varShortInt},
      {Variant(uint8_t{1}), varByte},
      {Variant(int16_t{-2}), varSmallint},
      {Variant(uint16_t{2}), varWord},
      {Variant(int32_t{-3}), varInteger},
      {Variant(uint32_t{3}), varLongWord},
      {Variant(int64_t{-4}), varInt64},
      {Variant(uint64_t{4}), varUInt64},
      {Variant(1.5f), varSingle},
      {Variant(1.5), varDouble},
      {Variant(TCurrency{15000}), varCurrency},
      {Variant::FromDate(45000.5), varDate},
      {Variant("text"), varOleStr},
      {Variant(std::string("text")), varOleStr},
      {Variant(true), varBoolean},
      {Variant::FromError(E_FAIL), varError},
      {Variant(TComPtr<IDispatch>()), varDispatch},
      {Variant::FromUnknown(nullptr), varUnknown},
      {VarArrayOf({1, "a"}), varArray | varVariant},
      {VarByteArrayOf({1, 2, 3}), varArray | varByte},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(VarToDebugText(C.Value));
    EXPECT_EQ(VarType(C.Value), C.Type);
  }
  // Pins the variant's size to 16 bytes.
  EXPECT_EQ(sizeof(Variant), 16u);
}

TEST(VariantTest, BooleanIsSixteenBitMinusOne) {
  // True is stored as a 16-bit -1, so it widens to -1 rather than 1.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant(false).AsSmallint(), 0);
  EXPECT_EQ(Variant(true).AsString(), "True");
  EXPECT_EQ(Variant(false).AsString(), "False");
  EXPECT_TRUE(Variant(int16_t{7}).AsBoolean());
  // Text is trimmed and its case ignored; numeric text counts as true when nonzero, as "-1" and
  // "0" show, and other words such as "yes" throw.
  EXPECT_TRUE(Variant(" TRUE ").AsBoolean());
  EXPECT_FALSE(Variant("false").AsBoolean());
  EXPECT_TRUE(Variant("-1").AsBoolean());
  EXPECT_FALSE(Variant("0").AsBoolean());
  EXPECT_THROW(Variant("yes").AsBoolean(), EVariantError);
}

TEST(VariantTest, ConversionsFollowTheAutomationRules) {
  struct Case {
    Variant From;
    TVarType To;
    Variant Expected;
  };
  // The float rows round half to even: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Currency holds
  // the value times 10000, so TCurrency{25000} is 2.5 and also rounds to 2. Dates count days from
  // 1899-12-30: 45351.75 is 2024-02-29 at 18:00. For -1.25 the whole part picks the day and the
  // fraction's size the time, giving 1899-12-29 06:00.
  const Case Cases[] = {
      {Variant(), varInteger, Variant(int32_t{0})},
      {Variant(), varOleStr, Variant("")},
      {Variant(), varBoolean, Variant(false)},
      {Variant(int16_t{-5}), varInt64, Variant(int64_t{-5})},
      {Variant(int32_t{255}), varByte, Variant(uint8_t{255})},
      {Variant(2.5), varInteger, Variant(int32_t{2})},   // half to even
      {Variant(3.5), varInteger, Variant(int32_t{4})},
      {Variant(-2.5), varSmallint, Variant(int16_t{-2})},
      {Variant(" 42 "), varInteger, Variant(int32_t{42})},
      {Variant("$FF"), varInteger, Variant(int32_t{255})},
      {Variant("1.5"), varInteger, Variant(int32_t{2})},
      {Variant("1.25"), varDouble, Variant(1.25)},
      {Variant(int32_t{12}), varOleStr, Variant("12")},
      {Variant(uint64_t{18446744073709551615ull}), varOleStr, Variant("18446744073709551615")},
      {Variant("18446744073709551615"), varUInt64, Variant(uint64_t{18446744073709551615ull})},
      {Variant("-9223372036854775808"), varInt64, Variant(int64_t{INT64_MIN})},
      {Variant(0.1), varOleStr, Variant("0.1")},
      {Variant(1.0 / 3), varOleStr, Variant("0.333333333333333")},
      {Variant(0.1f), varOleStr, Variant("0.1")},
      {Variant(1.2345), varCurrency, Variant(TCurrency{12345})},
      {Variant(TCurrency{25000}), varInteger, Variant(int32_t{2})},
      {Variant(TCurrency{35000}), varInteger, Variant(int32_t{4})},
      {Variant(TCurrency{-12345}), varOleStr, Variant("-1.2345")},
      {Variant(TCurrency{10000}), varOleStr, Variant("1")},
      {Variant(TCurrency{5000}), varDouble, Variant(0.5)},
      {Variant("2.5"), varCurrency, Variant(TCurrency{25000})},
      {Variant(true), varCurrency, Variant(TCurrency{-10000})},
      {Variant(int32_t{7}), varDate, Variant::FromDate(7)},
      {Variant::FromDate(36526.5), varDouble, Variant(36526.5)},
      {Variant::FromDate(45351.0), varOleStr, Variant("2024-02-29")},
      {Variant::FromDate(45351.75), varOleStr, Variant("2024-02-29 18:00:00")},
      {Variant::FromDate(0.5), varOleStr, Variant("12:00:00")},
      {Variant::FromDate(0), varOleStr, Variant("1899-12-30")},
      {Variant::FromDate(-1.25), varOleStr, Variant("1899-12-29 06:00:00")},
      {Variant("2024-02-29 18:00"), varDate, Variant::FromDate(45351.75)},
      {Variant("1899-12-29T06:00:00"), varDate, Variant::FromDate(-1.25)},
      {Variant("06:00"), varDate, Variant::FromDate(0.25)},
      {Variant::FromError(E_FAIL), varLongWord, Variant(uint32_t{0x80004005u})},
      {Variant(int32_t{-2147467259}), varError, Variant::FromError(E_FAIL)},
      {Variant(int16_t{3}), varVariant, Variant(int16_t{3})},
      {Variant(int16_t{3}), varNull, Variant::Null()},
      {Variant("x"), varEmpty, Variant()},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(VarToDebugText(C.From) + " -> " + VarTypeAsText(C.To));
    // Result is checked with VarIdentical, so its type must match as well as its value; the row
    // for int16 to varInt64, for example, requires an Int64.
    Variant Result = VarAsType(C.From, C.To);
    EXPECT_TRUE(VarIdentical(Result, C.Expected)) << VarToDebugText(Result);
  }
}

TEST(VariantTest, ImpossibleConversionsRaiseTheVariantError) {
  struct Case {
    Variant From;
    TVarType To;
    std::string Message;
  };
  // Two kinds of message: "Could not convert" when the value has no reading in the target type,
  // and overflow when it has a reading but it falls out of range. For example, NaN to Integer
  // counts as overflow, while the text "1e999" to Double counts as a failed conversion.
  const std::string Overflow = "Overflow while converting variant of type ";
  const Case Cases[] = {
      {Variant::Null(), varInteger, "Could not convert variant of type (Null) into type (Integer)"},
      {Variant::Null(), varOleStr, "Could not convert variant of type (Null) into type (OleStr)"},
      {Variant("abc"), varInteger, "Could not convert variant of type (OleStr) into type (Integer)"},
      {Variant("1e999"), varDouble, "Could not convert variant of type (OleStr) into type (Double)"},
      {Variant("2023-02-29"), varDate, "Could not convert variant of type (OleStr) into type (Date)"},
      {Variant(int32_t{70000}), varSmallint, Overflow + "(Integer) into type (Smallint)"},
      {Variant(int32_t{-1}), varByte, Overflow + "(Integer) into type (Byte)"},
      {Variant(true), varWord, Overflow + "(Boolean) into type (Word)"},
      {Variant(uint64_t{UINT64_MAX}), varInt64, Overflow + "(UInt64) into type (Int64)"},
      {Variant(9.3e18), varInt64, Overflow + "(Double) into type (Int64)"},
      {Variant(std::nan("")), varInteger, Overflow + "(Double) into type (Integer)"},
      {Variant(1e39), varSingle, Overflow + "(Double) into type (Single)"},
      {Variant(1e15), varCurrency, Overflow + "(Double) into type (Currency)"},
      {Variant(1e7), varDate, Overflow + "(Double) into type (Date)"},
      {VarArrayOf({1}), varInteger,
       "Could not convert variant of type (Array Variant) into type (Integer)"},
      {Variant(int32_t{1}), varArray | varInteger,
       "Could not convert variant of type (Integer) into type (Array Integer)"},
      {Variant::FromError(E_FAIL), varDouble, "Could not convert variant of type (Error) into type (Double)"},
      {Variant(TComPtr<IDispatch>()), varOleStr,
       "Could not convert variant of type (Dispatch) into type (OleStr)"},
      {Variant(1), 0x00FF, "Invalid variant type"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(VarToDebugText(C.From) + " -> " + VarTypeAsText(C.To));
    // The lambda discards the result, so each row checks only the error text.
    EXPECT_EQ(ErrorText([&] { VarAsType(C.From, C.To); }), C.Message);
  }
}

TEST(VariantTest, TextOfNullIsEmptyOnlyThroughVarToStr) {
  // Only VarToStr and VarToStrDef map Null to text; AsString on Null throws.
  EXPECT_EQ(VarToStr(Variant::Null()), "");
  EXPECT_EQ(VarToStrDef(Variant::Null(), "n/a"), "n/a");
  EXPECT_EQ(VarToStr(Variant(int16_t{9})), "9");
  EXPECT_THROW(Variant::Null().AsString(), EVariantError);
}

TEST(VariantTest, ComparisonByValueAndIdentityByType) {
  using enum TVariantRelationship;
  struct Case {
    Variant A, B;
    TVariantRelationship Relation;
  };
  // Numbers compare by value across types, and numeric text compares as a number ("9" is less than
  // 10). Text that is not numeric compares as text, case-sensitively. Empty equals both 0 and "".
  // Null equals only Null and is otherwise vrNotEqual rather than ordered, as NaN is. An Error
  // value never equals an integer with the same bits.
  const Case Cases[] = {
      {Variant(int16_t{5}), Variant(int32_t{5}), vrEqual},
      {Variant(uint64_t{UINT64_MAX}), Variant(int64_t{-1}), vrGreaterThan},
      {Variant(int32_t{1}), Variant(2.5), vrLessThan},
      {Variant(TCurrency{25000}), Variant(2.5), vrEqual},
      {Variant(TCurrency{25000}), Variant(int32_t{2}), vrGreaterThan},
      {Variant(true), Variant(int32_t{-1}), vrEqual},
      {Variant("10"), Variant(int32_t{10}), vrEqual},
      {Variant("9"), Variant(int32_t{10}), vrLessThan},
      {Variant("abc"), Variant(int32_t{1}), vrGreaterThan},  // text order "abc" > "1"
      {Variant("abc"), Variant("abd"), vrLessThan},
      {Variant("abc"), Variant("ABC"), vrGreaterThan},
      {Variant(), Variant(int32_t{0}), vrEqual},
      {Variant(), Variant(""), vrEqual},
      {Variant::Null(), Variant::Null(), vrEqual},
      {Variant::Null(), Variant(int32_t{0}), vrNotEqual},
      {Variant::Null(), Variant(), vrNotEqual},
      {Variant(std::nan("")), Variant(1.0), vrNotEqual},
      {Variant::FromError(E_FAIL), Variant::FromError(E_FAIL), vrEqual},
      {Variant::FromError(E_FAIL), Variant(int32_t{-2147467259}), vrNotEqual},
      {VarArrayOf({1, "a"}), VarArrayOf({1, "a"}), vrEqual},
      {VarArrayOf({1, "a"}), VarArrayOf({1, "b"}), vrNotEqual},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(VarToDebugText(C.A) + " vs " + VarToDebugText(C.B));
    EXPECT_EQ(VarCompareValue(C.A, C.B), C.Relation);
    // operator== must agree with VarCompareValue, being true exactly for vrEqual.
    EXPECT_EQ(C.A == C.B, C.Relation == vrEqual);
  }
  // VarIdentical is stricter than ==: type, the sign of zero and array bounds all count, while NaN
  // is identical to NaN.
  EXPECT_FALSE(VarIdentical(Variant(int16_t{5}), Variant(int32_t{5})));
  EXPECT_FALSE(VarIdentical(Variant(0.0), Variant(-0.0)));
  EXPECT_TRUE(VarIdentical(Variant(std::nan("")), Variant(std::nan(""))));
  EXPECT_FALSE(VarIdentical(VarArrayCreate({0, 1}, varInteger), VarArrayCreate({1, 2}, varInteger)));
}

TEST(VariantTest, CopiesShareStringsAndArraysButKeepValueSemantics) {
  Variant S(std::string(1000, 'x'));
  Variant T = S;
  EXPECT_EQ(&S.StringRef(), &T.StringRef());  // shared, not copied
  S = Variant("other");
  EXPECT_EQ(T.StringRef(), std::string(1000, 'x'));

  Variant A = VarArrayCreate({0, 2}, varInteger);
  // The value comes first and the index list second: this stores 1 at index 0.
  VarArrayPut(A, 1, {0});
  Variant B = A;
  // A plain copy shares the element storage until one side is written.
  EXPECT_EQ(VarArrayData(A), VarArrayData(B));
  // Writing through B gives B its own storage, so A keeps 1 and the data pointers differ
  // afterwards.
  VarArrayPut(B, 2, {0});
  EXPECT_EQ(VarArrayGet(A, {0}).AsInteger(), 1);
  EXPECT_EQ(VarArrayGet(B, {0}).AsInteger(), 2);
  EXPECT_NE(VarArrayData(A), VarArrayData(B));

  Variant M = std::move(A);
  // A moved-from variant is Empty, and the value now lives only in M.
  EXPECT_TRUE(VarIsEmpty(A));  // NOLINT(bugprone-use-after-move): moved-from is Empty
  EXPECT_EQ(VarArrayGet(M, {0}).AsInteger(), 1);
}

TEST(VariantTest, MultiDimensionalArraysKeepBoundsAndElementType) {
  // The bounds list holds low and high pairs per dimension: 1..3 and -2..0, which is 3 × 3 = 9
  // elements.
  Variant A = VarArrayCreate({1, 3, -2, 0}, varSmallint);
  EXPECT_TRUE(VarIsArray(A));
  EXPECT_EQ(VarType(A), varArray | varSmallint);
  EXPECT_EQ(VarArrayDimCount(A), 2);
  EXPECT_EQ(VarArrayLowBound(A, 1), 1);
  EXPECT_EQ(VarArrayHighBound(A, 1), 3);
  EXPECT_EQ(VarArrayLowBound(A, 2), -2);
  EXPECT_EQ(VarArrayHighBound(A, 2), 0);
  EXPECT_EQ(VarArrayElementCount(A), 9);
  // New elements start as zero of the element type.
  EXPECT_EQ(VarArrayGet(A, {2, -1}).AsSmallint(), 0);

  for (int32_t I = 1; I <= 3; ++I)
    for (int32_t J = -2; J <= 0; ++J) VarArrayPut(A, Variant(std::to_string(I * 10 + J)), {I, J});
  Variant E = VarArrayGet(A, {3, -2});
  EXPECT_EQ(VarType(E), varSmallint);  // converted on the way in
  EXPECT_EQ(E.AsSmallint(), 28);
  // The first index varies fastest in storage order.
  EXPECT_EQ(VarArrayGetFlat(A, 1).AsSmallint(), 18);
  EXPECT_EQ(VarArrayGetFlat(A, 3).AsSmallint(), 9);

  const std::string Bounds = "Variant or safe array index out of bounds";
  // Each of these raises the same bounds error: an index below the low bound, an index above the
  // high bound, the wrong number of indices, and a dimension number past the last one.
  EXPECT_EQ(ErrorText([&] { VarArrayGet(A, {0, -1}); }), Bounds);
  EXPECT_EQ(ErrorText([&] { VarArrayGet(A, {1, 1}); }), Bounds);
  EXPECT_EQ(ErrorText([&] { VarArrayGet(A, {1}); }), Bounds);
  EXPECT_EQ(ErrorText([&] { VarArrayLowBound(A, 3); }), Bounds);
  EXPECT_EQ(ErrorText([&] { VarArrayPut(A, "x", {1, 0}); }),
            "Could not convert variant of type (OleStr) into type (Smallint)");
  // 40000 exceeds Smallint's maximum of 32767, so the write is an overflow, not a failed
  // conversion.
  EXPECT_EQ(ErrorText([&] { VarArrayPut(A, 40000, {1, 0}); }),
            "Overflow while converting variant of type (Integer) into type (Smallint)");
  EXPECT_EQ(ErrorText([] { VarArrayGet(Variant(1), {0}); }), "Variant is not an array");
  // A non-array reports zero dimensions instead of throwing.
  EXPECT_EQ(VarArrayDimCount(Variant(1)), 0);
}

TEST(VariantTest, ArraysOfEveryElementTypeStartZeroAndStoreTheirType) {
  const TVarType Types[] = {varShortInt, varByte, varSmallint, varWord, varInteger, varLongWord,
                            varInt64, varUInt64, varSingle, varDouble, varCurrency, varDate,
                            varOleStr, varBoolean, varError, varDispatch, varUnknown, varVariant};
  for (TVarType T : Types) {
    SCOPED_TRACE(VarTypeAsText(T));
    Variant A = VarArrayCreate({0, 1}, T);
    Variant First = VarArrayGet(A, {0});
    // Elements start as zero of their type, except Variant elements, which start Empty.
    EXPECT_EQ(VarType(First), T == varVariant ? varEmpty : T);
    if (T != varDispatch && T != varUnknown && T != varVariant && T != varError) {
      VarArrayPut(A, Variant(int32_t{1}), {1});
      // A Boolean element stores 1 as True (-1), which is not equal to 1, so either result is
      // accepted.
      EXPECT_TRUE(VarArrayGet(A, {1}) == Variant(int32_t{1}) ||
                  VarArrayGet(A, {1}) == Variant(true));
    }
  }
  // Currency is 8 bytes and Boolean 2 bytes, matching its 16-bit form; OleStr reports 0.
  EXPECT_EQ(VarTypeElementSize(varCurrency), 8u);
  EXPECT_EQ(VarTypeElementSize(varBoolean), 2u);
  EXPECT_EQ(VarTypeElementSize(varOleStr), 0u);
  // varNull is not an element type; {0, -2} has a negative count; {0} lacks a high bound. The
  // single empty dimension {0, -1} is accepted with zero elements.
  EXPECT_EQ(ErrorText([] { VarArrayCreate({0, 1}, varNull); }), "Error creating variant or safe array");
  EXPECT_EQ(ErrorText([] { VarArrayCreate({0, -2}, varInteger); }), "Error creating variant or safe array");
  EXPECT_EQ(ErrorText([] { VarArrayCreate({0}, varInteger); }), "Error creating variant or safe array");
  EXPECT_EQ(VarArrayElementCount(VarArrayCreate({0, -1}, varInteger)), 0);
}

TEST(VariantTest, BoundsWhoseCountDoesNotFitAreRejected) {
  struct TCase {
    const char* Name;
    std::vector<int32_t> Bounds;
  };
  const TCase Cases[] = {
      // 2^31 * 2^32 elements: the running count wraps to INT64_MIN.
      {"product wraps to the smallest int64", {0, INT32_MAX, INT32_MIN, INT32_MAX}},
      // An empty dimension keeps the product 0, but the other one's count
      // (2^32) does not fit its int32_t.
      {"dimension of 2^32 beside an empty one", {0, -1, INT32_MIN, INT32_MAX}},
      {"dimension of 2^31 beside an empty one", {0, INT32_MAX, 0, -1}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each row has to fail, even when the total element count is zero.
    EXPECT_EQ(ErrorText([&] { VarArrayCreate(C.Bounds, varByte); }), comconst::SVarArrayTooLarge);
  }
  // The widest dimension that fits, beside an empty one, keeps exact bounds.
  Variant Wide = VarArrayCreate({1, INT32_MAX, 0, -1}, varByte);
  EXPECT_EQ(VarArrayElementCount(Wide), 0);
  EXPECT_EQ(VarArrayHighBound(Wide, 1), INT32_MAX);
  // Growing the empty dimension to two would make 2^32 - 2 elements.
  EXPECT_EQ(ErrorText([&] { VarArrayRedim(Wide, 1); }), comconst::SVarArrayTooLarge);
  EXPECT_EQ(VarArrayElementCount(Wide), 0);
}

TEST(VariantTest, NestedArraysAndElementwiseConversion) {
  Variant Inner = VarArrayOf({int16_t{1}, "two"});
  Variant Outer = VarArrayOf({Inner, Variant::Null(), 3.5});
  Variant Back = VarArrayGet(Outer, {0});
  // A stored array comes back identical, and its own elements keep their types.
  EXPECT_TRUE(VarIdentical(Back, Inner));
  EXPECT_EQ(VarType(VarArrayGet(Back, {0})), varSmallint);

  // Converting to an array type converts each element: 2.5 becomes "2.5" and true becomes "True".
  Variant Texts = VarAsType(VarArrayOf({1, 2.5, true}), varArray | varOleStr);
  EXPECT_EQ(VarType(Texts), varArray | varOleStr);
  EXPECT_EQ(VarArrayGet(Texts, {1}).StringRef(), "2.5");
  EXPECT_EQ(VarArrayGet(Texts, {2}).StringRef(), "True");
  // A single element that cannot convert, here Null, makes the whole conversion throw.
  EXPECT_THROW(VarAsType(VarArrayOf({Variant::Null()}), varArray | varInteger), EVariantError);
}

TEST(VariantTest, RedimKeepsTheElementsThatStay) {
  Variant A = VarArrayOf({1, 2, 3});
  // Growing 0..2 to 0..4 keeps the three elements and adds Empty ones.
  VarArrayRedim(A, 4);
  EXPECT_EQ(VarArrayHighBound(A, 1), 4);
  EXPECT_EQ(VarArrayGet(A, {2}).AsInteger(), 3);
  EXPECT_TRUE(VarIsEmpty(VarArrayGet(A, {4})));
  // Shrinking to 0..0 keeps only the first element.
  VarArrayRedim(A, 0);
  EXPECT_EQ(VarArrayElementCount(A), 1);
  EXPECT_EQ(VarArrayGet(A, {0}).AsInteger(), 1);

  Variant M = VarArrayCreate({0, 1, 0, -1}, varInteger);
  // The last dimension grows from 0..-1 to 0..1, giving 2 × 2 = 4 elements.
  VarArrayRedim(M, 1);
  EXPECT_EQ(VarArrayElementCount(M), 4);
  VarArrayPut(M, 7, {1, 1});
  // With the first index fastest, (1,1) is at flat position 1 + 1 × 2 = 3.
  EXPECT_EQ(VarArrayGetFlat(M, 3).AsInteger(), 7);
}

TEST(VariantTest, ByteArraysAreContiguousAndMovedWithoutCopy) {
  std::vector<uint8_t> Bytes(20 * 1024 * 1024);
  for (size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = static_cast<uint8_t>(I * 7);
  const uint8_t* Storage = Bytes.data();
  // The vector's buffer is taken over, so View.data() equals the old data pointer; a copy of 20
  // MiB would fail that check.
  Variant Packet = VarByteArrayOf(std::move(Bytes));
  EXPECT_TRUE(VarIsByteArray(Packet));
  EXPECT_EQ(VarArrayLowBound(Packet, 1), 0);
  EXPECT_EQ(VarArrayHighBound(Packet, 1), 20 * 1024 * 1024 - 1);
  std::span<const uint8_t> View = VarByteArrayView(Packet);
  EXPECT_EQ(View.data(), Storage);
  EXPECT_EQ(View[12345], static_cast<uint8_t>(12345 * 7));
  // Element 100 holds 100 × 7 = 700 cut to 8 bits, that is 188.
  EXPECT_EQ(VarArrayGet(Packet, {100}).AsByte(), static_cast<uint8_t>(700));

  Variant Copy = Packet;
  // Locking a shared copy for writing gives it a separate buffer, so Packet still reads 0 at index
  // 0.
  auto* Writable = static_cast<uint8_t*>(VarArrayLock(Copy));
  EXPECT_NE(Writable, Storage);  // written copies are unshared
  Writable[0] = 0xAB;
  EXPECT_EQ(VarByteArrayView(Packet)[0], 0);
  EXPECT_EQ(VarByteArrayView(Copy)[0], 0xAB);

  Variant Small = VarByteArrayOf("abc", 3);
  EXPECT_EQ(std::memcmp(VarArrayData(Small), "abc", 3), 0);
  // View and lock need a byte array; an array of variants throws.
  EXPECT_THROW(VarByteArrayView(VarArrayOf({1})), EVariantError);
  Variant Variants = VarArrayOf({1});
  EXPECT_THROW(VarArrayLock(Variants), EVariantError);
}

TEST(VariantTest, InterfaceReferencesAreCountedAndQueried) {
  bool Destroyed = false;
  {
    TComPtr<TProbe> Probe(new TProbe(&Destroyed));
    Variant D(Probe);
    EXPECT_EQ(VarType(D), varDispatch);
    // Two references: the TComPtr and the variant.
    EXPECT_EQ(Probe->RefCount(), 2u);
    {
      Variant Copy = D;
      Variant InArray = VarArrayOf({D});
      // The copy and the array element each add one reference; both are released at the end of the
      // inner block.
      EXPECT_EQ(Probe->RefCount(), 4u);
    }
    EXPECT_EQ(Probe->RefCount(), 2u);
    Variant U = Variant::FromUnknown(Probe->GetUnknown());
    EXPECT_EQ(VarType(U), varUnknown);
    // AsDispatch on an Unknown variant queries for IDispatch and finds the same object, which is
    // why U == D holds.
    EXPECT_EQ(U.AsDispatch().Get(), static_cast<IDispatch*>(Probe.Get()));
    EXPECT_TRUE(U == D);
    EXPECT_TRUE(VarIdentical(VarAsType(U, varDispatch), D));
    EXPECT_TRUE(VarIsEmpty(Variant()) && !Variant().AsDispatch());
  }
  // Destruction once the scope ends shows every variant released its reference.
  EXPECT_TRUE(Destroyed);

  TComPtr<TPlain> Plain(new TPlain());
  Variant U = Variant::FromUnknown(Plain.Get());
  // TPlain has only IUnknown, so the query fails with a conversion error.
  EXPECT_EQ(ErrorText([&] { U.AsDispatch(); }),
            "Could not convert variant of type (Unknown) into type (Dispatch)");
}

TEST(VariantTest, TypeNamesAndDebugText) {
  EXPECT_EQ(VarTypeAsText(varSmallint), "Smallint");
  EXPECT_EQ(VarTypeAsText(varArray | varByte), "Array Byte");
  EXPECT_EQ(VarToDebugText(Variant(int16_t{5})), "Smallint(5)");
  // Debug text shows the type, the bounds for arrays and each element with its own type.
  EXPECT_EQ(VarToDebugText(VarArrayOf({1, "a"})), "Array Variant[0..1](Integer(1), OleStr(\"a\"))");
  EXPECT_EQ(VarToDebugText(Variant::FromError(E_FAIL)), "Error(0x80004005)");
  EXPECT_TRUE(VarIsNumeric(Variant(TCurrency{1})));
  EXPECT_TRUE(VarIsOrdinal(Variant(uint8_t{1})));
  // Boolean is not ordinal, although Byte is; Date counts as a float, and Null counts as clear.
  EXPECT_FALSE(VarIsOrdinal(Variant(true)));
  EXPECT_TRUE(VarIsFloat(Variant::FromDate(1)));
  EXPECT_TRUE(VarIsClear(Variant::Null()));
}

}  // namespace
}  // namespace com
