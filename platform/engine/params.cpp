/*
 * Implements query parameters: each TParam holds a TDBValue, a TFieldType that tells converters
 * how to read it, and a Bound flag, and every setter updates all three together. TParams owns its
 * parameters through unique_ptr, finds them by name ignoring letter case, and assigns or reads
 * several at once from names joined by ";". SplitParams is the one scanner for ":name" markers.
 * ParseSQL uses it to replace markers with "?" and can create missing parameters.
 * ReplaceParamMarkers uses it to insert the connection's own markers and records, for each marker,
 * the index of its parameter.
 */
#include "platform/engine/params.h"

#include <algorithm>

#include "platform/engine/dataset.h"
#include "platform/engine/dbconsts.h"
#include "platform/engine/driver.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/convert.h"
#include "platform/engine/internal/variant_value.h"

namespace engine {

VCL_DEFINE_CLASS(TParams, vcl::TPersistent)

void TParam::Clear() {
  FValue.SetNull();
  // The value becomes null but the parameter still counts as assigned, and its data type is kept.
  FBound = true;
}

std::string TParam::AsString() const { return internal::ValueToString(FValue, FDataType); }
int32_t TParam::AsInteger() const { return static_cast<int32_t>(internal::ValueToInt64(FValue)); }
int64_t TParam::AsLargeInt() const { return internal::ValueToInt64(FValue); }
double TParam::AsFloat() const { return internal::ValueToFloat(FValue); }
bool TParam::AsBoolean() const { return internal::ValueToBool(FValue); }
double TParam::AsDateTime() const { return internal::ValueToDateTime(FValue); }

void TParam::SetAsString(const std::string& Value) {
  FDataType = ftString;
  FValue.SetText(Value);
  FBound = true;
}
void TParam::SetAsMemo(const std::string& Value) {
  FDataType = ftMemo;
  FValue.SetText(Value);
  FBound = true;
}
void TParam::SetAsBlob(const std::string& Bytes) {
  FDataType = ftBlob;
  FValue.SetBlob(Bytes.data(), Bytes.size());
  FBound = true;
}
void TParam::SetAsInteger(int32_t Value) {
  FDataType = ftInteger;
  FValue.SetInteger(Value);
  FBound = true;
}
void TParam::SetAsLargeInt(int64_t Value) {
  FDataType = ftLargeint;
  FValue.SetInteger(Value);
  FBound = true;
}
void TParam::SetAsFloat(double Value) {
  FDataType = ftFloat;
  FValue.SetFloat(Value);
  FBound = true;
}
void TParam::SetAsCurrency(double Value) {
  FDataType = ftCurrency;
  FValue.SetFloat(Value);
  FBound = true;
}
void TParam::SetAsBoolean(bool Value) {
  FDataType = ftBoolean;
  // A boolean is stored as the integer 1 or 0; the ftBoolean type is what marks it as a boolean.
  FValue.SetInteger(Value ? 1 : 0);
  FBound = true;
}
void TParam::SetAsDateTime(double Value) {
  FDataType = ftDateTime;
  FValue.SetFloat(Value);
  FBound = true;
}
void TParam::SetAsDate(double Value) {
  FDataType = ftDate;
  FValue.SetFloat(Value);
  FBound = true;
}
void TParam::SetAsTime(double Value) {
  FDataType = ftTime;
  FValue.SetFloat(Value);
  FBound = true;
}

com::Variant TParam::Value() const { return internal::DBValueToVariant(FValue, FDataType); }

void TParam::SetValue(const com::Variant& Value) {
  // The variant's kind picks the data type only while none is set. An ftString parameter given an
  // integer variant stays ftString. In the default case, byte arrays become ftBlob and other
  // kinds, such as null, leave the type ftUnknown.
  if (FDataType == ftUnknown) {
    switch (Value.VarType()) {
      case com::varSmallint: case com::varShortInt: case com::varByte: FDataType = ftSmallint; break;
      case com::varWord: FDataType = ftWord; break;
      case com::varInteger: case com::varLongWord: FDataType = ftInteger; break;
      case com::varInt64: case com::varUInt64: FDataType = ftLargeint; break;
      case com::varBoolean: FDataType = ftBoolean; break;
      case com::varSingle: case com::varDouble: FDataType = ftFloat; break;
      case com::varCurrency: FDataType = ftCurrency; break;
      case com::varDate: FDataType = ftDateTime; break;
      case com::varOleStr: FDataType = ftString; break;
      default:
        if (com::VarIsByteArray(Value)) FDataType = ftBlob;
        break;
    }
  }
  FValue = internal::VariantToDBValue(Value);
  FBound = true;
}

void TParam::SetDBValue(const TDBValue& Value, TFieldType DataType) {
  // ftUnknown, the default argument, keeps the current data type, so callers can replace only the
  // value.
  if (DataType != ftUnknown) FDataType = DataType;
  FValue = Value;
  FBound = true;
}

void TParam::AssignField(const TField* Field) {
  if (!Field) return;
  FName = Field->FieldName();
  AssignFieldValue(Field, Field->DBValue());
}

void TParam::AssignFieldValue(const TField* Field, const TDBValue& Value) {
  if (!Field) return;
  // An auto-increment field's type becomes ftInteger; every other field type is taken as it is.
  FDataType = Field->DataType() == ftAutoInc ? ftInteger : Field->DataType();
  FValue = Value;
  FBound = true;
}

// Copies every member except the owner, so the copy stays in its own list.
void TParam::Assign(const TParam& Source) {
  FName = Source.FName;
  FDataType = Source.FDataType;
  FParamType = Source.FParamType;
  FBound = Source.FBound;
  FValue = Source.FValue;
}

TParam* TParams::Items(int Index) const {
  if (Index < 0 || Index >= Count()) vcl::ListIndexError(Index);
  return FItems[static_cast<size_t>(Index)].get();
}

TParam* TParams::CreateParam(TFieldType DataType, const std::string& Name, TParamType ParamType) {
  // The list owns the new parameter. The returned pointer stays valid until the parameter is
  // removed or the list is cleared.
  FItems.push_back(std::make_unique<TParam>(this, Name, DataType, ParamType));
  return FItems.back().get();
}

void TParams::AddParam(std::unique_ptr<TParam> Param) { FItems.push_back(std::move(Param)); }

void TParams::RemoveParam(TParam* Param) {
  // Erasing the unique_ptr destroys the parameter. A pointer that is not in the list changes
  // nothing.
  FItems.erase(std::remove_if(FItems.begin(), FItems.end(),
                              [&](const std::unique_ptr<TParam>& P) { return P.get() == Param; }),
               FItems.end());
}

TParam* TParams::FindParam(std::string_view Name) const {
  // If two names differ only in letter case, the first in list order wins.
  for (const auto& P : FItems)
    if (vcl::SameText(P->Name(), Name)) return P.get();
  return nullptr;
}

TParam* TParams::ParamByName(std::string_view Name) const {
  TParam* P = FindParam(Name);
  // DatabaseError raises, so the return is reached only with a parameter found.
  if (!P) DatabaseError(vcl::Format(consts::SParameterNotFound, Name));
  return P;
}

void TParams::Assign(const vcl::TPersistent& Source) {
  if (const auto* Other = dynamic_cast<const TParams*>(&Source)) {
    // Assigning a list to itself must stop here: clearing FItems first would destroy the items
    // being copied. Each copy is made through CreateParam, so its owner is this list.
    if (Other == this) return;
    FItems.clear();
    for (const auto& P : Other->FItems) CreateParam(ftUnknown, "", ptUnknown)->Assign(*P);
    return;
  }
  vcl::TPersistent::Assign(Source);
}

void TParams::AssignValues(const TParams& Source) {
  for (const auto& S : Source.FItems) {
    if (TParam* P = FindParam(S->Name())) {
      // The data type is copied even from an unbound source parameter; the value is copied only
      // when the source is bound. SetDBValue's default keeps the type just set.
      P->SetDataType(S->DataType());
      if (S->Bound()) P->SetDBValue(S->DBValue());
    }
  }
}

void TParams::SetParamValues(const std::string& Names, const std::vector<TDBValue>& Values) {
  size_t Start = 0, I = 0;
  // The loop uses <= so the segment after the last ";" is also read; setting Start to End + 1 then
  // ends the loop. For "a;;b", empty segments are skipped without using a value, so a gets
  // Values[0] and b gets Values[1]. Names beyond the values are still looked up, and raise if
  // unknown, but are left unchanged.
  while (Start <= Names.size()) {
    size_t End = Names.find(';', Start);
    if (End == std::string::npos) End = Names.size();
    const std::string Name = vcl::Trim(std::string_view(Names).substr(Start, End - Start));
    if (!Name.empty()) {
      TParam* P = ParamByName(Name);
      if (I < Values.size()) P->SetDBValue(Values[I]);
      ++I;
    }
    Start = End + 1;
  }
}

com::Variant TParams::ParamValues(const std::string& Names) const {
  std::vector<com::Variant> Values;
  size_t Start = 0;
  while (Start <= Names.size()) {
    size_t End = Names.find(';', Start);
    if (End == std::string::npos) End = Names.size();
    const std::string Name = vcl::Trim(std::string_view(Names).substr(Start, End - Start));
    if (!Name.empty()) Values.push_back(ParamByName(Name)->Value());
    Start = End + 1;
  }
  // Exactly one name gives the bare value. Several names, or none, give a variant array.
  if (Values.size() == 1) return Values[0];
  return com::VarArrayOf(Values);
}

void TParams::SetParamValues(const std::string& Names, const com::Variant& Values) {
  std::vector<std::string> List;
  size_t Start = 0;
  while (Start <= Names.size()) {
    size_t End = Names.find(';', Start);
    if (End == std::string::npos) End = Names.size();
    std::string Name = vcl::Trim(std::string_view(Names).substr(Start, End - Start));
    if (!Name.empty()) List.push_back(std::move(Name));
    Start = End + 1;
  }
  // A single name takes the whole variant, even an array. With several names, the I-th name takes
  // the I-th element of the flattened array.
  if (List.size() == 1) {
    ParamByName(List[0])->SetValue(Values);
    return;
  }
  for (size_t I = 0; I < List.size(); ++I)
    ParamByName(List[I])->SetValue(com::VarArrayGetFlat(Values, static_cast<int64_t>(I)));
}

bool TParams::IsEqual(const TParams& Other) const {
  if (Count() != Other.Count()) return false;
  for (int I = 0; I < Count(); ++I) {
    const TParam* A = Items(I);
    const TParam* B = Other.Items(I);
    // Compares by position. Names are compared with letter case here, unlike FindParam, and Bound
    // is not compared.
    if (A->Name() != B->Name() || A->DataType() != B->DataType() ||
        A->ParamType() != B->ParamType() || !(A->DBValue() == B->DBValue()))
      return false;
  }
  return true;
}

std::string TParams::ParseSQL(const std::string& SQL, bool DoCreate) {
  std::vector<std::string> Parts, Names;
  internal::SplitParams(SQL, Parts, Names);
  // Parts always has one more element than Names, so Parts[I + 1] exists. For "select :a, :a", the
  // result is "select ?, ?" and only one parameter a is created.
  std::string Result = Parts[0];
  for (size_t I = 0; I < Names.size(); ++I) {
    if (DoCreate && !FindParam(Names[I])) CreateParam(ftUnknown, Names[I], ptInput);
    Result += '?';
    Result += Parts[I + 1];
  }
  return Result;
}

namespace internal {

namespace {
// Bytes of 0x80 and above count as name characters, so a multibyte UTF-8 name stays whole. '.' and
// '$' are also accepted.
bool IsNameChar(unsigned char C) {
  return C == '_' || C == '.' || C == '$' || (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') ||
         (C >= 'A' && C <= 'Z') || C >= 0x80;
}
}  // namespace

void SplitParams(const std::string& SQL, std::vector<std::string>& Parts,
                 std::vector<std::string>& Names) {
  // Parts starts with one empty element, and each name found opens a new one, which keeps Parts
  // one longer than Names.
  Parts.assign(1, std::string());
  Names.clear();
  const size_t N = SQL.size();
  size_t I = 0;
  while (I < N) {
    const char C = SQL[I];
    // Copied as it is, so a colon inside quotes is never a marker. For 'it''s', the doubled quote
    // is stepped over. A literal with no closing quote runs to the end of the text.
    if (C == '\'' || C == '"' || C == '`') {
      // A literal or quoted identifier, with doubled quotes inside.
      size_t J = I + 1;
      while (J < N) {
        if (SQL[J] == C) {
          if (J + 1 < N && SQL[J + 1] == C) {
            J += 2;
            continue;
          }
          break;
        }
        ++J;
      }
      J = std::min(J + 1, N);
      Parts.back().append(SQL, I, J - I);
      I = J;
    } else if (C == '-' && I + 1 < N && SQL[I + 1] == '-') {
      // The comment is copied up to the newline; the newline itself is then copied by the last
      // branch.
      size_t J = SQL.find('\n', I);
      J = J == std::string::npos ? N : J;
      Parts.back().append(SQL, I, J - I);
      I = J;
    } else if (C == '/' && I + 1 < N && SQL[I + 1] == '*') {
      size_t J = SQL.find("*/", I + 2);
      J = J == std::string::npos ? N : J + 2;
      Parts.back().append(SQL, I, J - I);
      I = J;
    } else if (C == ':') {
      // "x::int" becomes "x:int" without a parameter.
      if (I + 1 < N && SQL[I + 1] == ':') {
        Parts.back() += ':';
        I += 2;
      } else if (I + 1 < N && SQL[I + 1] == '"') {
        // The quoted name ends at the next '"', with no doubled-quote handling. Without a closing
        // quote, the name takes the rest of the text.
        size_t J = SQL.find('"', I + 2);
        if (J == std::string::npos) J = N;
        Names.push_back(SQL.substr(I + 2, J - I - 2));
        Parts.emplace_back();
        I = std::min(J + 1, N);
      } else if (I + 1 < N && IsNameChar(static_cast<unsigned char>(SQL[I + 1]))) {
        size_t J = I + 1;
        while (J < N && IsNameChar(static_cast<unsigned char>(SQL[J]))) ++J;
        Names.push_back(SQL.substr(I + 1, J - I - 1));
        Parts.emplace_back();
        I = J;
      } else {
        // A colon followed by something other than a name, such as a space or the end of the text,
        // is kept as plain text.
        Parts.back() += C;
        ++I;
      }
    } else {
      Parts.back() += C;
      ++I;
    }
  }
}

std::string ReplaceParamMarkers(const std::string& SQL, const IConnection& Connection,
                                const TParams& Params, std::vector<int>& Positions) {
  std::vector<std::string> Parts, Names;
  SplitParams(SQL, Parts, Names);
  Positions.clear();
  std::string Result = Parts[0];
  for (size_t I = 0; I < Names.size(); ++I) {
    // Same first-match rule, ignoring letter case, as FindParam. A name that occurs twice gives
    // the same index twice in Positions. Markers are numbered by occurrence, starting at 0.
    int Index = -1;
    for (int K = 0; K < Params.Count(); ++K) {
      if (vcl::SameText(Params.Items(K)->Name(), Names[I])) {
        Index = K;
        break;
      }
    }
    if (Index < 0) DatabaseError(vcl::Format(consts::SParameterNotFound, Names[I]));
    Positions.push_back(Index);
    Result += Connection.ParamMarker(static_cast<int>(I));
    Result += Parts[I + 1];
  }
  return Result;
}

}  // namespace internal

}  // namespace engine
