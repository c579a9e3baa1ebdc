// Variant: the automation variant, the one value type of the automation
// boundary and of the wire.
//
// Types (TVarType, the automation type codes): empty (unassigned), null,
// 8/16/32/64-bit signed and unsigned integers, single, double, currency
// (64-bit integer scaled by 10000), date (days since 1899-12-30 as double),
// string (UTF-8), boolean (16-bit, -1 true), error code, dispatch and unknown
// references, and arrays (varArray | element type) of one or more dimensions
// with bounds.
//
// Copying is cheap: scalars live inline, strings and arrays are shared and
// counted. Arrays are copied on the first write to a shared one, so a Variant
// keeps value semantics. A byte array (varArray | varByte) keeps its bytes
// contiguous; it is how data packets travel.
//
// Conversions follow the automation rules (VarAsType and the As... members);
// one that is impossible, out of range or from Null raises EVariantError.
// A Variant is not synchronised: share copies between threads, not one object.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/vcl/sysutils.h"

namespace com {

using vcl::EVariantError;

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;  // VT_I2
constexpr TVarType varInteger = 0x0003;   // VT_I4
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;  // the string type (UTF-8 here)
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;  // array elements only
constexpr TVarType varUnknown = 0x000D;
constexpr TVarType varShortInt = 0x0010;  // VT_I1
constexpr TVarType varByte = 0x0011;      // VT_UI1
constexpr TVarType varWord = 0x0012;      // VT_UI2
constexpr TVarType varLongWord = 0x0013;  // VT_UI4
constexpr TVarType varInt64 = 0x0014;     // VT_I8
constexpr TVarType varUInt64 = 0x0015;    // VT_UI8
constexpr TVarType varString = varOleStr;
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;

// Currency: a fixed-point number with four decimals, stored scaled by 10000.
struct TCurrency {
  int64_t Scaled = 0;
  static constexpr int64_t Scale = 10000;
  friend constexpr bool operator==(TCurrency A, TCurrency B) { return A.Scaled == B.Scaled; }
};

// The relation VarCompareValue reports.
enum class TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };

namespace internal {
struct TVarString;
class TVarArray;
}  // namespace internal

class Variant {
 public:
  // Unassigned (varEmpty).
  Variant() noexcept { FData.Int64 = 0; }
  Variant(const Variant& O) noexcept : FType(O.FType), FData(O.FData) {
    if (IsCounted()) AddRefPayload();
  }
  Variant(Variant&& O) noexcept : FType(O.FType), FData(O.FData) {
    O.FType = varEmpty;
    O.FData.Int64 = 0;
  }
  ~Variant() {
    if (IsCounted()) ReleasePayload();
  }
  Variant& operator=(const Variant& O) noexcept {
    Variant Copy(O);
    Swap(Copy);
    return *this;
  }
  Variant& operator=(Variant&& O) noexcept {
    Variant Moved(std::move(O));
    Swap(Moved);
    return *this;
  }
  void Swap(Variant& O) noexcept {
    std::swap(FType, O.FType);
    std::swap(FData, O.FData);
  }

