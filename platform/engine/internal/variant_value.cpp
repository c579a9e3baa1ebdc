#include "platform/engine/internal/variant_value.h"

#include "platform/engine/dbconsts.h"
#include "platform/engine/internal/convert.h"

namespace engine::internal {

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
  switch (Type) {
    case ftSmallint: return com::Variant(static_cast<int16_t>(ValueToInt64(V)));
    case ftWord: return com::Variant(static_cast<uint16_t>(ValueToInt64(V)));
    case ftInteger: case ftAutoInc: return com::Variant(static_cast<int32_t>(ValueToInt64(V)));
    case ftLargeint: return com::Variant(static_cast<int64_t>(ValueToInt64(V)));
    case ftBoolean: return com::Variant(ValueToBool(V));
    case ftFloat: return com::Variant(ValueToFloat(V));
    case ftCurrency: case ftBCD: return com::Variant::FromCurrency(ValueToFloat(V));
    case ftDate: case ftTime: case ftDateTime: return com::Variant::FromDate(ValueToDateTime(V));
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftParadoxOle:
    case ftDBaseOle: case ftTypedBinary:
      return com::VarByteArrayOf(V.Text.data(), V.Text.size());
    case ftString: case ftFixedChar: case ftWideString: case ftMemo: case ftFmtMemo:
      return com::Variant(ValueToString(V, Type));
    default:
      switch (V.Kind) {
        case TDBValue::vkInteger: return com::Variant(static_cast<int64_t>(V.Int));
        case TDBValue::vkFloat: return com::Variant(V.Float);
        case TDBValue::vkBlob: return com::VarByteArrayOf(V.Text.data(), V.Text.size());
        default: return com::Variant(V.Text);
      }
  }
}

}  // namespace engine::internal
