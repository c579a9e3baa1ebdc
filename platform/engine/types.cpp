#include "platform/engine/types.h"

#include "platform/engine/driver.h"

namespace engine {

const char* FieldTypeName(TFieldType Type) {
  static const char* const Names[] = {
      "Unknown", "String", "Smallint", "Integer", "Word", "Boolean", "Float", "Currency", "BCD",
      "Date", "Time", "DateTime", "Bytes", "VarBytes", "AutoInc", "Blob", "Memo", "Graphic",
      "FmtMemo", "ParadoxOle", "DBaseOle", "TypedBinary", "Cursor", "FixedChar", "WideString",
      "Largeint", "ADT", "Array", "Reference", "DataSet"};
  const int I = static_cast<int>(Type);
  return I >= 0 && I < static_cast<int>(std::size(Names)) ? Names[I] : "Unknown";
}

bool IsBlobType(TFieldType Type) {
  switch (Type) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle:
    case ftDBaseOle: case ftTypedBinary:
      return true;
    default:
      return false;
  }
}

bool TDBValue::operator==(const TDBValue& O) const {
  if (Kind != O.Kind) return false;
  switch (Kind) {
    case vkNull: return true;
    case vkInteger: return Int == O.Int;
    case vkFloat: return Float == O.Float;
    default: return Text == O.Text;
  }
}

std::string QuoteIdentifier(std::string_view Name, char Quote) {
  std::string Result;
  Result.reserve(Name.size() + 2);
  Result += Quote;
  for (char C : Name) {
    Result += C;
    if (C == Quote) Result += Quote;
  }
  Result += Quote;
  return Result;
}

}  // namespace engine