  // Integers take the type of their size and sign: int16_t is varSmallint,
  // int32_t varInteger, uint8_t varByte, and so on.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Variant(T Value) noexcept {
    constexpr bool S = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) {
      SetInt(S ? varShortInt : varByte, static_cast<int64_t>(Value));
    } else if constexpr (sizeof(T) == 2) {
      SetInt(S ? varSmallint : varWord, static_cast<int64_t>(Value));
    } else if constexpr (sizeof(T) == 4) {
      SetInt(S ? varInteger : varLongWord, static_cast<int64_t>(Value));
    } else {
      FType = S ? varInt64 : varUInt64;
      FData.Int64 = static_cast<int64_t>(Value);
    }
  }
  // Exactly bool: a pointer never becomes a Boolean by accident.
  template <class T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0>
  Variant(T Value) noexcept : FType(varBoolean) {
    FData.Int64 = 0;
    FData.Bool = Value ? -1 : 0;
  }
  Variant(float Value) noexcept : FType(varSingle) {
    FData.Int64 = 0;
    FData.Single = Value;
  }
  Variant(double Value) noexcept : FType(varDouble) { FData.Double = Value; }
  Variant(TCurrency Value) noexcept : FType(varCurrency) { FData.Int64 = Value.Scaled; }
  Variant(std::string Value);
  Variant(std::string_view Value) : Variant(std::string(Value)) {}
  Variant(const char* Value) : Variant(std::string(Value ? Value : "")) {}
  // An interface reference: varDispatch when T derives from IDispatch, else
  // varUnknown. An empty pointer makes a reference that is nil.
  template <class T>
  Variant(const TComPtr<T>& Value) noexcept {
    if constexpr (std::is_base_of_v<IDispatch, T>) {
      SetInterface(varDispatch, static_cast<IDispatch*>(Value.Get()));
    } else {
      SetInterface(varUnknown, static_cast<IUnknown*>(Value.Get()));
    }
  }
  Variant(IDispatch* Value) noexcept { SetInterface(varDispatch, Value); }

  static Variant Null() noexcept {
    Variant V;
    V.FType = varNull;
    return V;
  }
  static Variant FromDate(vcl::TDateTime Value) noexcept {
    Variant V(Value);
    V.FType = varDate;
    return V;
  }
  static Variant FromError(HRESULT Code) noexcept {
    Variant V;
    V.FType = varError;
    V.FData.Int64 = Code;
    return V;
  }
  static Variant FromUnknown(IUnknown* Value) noexcept {
    Variant V;
    V.SetInterface(varUnknown, Value);
    return V;
  }
  static Variant FromCurrency(double Value);  // rounds to four decimals

  TVarType VarType() const noexcept { return FType; }
  bool IsEmpty() const noexcept { return FType == varEmpty; }
  bool IsNull() const noexcept { return FType == varNull; }
  bool IsArray() const noexcept { return (FType & varArray) != 0; }
  void Clear() noexcept { *this = Variant(); }

  // Conversions by the automation rules; EVariantError when impossible.
  int8_t AsShortInt() const;
  uint8_t AsByte() const;
  int16_t AsSmallint() const;
  uint16_t AsWord() const;
  int32_t AsInteger() const;
  uint32_t AsLongWord() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  float AsSingle() const;
  double AsDouble() const;
  TCurrency AsCurrency() const;
  vcl::TDateTime AsDate() const;
  std::string AsString() const;
  bool AsBoolean() const;
  HRESULT AsError() const;
  // Empty gives an empty pointer; a reference that does not support IDispatch fails.
  TComPtr<IDispatch> AsDispatch() const;
  TComPtr<IUnknown> AsUnknown() const;

  // The stored string of a varOleStr variant, without a copy; EVariantError otherwise.
  const std::string& StringRef() const;

 private:
  friend class internal::TVarArray;
  friend Variant VarArrayCreate(std::span<const int32_t> Bounds, TVarType ElementType);
  friend Variant VarByteArrayOf(std::vector<uint8_t> Bytes);
  friend const internal::TVarArray& VarArrayRef(const Variant& V);
  friend internal::TVarArray& VarArrayMutable(Variant& V);

  bool IsCounted() const noexcept {
    return FType == varOleStr || FType == varDispatch || FType == varUnknown || (FType & varArray);
  }
  void SetInt(TVarType Type, int64_t Value) noexcept {
    FType = Type;
    FData.Int64 = Value;
  }
  void SetInterface(TVarType Type, IUnknown* Value) noexcept;
  void AddRefPayload() const noexcept;
  void ReleasePayload() noexcept;

  TVarType FType = varEmpty;
  union {
    int64_t Int64;  // every integer type, error codes, currency
    int16_t Bool;
    float Single;
    double Double;  // double and date
    internal::TVarString* String;
    IUnknown* Unknown;  // dispatch references too, as their IUnknown side
    internal::TVarArray* Array;
  } FData;
};

inline Variant Unassigned() { return Variant(); }
inline Variant Null() { return Variant::Null(); }
inline Variant VarFromDateTime(vcl::TDateTime Value) { return Variant::FromDate(Value); }

// ---------------------------------------------------------------------------
// Type tests

inline TVarType VarType(const Variant& V) { return V.VarType(); }
inline bool VarIsEmpty(const Variant& V) { return V.IsEmpty(); }
inline bool VarIsNull(const Variant& V) { return V.IsNull(); }
inline bool VarIsArray(const Variant& V) { return V.IsArray(); }
// Empty or Null.
inline bool VarIsClear(const Variant& V) { return V.IsEmpty() || V.IsNull(); }
inline bool VarIsStr(const Variant& V) { return V.VarType() == varOleStr; }
// Integer types (not boolean).
bool VarIsOrdinal(const Variant& V);
bool VarIsFloat(const Variant& V);  // single, double, currency, date
bool VarIsNumeric(const Variant& V);  // ordinal or float
// True for an array of bytes.
bool VarIsByteArray(const Variant& V);
// "Smallint", "Integer", "OleStr", "Array Byte" and so on.
std::string VarTypeAsText(TVarType Type);

