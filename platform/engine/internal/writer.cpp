/*
 * Builds and runs the INSERT, UPDATE and DELETE statements that write one row of a table, from
 * column descriptions given to Init. Statements are prepared once and reused: updates and deletes
 * by their SQL text, inserts by the set of assigned columns, and the identifier quote character is
 * read from the connection on first use. Init must come before any write, because every statement
 * builds on its table and columns. TStatementScope wraps one write in a transaction or savepoint,
 * undone on destruction unless Keep was called.
 */
#include "platform/engine/internal/writer.h"

#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"

namespace engine::internal {

namespace {
// Savepoints of nested scopes share the name: each release or rollback
// applies to the newest savepoint of that name.
constexpr const char* kSavepoint = "corvane_row";
}  // namespace

// Both caches are emptied because their statements were built for the previous table and columns,
// and the quote character is read again on next use.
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

// Uses the same key test as Where: a row id or a writable key column makes a unique condition.
bool TRowWriter::UniqueCondition() const {
  if (FRowIdIndex >= 0) return true;
  for (const TWriteColumn& Col : FColumns)
    if (Col.InKey && Col.Writable) return true;
  return false;
}

// A zero quote character leaves names unquoted. The const_cast only fills the lazy cache.
std::string TRowWriter::Quote(IConnection& C, const std::string& Name) const {
  if (!FQuoteKnown) {
    auto* Self = const_cast<TRowWriter*>(this);
    Self->FQuote = 0;
    C.GetProperty(dbQUOTECHAR, &Self->FQuote, 1);
    Self->FQuoteKnown = true;
  }
  return FQuote ? QuoteIdentifier(Name, FQuote) : Name;
}

std::string TRowWriter::QuotedTable(IConnection& C) const {
  // The empty name is only quoted so that FQuote is set before it is read below.
  Quote(C, std::string());  // learns the quote character
  return FQuote ? QuoteQualifiedName(FTable, FQuote) : FTable;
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

// No row means the old values no longer match a row; several mean the condition was not unique.
// Both raise the optimistic-lock error.
void TRowWriter::CheckOneRow(int64_t Rows) const {
  if (Rows == 0) DbiError(DBIERR_OPTRECLOCKFAILED, consts::SRecordChanged);
  if (Rows > 1)
    DbiError(DBIERR_OPTRECLOCKFAILED, vcl::Format(consts::STooManyRecords, static_cast<int>(Rows)));
}

void TRowWriter::Insert(IConnection& C, std::vector<TDBValue>& Row, const std::vector<bool>& Assigned) {
  // One character per column, '1' when writable, updatable and assigned: with three columns and
  // only the second assigned, the mask is "010" and keys the cached insert.
  FMask.assign(FColumns.size(), '0');
  for (size_t K = 0; K < FColumns.size(); ++K) {
    const TWriteColumn& Col = FColumns[K];
    const size_t I = static_cast<size_t>(Col.RowIndex);
    if (Col.Writable && Col.InUpdate && I < Assigned.size() && Assigned[I]) FMask[K] = '1';
  }
  const bool HasRowId = !C.RowIdColumn().empty();
  auto It = FInserts.find(FMask);
  if (It == FInserts.end()) {
    TInsert Ins;
    std::string Names, Markers, Returning;
    for (size_t K = 0; K < FColumns.size(); ++K) {
      const TWriteColumn& Col = FColumns[K];
      if (FMask[K] != '1') {
        // What the table fills in is read back where no row id can find it.
        if (!HasRowId && Col.Writable) {
          if (!Returning.empty()) Returning += ", ";
          Returning += Quote(C, Col.Name);
          Ins.Returning.push_back(static_cast<int>(K));
        }
        continue;
      }
      if (!Names.empty()) {
        Names += ", ";
        Markers += ", ";
      }
      Names += Quote(C, Col.Name);
      Markers += C.ParamMarker(static_cast<int>(Ins.Columns.size()));
      Ins.Columns.push_back(static_cast<int>(K));
    }
    // With no assigned column, every value comes from the table's defaults.
    std::string SQL =
        Names.empty() ? "INSERT INTO " + QuotedTable(C) + " DEFAULT VALUES"
                      : "INSERT INTO " + QuotedTable(C) + " (" + Names + ") VALUES (" + Markers + ")";
    if (!Returning.empty()) SQL += " RETURNING " + Returning;
    Ins.Statement = C.Prepare(SQL);
    It = FInserts.emplace(FMask, std::move(Ins)).first;
  }
  IStatement& S = *It->second.Statement;
  const std::vector<int>& Cols = It->second.Columns;
  for (size_t M = 0; M < Cols.size(); ++M) {
    const TWriteColumn& Col = FColumns[static_cast<size_t>(Cols[M])];
    S.BindParam(static_cast<int>(M), Row[static_cast<size_t>(Col.RowIndex)], Col.Type);
  }
  const std::vector<int>& Back = It->second.Returning;
  // When values are read back, the insert runs through the cursor instead of Execute, and the row
  // id step is skipped. If no row is fetched, Row keeps its values.
  if (!Back.empty()) {
    std::vector<TDBValue> Values(Back.size());
    std::unique_ptr<ICursor> Cursor = S.OpenCursor();
    if (Cursor->Fetch(Values.data())) {
      for (size_t M = 0; M < Back.size(); ++M)
        Row[static_cast<size_t>(FColumns[static_cast<size_t>(Back[M])].RowIndex)] = std::move(Values[M]);
    }
    return;
  }
  S.Execute();
  if (!HasRowId) return;
  const int64_t RowId = C.LastInsertRowId();
  if (FRowIdIndex >= 0) Row[static_cast<size_t>(FRowIdIndex)].SetInteger(RowId);
  // A single integer key left empty is the row id itself.
  const TWriteColumn* Key = nullptr;
  // Counts every key column, writable or not. The row id goes only to a sole key that is still
  // null and of an integer type.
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
  for (const TWriteColumn& Col : FColumns) HaveKey = HaveKey || (Col.InKey && Col.Writable);
  // Without any key the whole record identifies it.
  if (!HaveKey) Mode = upWhereAll;
  std::string Result;
  // Null is matched with IS NULL, since = NULL matches no row, and it binds nothing. Binds keeps
  // pointers into Old, so Old must outlive the statement run.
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
  // The row id column comes first and is compared as a 64-bit integer.
  if (FRowIdIndex >= 0)
    Add(C.RowIdColumn(), Old[static_cast<size_t>(FRowIdIndex)], ftLargeint);
  for (const TWriteColumn& Col : FColumns) {
    const size_t I = static_cast<size_t>(Col.RowIndex);
    if (!Col.Writable) continue;
    // Blob columns are left out of compared columns, though a key column is used whatever its
    // type.
    const bool Comparable = Col.InWhere && !IsBlobType(Col.Type);
    bool Use = Col.InKey;
    // Key columns are always used. upWhereAll adds every comparable column, upWhereChanged only
    // the assigned ones, and Delete passes no Assigned, so there it uses keys alone.
    if (Mode == upWhereAll) Use = Use || Comparable;
    if (Mode == upWhereChanged && Assigned)
      Use = Use || (I < Assigned->size() && (*Assigned)[I] && Comparable);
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
    if (!Col.Writable || !Col.InUpdate || I >= Assigned.size() || !Assigned[I]) continue;
    if (!Set.empty()) Set += ", ";
    Set += Quote(C, Col.Name) + " = " + C.ParamMarker(static_cast<int>(Binds.size()));
    // SET values are bound before the WHERE values in one vector: with two SET columns using
    // markers 0 and 1, the first WHERE value gets marker 2.
    Binds.push_back(&Row[I]);
    Types.push_back(Col.Type);
  }
  // Nothing assigned means no statement runs and no row count is checked.
  if (Set.empty()) return;
  const std::string Cond = Where(C, Mode, Old, &Assigned, Binds, Types);
  const std::string SQL = "UPDATE " + QuotedTable(C) + " SET " + Set + " WHERE " + Cond;
  CheckOneRow(Run(C, SQL, Binds, Types));
}

void TRowWriter::Delete(IConnection& C, TUpdateMode Mode, const std::vector<TDBValue>& Old) {
  std::vector<const TDBValue*> Binds;
  std::vector<TFieldType> Types;
  const std::string Cond = Where(C, Mode, Old, nullptr, Binds, Types);
  const std::string SQL = "DELETE FROM " + QuotedTable(C) + " WHERE " + Cond;
  CheckOneRow(Run(C, SQL, Binds, Types));
}

// ---------------------------------------------------------------------------

TStatementScope::TStatementScope(IConnection& C) : FConnection(C) {
  // Inside a caller's transaction a savepoint marks the write. Otherwise the scope starts its own
  // transaction, read committed for SQL-based connections, dirty read for others.
  if (C.InTransaction()) {
    C.ExecDirect(std::string("SAVEPOINT ") + kSavepoint);
  } else {
    C.StartTransaction(C.IsSQLBased() ? tiReadCommitted : tiDirtyRead);
    FOwnTransaction = true;
  }
}

TStatementScope::~TStatementScope() {
  if (FDone) return;
  // Undoing must not raise from a destructor; a connection that fails here
  // has lost the transaction, and its next use reports that.
  try {
    // A transaction already ended leaves nothing to undo.
    if (!FConnection.InTransaction()) return;
    if (FOwnTransaction) {
      FConnection.Rollback();
    } else {
      // Rolling back to a savepoint keeps it, so it is released afterwards to pop it.
      FConnection.ExecDirect(std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint);
      FConnection.ExecDirect(std::string("RELEASE SAVEPOINT ") + kSavepoint);
    }
  } catch (const std::exception&) {
  }
}

// If Commit or the release throws, FDone stays false and the destructor still undoes the write.
void TStatementScope::Keep() {
  if (FOwnTransaction) FConnection.Commit();
  else FConnection.ExecDirect(std::string("RELEASE SAVEPOINT ") + kSavepoint);
  FDone = true;
}

}  // namespace engine::internal
