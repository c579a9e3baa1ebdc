// Enumerations of the engine layer, numbered as the platform numbers them,
// and the engine's own value type that crosses the driver interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

enum TFieldType : int {
  ftUnknown = 0, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
  ftLargeint, ftADT, ftArray, ftReference, ftDataSet
};
// The type's name as the platform spells it ("String", "Integer", ...).
const char* FieldTypeName(TFieldType Type);
bool IsBlobType(TFieldType Type);

enum TDataSetState : int {
  dsInactive = 0, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue,
  dsOldValue, dsCurValue, dsBlockRead, dsInternalCalc
};

enum TDataEvent : int {
  deFieldChange = 0, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange,
  deUpdateRecord, deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange,
  deFocusControl
};

enum TFieldKind : int { fkData = 0, fkCalculated, fkLookup, fkInternalCalc };

enum TTransIsolation : int { tiDirtyRead = 0, tiReadCommitted = 1, tiRepeatableRead = 2 };

enum TParamType : int { ptUnknown = 0, ptInput, ptOutput, ptInputOutput, ptResult };

enum TUpdateMode : int { upWhereAll = 0, upWhereChanged = 1, upWhereKeyOnly = 2 };

enum TUpdateKind : int { ukModify = 0, ukInsert = 1, ukDelete = 2 };

enum TTableType : int { ttDefault = 0, ttParadox, ttDBase, ttASCII };

enum TLockType : int { ltReadLock = 0, ltWriteLock = 1 };

// Configuration modes of a session: which aliases it sees.
enum TConfigMode : int { cfmPersistent = 0, cfmSession = 1, cfmAll = 2 };

// Locate options, as bits.
enum TLocateOption : uint32_t { loCaseInsensitive = 1u << 0, loPartialKey = 1u << 1 };
using TLocateOptions = uint32_t;

// Index options, as bits (bit 0 primary ... bit 4 expression).
enum TIndexOption : uint32_t {
  ixPrimary = 1u << 0, ixUnique = 1u << 1, ixDescending = 1u << 2,
  ixCaseInsensitive = 1u << 3, ixExpression = 1u << 4
};
using TIndexOptions = uint32_t;

// Provider flags of a field, as bits.
enum TProviderFlag : uint32_t { pfInUpdate = 1u << 0, pfInWhere = 1u << 1, pfInKey = 1u << 2, pfHidden = 1u << 3 };
using TProviderFlags = uint32_t;

enum TDatabaseEvent : int { dbOpen = 0, dbClose, dbAdd, dbRemove, dbAddAlias, dbDeleteAlias };

// A value as a driver reads and writes it. Text and binary data keep their
// bytes in Text; the string keeps its capacity when a cursor reuses the value
// for the next row, so fetching does not allocate per row once warm.
struct TDBValue {
  enum TKind : uint8_t { vkNull = 0, vkInteger, vkFloat, vkText, vkBlob };
  TKind Kind = vkNull;
  int64_t Int = 0;
  double Float = 0;
  std::string Text;

  bool IsNull() const { return Kind == vkNull; }
  void SetNull() { Kind = vkNull; }
  void SetInteger(int64_t V) { Kind = vkInteger; Int = V; }
  void SetFloat(double V) { Kind = vkFloat; Float = V; }
  void SetText(const char* P, size_t N) { Kind = vkText; Text.assign(P, N); }
  void SetText(std::string_view S) { Kind = vkText; Text.assign(S.data(), S.size()); }
  void SetBlob(const void* P, size_t N) {
    Kind = vkBlob;
    Text.assign(static_cast<const char*>(P), N);
  }
  bool operator==(const TDBValue& O) const;
};

// The names of a list joined by ";" (the fields of an index or a key),
// trimmed; empty entries are left out.
std::vector<std::string> SplitFieldNames(std::string_view Names);
// The parts of a qualified name ("schema.table", "table.column"). A part in
// double quotes may hold dots, with a double quote inside written twice.
std::vector<std::string> SplitQualifiedName(std::string_view Name);
// Parts joined by "."; a part holding a dot or a double quote is quoted, so
// that SplitQualifiedName gives the parts back.
std::string JoinQualifiedName(const std::vector<std::string>& Parts);
// A qualified name with each part quoted by Quote for a statement.
std::string QuoteQualifiedName(std::string_view Name, char Quote = '"');

}  // namespace engine
