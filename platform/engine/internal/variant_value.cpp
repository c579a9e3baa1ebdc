#include "platform/engine/internal/variant_value.h"

#include <cstdint>
#include <limits>

#include "platform/engine/dbconsts.h"
#include "platform/engine/internal/convert.h"

namespace engine::internal {

namespace {

// The variant of a value by its own kind, whatever the field's type.
com::Variant NaturalVariant(const TDBValue& V) {
  switch (V.Kind) {
    case TDBValue::vkNull: return com::Variant::Null();
    case TDBValue::vkInteger: return com::Variant(static_cast<int64_t>(V.Int));
    case TDBValue::vkFloat: return com::Variant(V.Float);
    case TDBValue::vkBlob: return com::VarByteArrayOf(V.Text.data(), V.Text.size());
    case TDBValue::vkText: break;
  }
  return com::Variant(V.Text);
}

// An integer in the narrowest of the field type's variant and Int64: a
// column declared narrow may still hold a wider value (SQLite's integers
// are all 64-bit), and the value must not wrap.
template <class TNarrow>
com::Variant IntegerVariant(int64_t X) {
  if (X >= std::numeric_limits<TNarrow>::min() && X <= std::numeric_limits<TNarrow>::max())
    return com::Variant(static_cast<TNarrow>(X));
  return com::Variant(X);
}

// A BCD value: Currency when the decimal fits it exactly (four places or
// fewer, within its range), else the exact decimal text.
com::Variant DecimalVariant(const TDBValue& V) {
  const std::string T = DecimalText(V);
  size_t I = 0;
  const bool Negative = !T.empty() && T[0] == '-';
  if (Negative) ++I;
  // Scaled by 10^4 in unsigned arithmetic, checked against the int64 range.
  uint64_t Scaled = 0;
  int Places = -1;
  bool Exact = I < T.size();
  for (; I < T.size() && Exact; ++I) {
    const char C = T[I];
    if (C == '.') {
      Places = 0;
      continue;
    }
    if (C < '0' || C > '9') {
      Exact = false;
      break;
    }
    if (Places >= 0 && ++Places > 4) {
      if (C != '0') Exact = false;
      continue;
    }
    const uint64_t Digit = static_cast<uint64_t>(C - '0');
    if (Scaled > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - Digit) / 10) Exact = false;
    else Scaled = Scaled * 10 + Digit;
  }
  if (Exact) {
    for (int P = Places < 0 ? 0 : (Places > 4 ? 4 : Places); P < 4 && Exact; ++P) {
      if (Scaled > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 10) Exact = false;
      else Scaled *= 10;
    }
  }
  if (Exact) {
    const int64_t S = static_cast<int64_t>(Scaled);
    return com::Variant(com::TCurrency{Negative ? -S : S});
  }
  return com::Variant(T);
}

}  // namespace

TDBValue VariantToDBValue(const com::Variant& V) {
  TDBValue R;
  if (V.IsEmpty() || V.IsNull()) return R;
  if (com::VarIsByteArray(V)) {
    const auto Bytes = com::VarByteArrayView(V);
    R.SetBlob(Bytes.data(), Bytes.size());
    return R;
  }
  if (V.IsArray()) throw vcl::EVariantError(consts::SInvalidVariantType);
  switch (V.VarType()) {
    case com::varBoolean: R.SetInteger(V.AsBoolean() ? 1 : 0); break;
    case com::varShortInt: case com::varByte: case com::varSmallint: case com::varWord:
    case com::varInteger: case com::varLongWord: case com::varInt64: case com::varUInt64:
      R.SetInteger(V.AsInt64());
      break;
    case com::varSingle: case com::varDouble: case com::varCurrency: case com::varDate:
      R.SetFloat(V.AsDouble());
      break;
    case com::varOleStr: R.SetText(V.StringRef()); break;
    default: R.SetText(V.AsString()); break;
  }
  return R;
}

com::Variant DBValueToVariant(const TDBValue& V, TFieldType Type) {
  if (V.IsNull()) return com::Variant::Null();
  try {
    switch (Type) {
      case ftSmallint: return IntegerVariant<int16_t>(ValueToInt64(V));
      case ftWord: return IntegerVariant<uint16_t>(ValueToInt64(V));
      case ftInteger: case ftAutoInc: return IntegerVariant<int32_t>(ValueToInt64(V));
      case ftLargeint: return com::Variant(static_cast<int64_t>(ValueToInt64(V)));
      case ftBoolean: return com::Variant(ValueToBool(V));
      case ftFloat: return com::Variant(ValueToFloat(V));
      case ftCurrency: return com::Variant::FromCurrency(ValueToFloat(V));
      case ftBCD: return DecimalVariant(V);
      case ftDate: case ftTime: case ftDateTime: return com::Variant::FromDate(ValueToDateTime(V));
      case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftParadoxOle:
      case ftDBaseOle: case ftTypedBinary:
        return com::VarByteArrayOf(V.Text.data(), V.Text.size());
      case ftString: case ftFixedChar: case ftWideString: case ftMemo: case ftFmtMemo:
        return com::Variant(ValueToString(V, Type));
      default: break;
    }
  } catch (const vcl::EConvertError&) {
    // A value the column holds but its declared type does not describe (a
    // dynamically typed database): it is data all the same, given as it is.
  }
  return NaturalVariant(V);
}

}  // namespace engine::internal
