// Parameter lists of queries and stored procedures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/variant.h"
#include "platform/engine/types.h"
#include "platform/vcl/classes.h"

namespace engine {

class TField;
class TParams;
class IConnection;

class TParam {
 public:
  TParam(TParams* Owner, std::string Name, TFieldType DataType, TParamType ParamType)
      : FOwner(Owner), FName(std::move(Name)), FDataType(DataType), FParamType(ParamType) {}

  // The list the parameter belongs to (nullptr for a free parameter).
  TParams* Collection() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }
  TFieldType DataType() const { return FDataType; }
  void SetDataType(TFieldType Value) { FDataType = Value; }
  TParamType ParamType() const { return FParamType; }
  void SetParamType(TParamType Value) { FParamType = Value; }
  // True once a value (null included) was assigned.
  bool Bound() const { return FBound; }
  void SetBound(bool Value) { FBound = Value; }

  bool IsNull() const { return FValue.IsNull(); }
  void Clear();
  std::string AsString() const;
  void SetAsString(const std::string& Value);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t Value);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t Value);
  double AsFloat() const;
  void SetAsFloat(double Value);
  double AsCurrency() const { return AsFloat(); }
  void SetAsCurrency(double Value);
  bool AsBoolean() const;
  void SetAsBoolean(bool Value);
  // Days since 1899-12-30, fraction = time of day.
  double AsDateTime() const;
  void SetAsDateTime(double Value);
  void SetAsDate(double Value);
  void SetAsTime(double Value);
  void SetAsBlob(const std::string& Bytes);
  void SetAsMemo(const std::string& Text);

  // Data type and value of a field; the name too for AssignField.
  void AssignField(const TField* Field);
  void AssignFieldValue(const TField* Field, const TDBValue& Value);
  void Assign(const TParam& Source);

  // The value as a variant (Null for null; the parameter's data type decides
  // the kind). Setting a value of a parameter without a data type takes the
  // data type from the variant.
  com::Variant Value() const;
  void SetValue(const com::Variant& Value);

  // The value as the drivers bind it.
  const TDBValue& DBValue() const { return FValue; }
  void SetDBValue(const TDBValue& Value, TFieldType DataType = ftUnknown);

 private:
  TParams* FOwner;
  std::string FName;
  TFieldType FDataType;
  TParamType FParamType;
  bool FBound = false;
  TDBValue FValue;
};

class TParams : public vcl::TPersistent {
  VCL_DECLARE_CLASS(TParams)
 public:
  TParams() = default;
  int Count() const { return static_cast<int>(FItems.size()); }
  TParam* Items(int Index) const;
  TParam* operator[](int Index) const { return Items(Index); }
  TParam* CreateParam(TFieldType DataType, const std::string& Name, TParamType ParamType);
  void AddParam(std::unique_ptr<TParam> Param);
  void RemoveParam(TParam* Param);
  void Clear() { FItems.clear(); }
  // By name ignoring letter case; nullptr when none.
  TParam* FindParam(std::string_view Name) const;
  // By name; raises "Parameter '%s' not found".
  TParam* ParamByName(std::string_view Name) const;
  // Copies names, types and values.
  void Assign(const vcl::TPersistent& Source) override;
  // Keeps the values of the parameters of Source that have names found here.
  void AssignValues(const TParams& Source);
  // Assigns values by name: Names joined by ";", one value each.
  void SetParamValues(const std::string& Names, const std::vector<TDBValue>& Values);
  // One value, or an array of values for several names.
  com::Variant ParamValues(const std::string& Names) const;
  void SetParamValues(const std::string& Names, const com::Variant& Values);
  bool IsEqual(const TParams& Other) const;

  // Parses ":name" markers of SQL, adding a parameter for each new name;
  // answers the SQL text for the driver with its markers in their place.
  std::string ParseSQL(const std::string& SQL, bool DoCreate);

 private:
  std::vector<std::unique_ptr<TParam>> FItems;
};

namespace internal {
// Splits SQL at its parameter markers. ":name" (or ':"quoted name"') outside
// literals and comments is a parameter; "::" stands for one colon. Names are
// returned in order of occurrence; Parts has one more element than Names.
void SplitParams(const std::string& SQL, std::vector<std::string>& Parts,
                 std::vector<std::string>& Names);
// The SQL text with the connection's markers; Positions[i] is the index in
// Params of the i-th marker. Raises "Parameter '%s' not found".
std::string ReplaceParamMarkers(const std::string& SQL, const IConnection& Connection,
                                const TParams& Params, std::vector<int>& Positions);
}  // namespace internal

}  // namespace engine
