/*
 * Converts automation variants to and from their protobuf wire form, and repairs text into valid
 * UTF-8. Outgoing scalars are written into the value field their type calls for, and interface
 * references become handles through the Export callback. Arrays carry their bounds plus either
 * packed element data or one nested wire variant per element. Incoming variants are checked before
 * anything is built: the type must be known, the value field must match it, integers must fit, and
 * array shapes must agree with the data present. Every failure goes through RaiseMalformed.
 * ForEachHandle walks the same structure to list the handles it refers to.
 */
#include "platform/remoting/internal/convert.h"

#include <bit>
#include <cstring>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/remoting/remoteconst.h"
#include "platform/vcl/sysutils.h"

namespace remoting::internal {

// Finds the first invalid position first, so text that is already valid returns false without a
// copy. Example: "a\xE9b" keeps "a". 0xE9 fails because 'b' is no continuation byte, so it becomes
// C3 A9. Then "b" is kept.
bool MakeValidUtf8(std::string& Text) {
  // The length of the valid sequence at I, or 0.
  auto Valid = [&Text](size_t I) -> size_t {
    const auto B = [&](size_t K) { return static_cast<unsigned char>(Text[I + K]); };
    const size_t Left = Text.size() - I;
    const unsigned char C = B(0);
    if (C < 0x80) return 1;
    // Checking K against Left makes a sequence cut off at the end of Text invalid instead of
    // reading past it.
    auto Cont = [&](size_t K) { return K < Left && (B(K) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 could only start overlong forms; they, stray continuation bytes and 0xF5
    // upward all fall through to the final return 0.
    if (C >= 0xC2 && C <= 0xDF) return Cont(1) ? 2 : 0;
    if (C >= 0xE0 && C <= 0xEF) {
      if (!Cont(1) || !Cont(2)) return 0;
      if (C == 0xE0 && B(1) < 0xA0) return 0;   // overlong
      if (C == 0xED && B(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (C >= 0xF0 && C <= 0xF4) {
      if (!Cont(1) || !Cont(2) || !Cont(3)) return 0;
      if (C == 0xF0 && B(1) < 0x90) return 0;   // overlong
      if (C == 0xF4 && B(1) >= 0x90) return 0;  // above U+10FFFF
      return 4;
    }
    return 0;
  };
  size_t I = 0;
  while (I < Text.size()) {
    const size_t N = Valid(I);
    if (N == 0) break;
    I += N;
  }
  if (I == Text.size()) return false;
  std::string Out = Text.substr(0, I);
  while (I < Text.size()) {
    if (const size_t N = Valid(I)) {
      Out.append(Text, I, N);
      I += N;
    } else {
      const unsigned char C = static_cast<unsigned char>(Text[I++]);
      // The invalid byte is taken as the Latin-1 code point of the same value and written in its
      // two-byte UTF-8 form. Only bytes 0x80 to 0xFF reach here, and they always fit in two bytes.
      Out += static_cast<char>(0xC0 | (C >> 6));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    }
  }
  Text = std::move(Out);
  return true;
}

using namespace com;

static_assert(std::endian::native == std::endian::little,
              "packed array data on the wire is little-endian, as this machine is");

namespace {

bool IsScalarType(TVarType T) {
  switch (T) {
    case varEmpty: case varNull: case varSmallint: case varInteger: case varSingle: case varDouble:
    case varCurrency: case varDate: case varOleStr: case varDispatch: case varError: case varBoolean:
    case varUnknown: case varShortInt: case varByte: case varWord: case varLongWord: case varInt64:
    case varUInt64:
      return true;
    default:
      return false;
  }
}

// Array elements may be any scalar type except empty and null, or varVariant for arrays whose
// elements carry their own types.
bool IsElementType(TVarType T) {
  return T == varVariant || (IsScalarType(T) && T != varEmpty && T != varNull);
}

bool IsUnsigned(TVarType T) { return T == varByte || T == varWord || T == varLongWord || T == varUInt64; }

void ScalarToWire(const Variant& V, wire::Variant& W, const TRefToHandle& Export) {
  const TVarType T = V.VarType();
  W.set_type(T);
  switch (T) {
    case varEmpty: case varNull:
      return;
    case varSingle:
      W.set_single_value(V.AsSingle());
      return;
    case varDouble:
      W.set_double_value(V.AsDouble());
      return;
    case varDate:
      W.set_double_value(V.AsDate());
      return;
    case varCurrency:
      W.set_int_value(V.AsCurrency().Scaled);
      return;
    case varOleStr:
      W.set_string_value(V.StringRef());
      return;
    case varBoolean:
      W.set_int_value(V.AsBoolean() ? -1 : 0);
      return;
    case varError:
      W.set_int_value(V.AsError());
      return;
    // A nil reference is sent as handle 0. A non-nil one needs a non-zero handle from Export; a
    // missing Export or a zero result raises E_INVALIDARG.
    case varDispatch: case varUnknown: {
      uint64_t Handle = 0;
      if (V.AsUnknown()) {
        Handle = Export ? Export(V) : 0;
        if (!Handle) throw vcl::EOleSysError(remoteconst::SLocalObjectArgument, E_INVALIDARG);
      }
      W.set_object(Handle);
      return;
    }
    default:
      // Unsigned types go in uint_value and signed ones in int_value, the fields ScalarFromWire
      // expects for each.
      if (IsUnsigned(T)) {
        W.set_uint_value(V.AsUInt64());
      } else {
        W.set_int_value(V.AsInt64());
      }
  }
}

}  // namespace

[[noreturn]] void RaiseMalformed(const std::string& What) {
  throw vcl::EOleSysError(vcl::Format(remoteconst::SMalformedMessage, What.c_str()), E_INVALIDARG);
}

// Each dimension's bounds are sent. Elements of non-zero fixed size are copied as one raw block,
// and others are converted one by one in flat order. Example: a 2 by 3 array of varInteger gives
// two bounds and 6 * 4 = 24 data bytes.
void VariantToWire(const Variant& V, wire::Variant& W, const TRefToHandle& Export) {
  if (!V.IsArray()) {
    ScalarToWire(V, W, Export);
    return;
  }
  W.set_type(V.VarType());
  wire::VariantArray* A = W.mutable_array();
  const int Dims = VarArrayDimCount(V);
  for (int D = 1; D <= Dims; ++D) {
    wire::ArrayBound* B = A->add_bounds();
    B->set_low(VarArrayLowBound(V, D));
    B->set_high(VarArrayHighBound(V, D));
  }
  const TVarType E = VarArrayElementType(V);
  const int64_t Count = VarArrayElementCount(V);
  if (size_t Size = VarTypeElementSize(E)) {
    A->set_data(static_cast<const char*>(VarArrayData(V)), static_cast<size_t>(Count) * Size);
    return;
  }
  A->mutable_elements()->Reserve(static_cast<int>(Count));
  for (int64_t I = 0; I < Count; ++I) VariantToWire(VarArrayGetFlat(V, I), *A->add_elements(), Export);
}

namespace {

// The value field must match the type or be unset, in which case protobuf's zero or empty default
// is used. Integers are range-checked against their width, so a varByte with uint_value 256 is
// rejected.
Variant ScalarFromWire(const wire::Variant& W, const THandleToRef& Import) {
  const TVarType T = static_cast<TVarType>(W.type());
  const auto Case = W.value_case();
  auto Expect = [&](wire::Variant::ValueCase Wanted) {
    if (Case != Wanted && Case != wire::Variant::VALUE_NOT_SET)
      RaiseMalformed(vcl::Format(remoteconst::SBadVariantValue, unsigned{T}));
  };
  auto Int = [&](int64_t Low, int64_t High) {
    Expect(wire::Variant::kIntValue);
    int64_t Value = W.int_value();
    if (Value < Low || Value > High) RaiseMalformed(vcl::Format(remoteconst::SBadVariantValue, unsigned{T}));
    return Value;
  };
  auto UInt = [&](uint64_t High) {
    Expect(wire::Variant::kUintValue);
    uint64_t Value = W.uint_value();
    if (Value > High) RaiseMalformed(vcl::Format(remoteconst::SBadVariantValue, unsigned{T}));
    return Value;
  };
  switch (T) {
    case varEmpty:
      Expect(wire::Variant::VALUE_NOT_SET);
      return Variant();
    case varNull:
      Expect(wire::Variant::VALUE_NOT_SET);
      return Variant::Null();
    case varShortInt: return Variant(static_cast<int8_t>(Int(INT8_MIN, INT8_MAX)));
    case varSmallint: return Variant(static_cast<int16_t>(Int(INT16_MIN, INT16_MAX)));
    case varInteger: return Variant(static_cast<int32_t>(Int(INT32_MIN, INT32_MAX)));
    case varInt64: return Variant(static_cast<int64_t>(Int(INT64_MIN, INT64_MAX)));
    case varByte: return Variant(static_cast<uint8_t>(UInt(UINT8_MAX)));
    case varWord: return Variant(static_cast<uint16_t>(UInt(UINT16_MAX)));
    case varLongWord: return Variant(static_cast<uint32_t>(UInt(UINT32_MAX)));
    case varUInt64: return Variant(static_cast<uint64_t>(UInt(UINT64_MAX)));
    case varError: return Variant::FromError(static_cast<HRESULT>(Int(INT32_MIN, INT32_MAX)));
    // -1, 0 and 1 are accepted, and any non-zero value becomes true.
    case varBoolean: return Variant(Int(-1, 1) != 0);
    case varCurrency: return Variant(TCurrency{Int(INT64_MIN, INT64_MAX)});
    case varSingle:
      Expect(wire::Variant::kSingleValue);
      return Variant(W.single_value());
    case varDouble:
      Expect(wire::Variant::kDoubleValue);
      return Variant(W.double_value());
    case varDate:
      Expect(wire::Variant::kDoubleValue);
      return Variant::FromDate(W.double_value());
    case varOleStr:
      Expect(wire::Variant::kStringValue);
      return Variant(W.string_value());
    case varDispatch: case varUnknown: {
      Expect(wire::Variant::kObject);
      // Handle 0 yields a nil reference of the same type; only non-zero handles are passed to
      // Import.
      if (W.object() == 0) {
        return T == varDispatch ? Variant(static_cast<IDispatch*>(nullptr)) : Variant::FromUnknown(nullptr);
      }
      return Import(W.object(), T);
    }
    default:
      RaiseMalformed(vcl::Format(remoteconst::SBadVariantType, unsigned{T}));
  }
}

Variant FromWire(const wire::Variant& W, const THandleToRef& Import, int Depth) {
  const uint32_t Raw = W.type();
  // The type must fit in 16 bits before the cast, so a large wire value cannot truncate into a
  // valid type.
  if (Raw > 0xFFFF) RaiseMalformed(vcl::Format(remoteconst::SBadVariantType, unsigned{Raw}));
  const TVarType T = static_cast<TVarType>(Raw);
  if (!(T & varArray)) {
    if (!IsScalarType(T)) RaiseMalformed(vcl::Format(remoteconst::SBadVariantType, unsigned{T}));
    return ScalarFromWire(W, Import);
  }
  const TVarType E = T & varTypeMask;
  // Only the array flag and an element type may be set. varByte | varArray passes, while varArray
  // alone (element varEmpty) or any other flag bit is rejected.
  if ((T & ~(varArray | varTypeMask)) != 0 || !IsElementType(E))
    RaiseMalformed(vcl::Format(remoteconst::SBadVariantType, unsigned{T}));
  if (W.value_case() != wire::Variant::kArray) RaiseMalformed(vcl::Format(remoteconst::SBadVariantValue, unsigned{T}));
  if (Depth >= kMaxVariantDepth) RaiseMalformed(vcl::Format(remoteconst::SNestingTooDeep, kMaxVariantDepth));

  const wire::VariantArray& A = W.array();
  // Between 1 and 64 dimensions.
  if (A.bounds_size() == 0 || A.bounds_size() > 64) RaiseMalformed(remoteconst::SBadArrayShape);
  std::vector<int32_t> Bounds;
  Bounds.reserve(static_cast<size_t>(A.bounds_size()) * 2);
  int64_t Count = 1;
  for (const wire::ArrayBound& B : A.bounds()) {
    // Computed in 64 bits so that high - low + 1 cannot overflow for 32-bit bounds. low == high +
    // 1 gives an empty dimension; anything lower is rejected.
    const int64_t N = int64_t{B.high()} - B.low() + 1;
    if (N < 0) RaiseMalformed(remoteconst::SBadArrayShape);
    Count *= N;
    // The elements must be in the message: a few bytes cannot ask for a huge array.
    if (Count > (int64_t{1} << 40)) RaiseMalformed(remoteconst::SBadArrayShape);
    Bounds.push_back(B.low());
    Bounds.push_back(B.high());
  }
  const size_t Size = VarTypeElementSize(E);
  // Fixed-size elements must arrive only as packed data of exactly Count * Size bytes. Other
  // element types must arrive only as exactly Count nested elements.
  if (Size) {
    if (A.elements_size() != 0 || static_cast<uint64_t>(Count) * Size != A.data().size())
      RaiseMalformed(remoteconst::SBadArrayShape);
  } else if (!A.data().empty() || A.elements_size() != Count) {
    RaiseMalformed(remoteconst::SBadArrayShape);
  }

  // Byte arrays (data packets) take one copy straight from the message.
  if (E == varByte && Bounds.size() == 2 && Bounds[0] == 0) return VarByteArrayOf(A.data().data(), A.data().size());

  Variant Result;
  try {
    // A shape VarArrayCreate refuses is reported as malformed instead of letting EVariantError
    // escape.
    Result = VarArrayCreate(Bounds, E);
  } catch (const vcl::EVariantError&) {
    RaiseMalformed(remoteconst::SBadArrayShape);
  }
  if (Size) {
    // Skipping the copy when Count is 0 avoids locking the data of an empty array.
    if (Count > 0) std::memcpy(VarArrayLock(Result), A.data().data(), A.data().size());
    if (E == varBoolean) {
      // Booleans are 0 or -1; any other 16-bit pattern is not a boolean.
      auto* P = static_cast<int16_t*>(VarArrayLock(Result));
      for (int64_t I = 0; I < Count; ++I)
        if (P[I] != 0 && P[I] != -1) RaiseMalformed(vcl::Format(remoteconst::SBadVariantValue, unsigned{T}));
    }
    return Result;
  }
  for (int64_t I = 0; I < Count; ++I) {
    const wire::Variant& Item = A.elements(static_cast<int>(I));
    Variant Element = FromWire(Item, Import, Depth + 1);
    // In a typed array each element must decode to exactly E; only varVariant arrays may mix
    // types.
    if (E != varVariant && Element.VarType() != E) RaiseMalformed(vcl::Format(remoteconst::SBadVariantValue, unsigned{T}));
    VarArrayPutFlat(Result, Element, I);
  }
  return Result;
}

}  // namespace

// Starting at depth 0 accepts at most 32 levels of nested arrays.
Variant VariantFromWire(const wire::Variant& W, const THandleToRef& Import) { return FromWire(W, Import, 0); }

// Walks the wire form without validating it. Only object values and nested elements are visited,
// handle 0 is skipped, and packed data is never looked into.
void ForEachHandle(const wire::Variant& W, const std::function<void(uint64_t)>& Visit) {
  if (W.value_case() == wire::Variant::kObject) {
    if (W.object()) Visit(W.object());
  } else if (W.value_case() == wire::Variant::kArray) {
    for (const wire::Variant& E : W.array().elements()) ForEachHandle(E, Visit);
  }
}

}  // namespace remoting::internal