// ---------------------------------------------------------------------------
// Conversion and comparison

// V converted to Type by the automation rules. An array converts to an array
// of another element type element by element.
Variant VarAsType(const Variant& V, TVarType Type);
// Text of V; Null gives an empty text.
std::string VarToStr(const Variant& V);
std::string VarToStrDef(const Variant& V, std::string_view Default);

// Compares values by the automation rules: numbers of any type compare by
// value, strings compare exactly (byte order), a string and a number compare
// as numbers when the string is one, Empty counts as 0 or "", Null equals
// only Null. References and arrays are only ever equal or not equal.
TVariantRelationship VarCompareValue(const Variant& A, const Variant& B);
// Equal by VarCompareValue.
bool operator==(const Variant& A, const Variant& B);
// Same type and same value, arrays element by element (bounds and element
// type included), floats bit for bit. What "unchanged" means for a transport.
bool VarIdentical(const Variant& A, const Variant& B);

// "Integer(5)", "OleStr(\"x\")", "Array Variant[0..2](...)": for logs and test output.
std::string VarToDebugText(const Variant& V);
std::ostream& operator<<(std::ostream& S, const Variant& V);

// ---------------------------------------------------------------------------
// Arrays
//
// Bounds are pairs (low, high) per dimension, high >= low - 1. Elements are
// stored with the first index varying fastest. Element types: every scalar
// type, varOleStr, varDispatch, varUnknown and varVariant. New elements are
// zero, "" or Empty. Dimensions are numbered from 1.

Variant VarArrayCreate(std::span<const int32_t> Bounds, TVarType ElementType);
inline Variant VarArrayCreate(std::initializer_list<int32_t> Bounds, TVarType ElementType) {
  return VarArrayCreate(std::span<const int32_t>(Bounds.begin(), Bounds.size()), ElementType);
}
// A one-dimensional array of variants, low bound 0, holding Values.
Variant VarArrayOf(std::span<const Variant> Values);
inline Variant VarArrayOf(std::initializer_list<Variant> Values) {
  return VarArrayOf(std::span<const Variant>(Values.begin(), Values.size()));
}

// Element type of an array (without varArray).
TVarType VarArrayElementType(const Variant& A);
int VarArrayDimCount(const Variant& A);  // 0 when A is not an array
int32_t VarArrayLowBound(const Variant& A, int Dim);
int32_t VarArrayHighBound(const Variant& A, int Dim);
// Number of elements over all dimensions.
int64_t VarArrayElementCount(const Variant& A);

// Element at Indices (one per dimension). Raises EVariantError "Variant or
// safe array index out of bounds" outside the bounds.
Variant VarArrayGet(const Variant& A, std::span<const int32_t> Indices);
inline Variant VarArrayGet(const Variant& A, std::initializer_list<int32_t> Indices) {
  return VarArrayGet(A, std::span<const int32_t>(Indices.begin(), Indices.size()));
}
// Stores Value, converted to the element type.
void VarArrayPut(Variant& A, const Variant& Value, std::span<const int32_t> Indices);
inline void VarArrayPut(Variant& A, const Variant& Value, std::initializer_list<int32_t> Indices) {
  VarArrayPut(A, Value, std::span<const int32_t>(Indices.begin(), Indices.size()));
}
// Elements by position in storage order (0 .. VarArrayElementCount - 1).
Variant VarArrayGetFlat(const Variant& A, int64_t Position);
void VarArrayPutFlat(Variant& A, const Variant& Value, int64_t Position);
// Changes the high bound of the last dimension, keeping the elements that stay.
void VarArrayRedim(Variant& A, int32_t HighBound);

// Bytes per element of a fixed-size element type; 0 for varOleStr,
// varDispatch, varUnknown and varVariant, whose elements are variants.
size_t VarTypeElementSize(TVarType ElementType);
// The contiguous storage of an array of fixed-size elements (native byte
// order, storage order). The writable form unshares the array first; the
// pointer stays valid until A changes shape or is assigned.
const void* VarArrayData(const Variant& A);
void* VarArrayLock(Variant& A);

// Byte arrays: one dimension, low bound 0.
Variant VarByteArrayOf(std::vector<uint8_t> Bytes);
Variant VarByteArrayOf(const void* Data, size_t Size);
// The bytes of a byte array, without a copy; valid while the array lives unchanged.
std::span<const uint8_t> VarByteArrayView(const Variant& A);

}  // namespace com
