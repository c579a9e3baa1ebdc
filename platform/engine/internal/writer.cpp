#include "platform/engine/internal/writer.h"

#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"

namespace engine::internal {

void TRowWriter::Init(std::string Table, std::vector<TWriteColumn> Columns, int RowIdIndex) {
  FStatements.clear();
  FInserts.clear();
  FQuoteKnown = false;
  FTable = std::move(Table);
  FColumns = std::move(Columns);
  FRowIdIndex = RowIdIndex;
}

void TRowWriter::Clear() {
  FStatements.clear();
  FInserts.clear();
  FQuoteKnown = false;
  FTable.clear();
  FColumns.clear();
  FRowIdIndex = -1;
}

std::string TRowWriter::Quote(IConnection& C, const std::string& Name) const {
  if (!FQuoteKnown) {
    auto* Self = const_cast<TRowWriter*>(this);
    Self->FQuote = 0;
    C.GetProperty(dbQUOTECHAR, &Self->FQuote, 1);
    Self->FQuoteKnown = true;
  }
  return FQuote ? QuoteIdentifier(Name, FQuote) : Name;
}

int64_t TRowWriter::Run(IConnection& C, const std::string& SQL,
                        const std::vector<const TDBValue*>& Binds,
                        const std::vector<TFieldType>& Types) {
  auto It = FStatements.find(SQL);
  if (It == FStatements.end()) It = FStatements.emplace(SQL, C.Prepare(SQL)).first;
  IStatement& S = *It->second;
  for (size_t I = 0; I < Binds.size(); ++I) S.BindParam(static_cast<int>(I), *Binds[I], Types[I]);
  return S.Execute();
}

void TRowWriter::Insert(IConnection& C, std::vector<TDBValue>& Row, const std::vector<bool>& Assigned) {
  FMask.assign(FColumns.size(), '0');
  for (size_t K = 0; K < FColumns.size(); ++K) {
    const size_t I = static_cast<size_t>(FColumns[K].RowIndex);
    if (FColumns[K].Writable && I < Assigned.size() && Assigned[I]) FMask[K] = '1';
  }
  auto It = FInserts.find(FMask);
  if (It == FInserts.end()) {
    TInsert Ins;
    std::string Names, Markers;
    for (size_t K = 0; K < FColumns.size(); ++K) {
      if (FMask[K] != '1') continue;
      if (!Names.empty()) {
        Names += ", ";
        Markers += ", ";
      }
      Names += Quote(C, FColumns[K].Name);
      Markers += C.ParamMarker(static_cast<int>(Ins.Columns.size()));
      Ins.Columns.push_back(static_cast<int>(K));
    }
    const std::string SQL =
        Names.empty() ? "INSERT INTO " + Quote(C, FTable) + " DEFAULT VALUES"
                      : "INSERT INTO " + Quote(C, FTable) + " (" + Names + ") VALUES (" + Markers + ")";
    Ins.Statement = C.Prepare(SQL);
    It = FInserts.emplace(FMask, std::move(Ins)).first;
  }
  IStatement& S = *It->second.Statement;
  const std::vector<int>& Cols = It->second.Columns;
  for (size_t M = 0; M < Cols.size(); ++M) {
    const TWriteColumn& Col = FColumns[static_cast<size_t>(Cols[M])];
    S.BindParam(static_cast<int>(M), Row[static_cast<size_t>(Col.RowIndex)], Col.Type);
  }
  S.Execute();
  if (C.RowIdColumn().empty()) return;
  const int64_t RowId = C.LastInsertRowId();
  if (FRowIdIndex >= 0) Row[static_cast<size_t>(FRowIdIndex)].SetInteger(RowId);
  // A single integer key left empty is the row id itself.
  const TWriteColumn* Key = nullptr;
  int Keys = 0;
  for (const TWriteColumn& Col : FColumns) {
    if (!Col.InKey) continue;
    ++Keys;
    Key = &Col;
  }
  if (Keys == 1 && Row[static_cast<size_t>(Key->RowIndex)].IsNull() &&
      (Key->Type == ftInteger || Key->Type == ftAutoInc || Key->Type == ftLargeint ||
       Key->Type == ftSmallint))
    Row[static_cast<size_t>(Key->RowIndex)].SetInteger(RowId);
}

std::string TRowWriter::Where(IConnection& C, TUpdateMode Mode, const std::vector<TDBValue>& Old,
                              const std::vector<bool>* Assigned,
                              std::vector<const TDBValue*>& Binds, std::vector<TFieldType>& Types) {
  bool HaveKey = FRowIdIndex >= 0;
  for (const TWriteColumn& Col : FColumns) HaveKey = HaveKey || Col.InKey;
  // Without any key the whole record identifies it.
  if (!HaveKey) Mode = upWhereAll;
  std::string Result;
  auto Add = [&](const std::string& Name, const TDBValue& Value, TFieldType Type) {
    if (!Result.empty()) Result += " AND ";
    if (Value.IsNull()) {
      Result += Quote(C, Name) + " IS NULL";
    } else {
      Result += Quote(C, Name) + " = " + C.ParamMarker(static_cast<int>(Binds.size()));
      Binds.push_back(&Value);
      Types.push_back(Type);
    }
  };
  if (FRowIdIndex >= 0)
    Add(C.RowIdColumn(), Old[static_cast<size_t>(FRowIdIndex)], ftLargeint);
  for (const TWriteColumn& Col : FColumns) {
    const size_t I = static_cast<size_t>(Col.RowIndex);
    if (!Col.Writable) continue;
    bool Use = Col.InKey;
    if (Mode == upWhereAll) Use = Use || !IsBlobType(Col.Type);
    if (Mode == upWhereChanged && Assigned) Use = Use || (I < Assigned->size() && (*Assigned)[I] && !IsBlobType(Col.Type));
    if (Use) Add(Col.Name, Old[I], Col.Type);
  }
  // A modify or delete without a condition would touch every row.
  if (Result.empty()) DatabaseError(consts::SNoUpdateCondition);
  return Result;
}

void TRowWriter::Update(IConnection& C, TUpdateMode Mode, const std::vector<TDBValue>& Old,
                        const std::vector<TDBValue>& Row, const std::vector<bool>& Assigned) {
  std::string Set;
  std::vector<const TDBValue*> Binds;
  std::vector<TFieldType> Types;
  for (const TWriteColumn& Col : FColumns) {
    const size_t I = static_cast<size_t>(Col.RowIndex);
    if (!Col.Writable || I >= Assigned.size() || !Assigned[I]) continue;
    if (!Set.empty()) Set += ", ";
    Set += Quote(C, Col.Name) + " = " + C.ParamMarker(static_cast<int>(Binds.size()));
    Binds.push_back(&Row[I]);
    Types.push_back(Col.Type);
  }
  if (Set.empty()) return;
  const std::string Cond = Where(C, Mode, Old, &Assigned, Binds, Types);
  const std::string SQL = "UPDATE " + Quote(C, FTable) + " SET " + Set + " WHERE " + Cond;
  if (Run(C, SQL, Binds, Types) == 0) DbiError(DBIERR_OPTRECLOCKFAILED, consts::SRecordChanged);
}

void TRowWriter::Delete(IConnection& C, TUpdateMode Mode, const std::vector<TDBValue>& Old) {
  std::vector<const TDBValue*> Binds;
  std::vector<TFieldType> Types;
  const std::string Cond = Where(C, Mode, Old, nullptr, Binds, Types);
  const std::string SQL = "DELETE FROM " + Quote(C, FTable) + " WHERE " + Cond;
  if (Run(C, SQL, Binds, Types) == 0) DbiError(DBIERR_OPTRECLOCKFAILED, consts::SRecordChanged);
}

}  // namespace engine::internal
