/*
 * Implements the helpers declared in types.h: field type names, blob type tests, value equality,
 * and the quoting, splitting and joining of identifier and field-name lists.
 */
#include "platform/engine/types.h"

#include "platform/engine/driver.h"
#include "platform/vcl/sysutils.h"

namespace engine {

const char* FieldTypeName(TFieldType Type) {
  static const char* const Names[] = {
      "Unknown", "String", "Smallint", "Integer", "Word", "Boolean", "Float", "Currency", "BCD",
      "Date", "Time", "DateTime", "Bytes", "VarBytes", "AutoInc", "Blob", "Memo", "Graphic",
      "FmtMemo", "ParadoxOle", "DBaseOle", "TypedBinary", "Cursor", "FixedChar", "WideString",
      "Largeint", "ADT", "Array", "Reference", "DataSet"};
  const int I = static_cast<int>(Type);
  // Names follows the enumeration order; any value outside it gives "Unknown".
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

// Values of different kinds are never equal. Text and blob values compare the bytes in Text;
// floats compare with ==, so NaN never equals itself.
bool TDBValue::operator==(const TDBValue& O) const {
  if (Kind != O.Kind) return false;
  switch (Kind) {
    case vkNull: return true;
    case vkInteger: return Int == O.Int;
    case vkFloat: return Float == O.Float;
    default: return Text == O.Text;
  }
}

// Each quote inside the name is doubled. With Quote '"', the name a"b becomes "a""b".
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

std::vector<std::string> SplitFieldNames(std::string_view Names) {
  std::vector<std::string> Result;
  size_t Start = 0;
  // Using <= lets the segment after the last ";" be read too. For " a; ;b;", the result is {a, b},
  // and an empty input gives an empty list.
  while (Start <= Names.size()) {
    size_t End = Names.find(';', Start);
    if (End == std::string_view::npos) End = Names.size();
    std::string N = vcl::Trim(Names.substr(Start, End - Start));
    if (!N.empty()) Result.push_back(std::move(N));
    Start = End + 1;
  }
  return Result;
}

// Always returns at least one part; an empty name gives one empty part. For s."a.b", the result is
// {s, a.b}. An unclosed quote takes the rest of the name into the last part.
std::vector<std::string> SplitQualifiedName(std::string_view Name) {
  std::vector<std::string> Parts(1);
  bool Quoted = false;
  for (size_t I = 0; I < Name.size(); ++I) {
    const char C = Name[I];
    if (Quoted) {
      if (C != '"') Parts.back() += C;
      else if (I + 1 < Name.size() && Name[I + 1] == '"') Parts.back() += Name[++I];
      else Quoted = false;
    } else if (C == '"') {
      Quoted = true;
    } else if (C == '.') {
      Parts.emplace_back();
    } else {
      Parts.back() += C;
    }
  }
  return Parts;
}

std::string JoinQualifiedName(const std::vector<std::string>& Parts) {
  std::string Result;
  for (const std::string& P : Parts) {
    if (!Result.empty()) Result += '.';
    Result += P.find_first_of(".\"") == std::string::npos ? P : QuoteIdentifier(P, '"');
  }
  return Result;
}

// Every part is quoted, even a plain one: s.t gives "s"."t".
std::string QuoteQualifiedName(std::string_view Name, char Quote) {
  std::string Result;
  for (const std::string& P : SplitQualifiedName(Name)) {
    if (!Result.empty()) Result += '.';
    Result += QuoteIdentifier(P, Quote);
  }
  return Result;
}

}  // namespace engine
