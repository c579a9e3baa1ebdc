/*
 * Implements the engine datasets that work through a session's database: the shared base that
 * attaches to a database, queries, and stored procedures. Each use of the database is held as a
 * set-database-flag bit; SetDBFlag runs the step in the object's class slot "SetDBFlag"
 * (DoSetDBFlag here), where the first bit set opens the database through the session and attaches,
 * and clearing the last bit detaches and closes it. Queries and procedures keep a prepared
 * statement and a cursor, made and dropped under the database handle's lock, with a flag bit held
 * while each lives. A query opened with RequestLive over one table holding that table's whole key
 * sets up the row writer, which post, delete and applied updates use. The destructors here close
 * quietly and swallow any exception.
 */
#include "platform/engine/dbtables.h"

#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"
#include "platform/engine/session.h"

namespace engine {

VCL_DEFINE_CLASS(TDBDataSet, TDataSet, [](vcl::TClassBuilder<TDBDataSet>& B) {
  B.String("DatabaseName", &TDBDataSet::DatabaseName, &TDBDataSet::SetDatabaseName);
  B.String("SessionName", &TDBDataSet::SessionName, &TDBDataSet::SetSessionName);
  // DoSetDBFlag is stored as the class's operation entry and SetDBFlag casts the entry back to
  // TSetDBFlagProc, so the two signatures must stay the same.
  B.Operation("SetDBFlag", reinterpret_cast<vcl::TOperation>(&TDBDataSet::DoSetDBFlag));
})

VCL_DEFINE_CLASS(TQuery, TDBDataSet, [](vcl::TClassBuilder<TQuery>& B) {
  B.Boolean("RequestLive", &TQuery::RequestLive, &TQuery::SetRequestLive).WithDefault(0);
  B.Strings("SQL", &TQuery::SQL);
})

VCL_DEFINE_CLASS(TTable, TDBDataSet, [](vcl::TClassBuilder<TTable>& B) {
  B.Boolean("Exclusive", &TTable::Exclusive, &TTable::SetExclusive).WithDefault(0);
  B.String("IndexName", &TTable::IndexName, &TTable::SetIndexName);
  B.String("TableName", &TTable::TableName, &TTable::SetTableName);
})

VCL_DEFINE_CLASS(TStoredProc, TDBDataSet, [](vcl::TClassBuilder<TStoredProc>& B) {
  B.String("StoredProcName", &TStoredProc::StoredProcName, &TStoredProc::SetStoredProcName);
})

// ---------------------------------------------------------------------------
// TDBDataSet

TDBDataSet::TDBDataSet(vcl::TComponent* Owner) : TDataSet(Owner) {}

// Runs after the descendants' destructors; any flag still set is dropped by detaching directly
// rather than through SetDBFlag, and errors from closing are swallowed.
TDBDataSet::~TDBDataSet() {
  try {
    CloseQuietly();
  } catch (...) {
  }
  if (FDatabase) {
    // Detaches even when a flag is still set (a prepared statement).
    FDatabase->RemoveDataSet(this);
    // The database's own session is used, so the close goes to the session that holds it.
    if (TSession* S = FDatabase->Session()) {
      try {
        S->CloseDatabase(FDatabase);
      } catch (...) {
      }
    }
    FDatabase = nullptr;
  }
}

void TDBDataSet::SetSessionName(const std::string& Value) {
  // The name cannot change while the dataset is active or while any flag keeps the database
  // attached, even on an inactive dataset such as a prepared query.
  CheckInactive();
  if (FDBFlags) DatabaseError(consts::SDatabaseOpen);
  FSessionName = Value;
}

void TDBDataSet::SetDatabaseName(const std::string& Value) {
  CheckInactive();
  if (FDBFlags) DatabaseError(consts::SDatabaseOpen);
  FDatabaseName = Value;
}

TSession* TDBDataSet::DBSession() const { return Sessions().FindSession(FSessionName); }

int TDBDataSet::SetDBFlagSlot() {
  // The slot is looked up by name once and cached in a function-local static, which C++
  // initializes on the first call only.
  static const int Slot = TDBDataSet::StaticClass().SlotOf("SetDBFlag");
  return Slot;
}

void TDBDataSet::SetDBFlag(int Flag, bool Value) {
  // The class is taken once the object is complete, so that a destructor
  // (where the dynamic type is already the base) still runs the step of the
  // object's own class.
  if (!FClass) FClass = ClassType();
  auto* Step = reinterpret_cast<TSetDBFlagProc*>(FClass->OperationAt(SetDBFlagSlot()));
  Step(*this, Flag, Value);
}

void TDBDataSet::DoSetDBFlag(TDBDataSet& D, int Flag, bool Value) {
  // Flag is a TDBFlag number: dbfOpened gives 0x1, dbfPrepared 0x2, dbfProcDesc 0x100; numbers
  // must stay below 32 to fit the uint32_t.
  const uint32_t Bit = 1u << Flag;
  if (Value) {
    // Setting a bit already set does nothing, so repeated sets never reopen the database.
    if (D.FDBFlags & Bit) return;
    // Only the change from no bits to one opens and attaches: a query prepared (0x2) and then
    // opened only adds 0x1 and reuses the attached database.
    if (D.FDBFlags == 0) {
      TSession* S = D.DBSession();
      if (!S) DatabaseError(vcl::Format(consts::SSessionNotFound, D.FSessionName));
      if (D.FDatabaseName.empty()) DatabaseError(consts::SDatabaseNameMissing);
      // If OpenDatabase throws, FDatabase and the bits stay unset.
      TDatabase* Db = S->OpenDatabase(D.FDatabaseName);
      Db->AddDataSet(&D);
      D.FDatabase = Db;
      SetCurrentSession(S);
    }
    // The bit is set only after attaching succeeded.
    D.FDBFlags |= Bit;
  } else {
    if (!(D.FDBFlags & Bit)) return;
    D.FDBFlags &= ~Bit;
    // FDatabase is nulled before RemoveDataSet and CloseDatabase, so a throw from either leaves
    // the dataset already detached.
    if (D.FDBFlags == 0 && D.FDatabase) {
      TDatabase* Db = D.FDatabase;
      D.FDatabase = nullptr;
      Db->RemoveDataSet(&D);
      if (TSession* S = Db->Session()) S->CloseDatabase(Db);
    }
  }
}

IConnection& TDBDataSet::Connection() const {
  // Both fail with the not-connected engine error when the dataset is detached or its database has
  // no handle.
  TDBHandle* H = DBHandle();
  if (!H) DbiError(DBIERR_NOTCONNECTED, consts::SNotConnected);
  return H->Connection();
}

vcl::TCriticalSection& TDBDataSet::HandleLock() const {
  TDBHandle* H = DBHandle();
  if (!H) DbiError(DBIERR_NOTCONNECTED, consts::SNotConnected);
  return H->Lock();
}

void TDBDataSet::InitWriter(const std::string& Table, const std::vector<TColumnDesc>& Columns,
                            int RowIdIndex) {
  std::vector<internal::TWriteColumn> Cols;
  for (size_t I = 0; I < Columns.size(); ++I) {
    // The row-id column is left out of the writer's columns; RowIdIndex -1 keeps every column.
    if (static_cast<int>(I) == RowIdIndex) continue;
    const TColumnDesc& C = Columns[I];
    internal::TWriteColumn W;
    // A column with a base column writes under that name; one without keeps its result name and is
    // marked not writable.
    W.Name = C.BaseColumn.empty() ? C.Name : C.BaseColumn;
    W.Type = C.DataType;
    W.InKey = C.InKey;
    W.Writable = !C.BaseColumn.empty();
    // RowIndex keeps the position in the full row: with RowIdIndex 0, the column at 1 is still
    // RowIndex 1.
    W.RowIndex = static_cast<int>(I);
    Cols.push_back(std::move(W));
  }
  FWriter.Init(Table, std::move(Cols), RowIdIndex);
}

void TDBDataSet::ClearWriter() {
  if (TDBHandle* H = DBHandle()) {
    vcl::TLockGuard Guard(H->Lock());
    FWriter.Clear();
  } else {
    FWriter.Clear();
  }
}

void TDBDataSet::InternalPost(bool Inserting, const std::vector<TDBValue>& OldRow,
                              std::vector<TDBValue>& Row, const std::vector<bool>& Assigned) {
  // Without a writer set up by InitWriter, every write reports the dataset as read-only.
  if (!FWriter.Ready()) DatabaseError(consts::SDataSetReadOnly);
  vcl::TLockGuard Guard(HandleLock());
  IConnection& C = Connection();
  if (Inserting) {
    FWriter.Insert(C, Row, Assigned);
  } else if (FWriter.UniqueCondition()) {
    FWriter.Update(C, UpdateMode(), OldRow, Row, Assigned);
  } else {
    // A condition without a key may match several rows: the statement runs
    // in a scope of its own, so that a refused one leaves nothing behind.
    internal::TStatementScope Scope(C);
    FWriter.Update(C, UpdateMode(), OldRow, Row, Assigned);
    // Keep is reached only when Update returned; a throw unwinds the scope without it.
    Scope.Keep();
  }
}

void TDBDataSet::InternalDelete(const std::vector<TDBValue>& Row) {
  if (!FWriter.Ready()) DatabaseError(consts::SDataSetReadOnly);
  vcl::TLockGuard Guard(HandleLock());
  IConnection& C = Connection();
  if (FWriter.UniqueCondition()) {
    FWriter.Delete(C, UpdateMode(), Row);
  } else {
    internal::TStatementScope Scope(C);
    FWriter.Delete(C, UpdateMode(), Row);
    Scope.Keep();
  }
}

void TDBDataSet::InternalApply(TUpdateKind Kind, const std::vector<TDBValue>& OldRow,
                               std::vector<TDBValue>& Row, const std::vector<bool>& Assigned) {
  switch (Kind) {
    case ukInsert: InternalPost(true, OldRow, Row, Assigned); break;
    case ukModify: InternalPost(false, OldRow, Row, Assigned); break;
    // A delete finds its record by OldRow.
    case ukDelete: InternalDelete(OldRow); break;
  }
}

// ---------------------------------------------------------------------------
// TQuery

TQuery::TQuery(vcl::TComponent* Owner)
    : TDBDataSet(Owner), FSQL(std::make_unique<vcl::TStringList>()) {
  // SQL edits are refused while the query is active, and each change drops the statement and
  // re-reads the parameters.
  FSQL->OnChanging = [this](vcl::TObject*) { CheckInactive(); };
  FSQL->OnChange = [this](vcl::TObject*) { QueryChanged(); };
}

TQuery::~TQuery() {
  try {
    CloseQuietly();
    FreeStatement();
  } catch (...) {
  }
  // The handlers capture this and are cleared before FSQL is destroyed, so its destruction cannot
  // call into the partly destroyed query.
  FSQL->OnChange = nullptr;
  FSQL->OnChanging = nullptr;
}

void TQuery::QueryChanged() {
  FreeStatement();
  FText = FSQL->Text();
  while (!FText.empty() && (FText.back() == '\n' || FText.back() == '\r')) FText.pop_back();
  if (FParamCheck) {
    TParams Old;
    Old.Assign(FParams);
    FParams.Clear();
    // Parameters are parsed again from the new text; AssignValues carries over values from the old
    // list.
    FParams.ParseSQL(FText, true);
    FParams.AssignValues(Old);
  }
  // Marks the field definitions stale, so the next use reads them again.
  FieldDefs()->SetUpdated(false);
}

void TQuery::SetRequestLive(bool Value) {
  CheckInactive();
  FRequestLive = Value;
}

void TQuery::FreeStatement() {
  // With nothing to free, the dbfPrepared flag is left as it is.
  if (!FStatement && !FCursor) return;
  if (TDBHandle* H = DBHandle()) {
    vcl::TLockGuard Guard(H->Lock());
    FCursor.reset();
    FStatement.reset();
  } else {
    // The handle is gone; the statement went with its connection.
    (void)FCursor.release();
    (void)FStatement.release();
  }
  FPreparedImplicitly = false;
  FReprepare = false;
  SetDBFlag(dbfPrepared, false);
}

void TQuery::ConnectionClosing() {
  if (!FStatement) return;
  // Only a statement the application prepared is marked for re-preparing; one prepared by an open
  // is just dropped.
  const bool ByApplication = !FPreparedImplicitly;
  FreeStatement();
  FReprepare = ByApplication;
}

void TQuery::SetPrepared(bool Value) {
  if (Value == Prepared()) return;
  if (!Value) {
    CheckInactive();
    FreeStatement();
    return;
  }
  // Rebuilds FText from SQL when the text was not taken yet.
  if (FText.empty() && FSQL->Count() > 0) QueryChanged();
  if (vcl::Trim(FText).empty()) DatabaseError(consts::SNoSQLStatement);
  // The flag is set first so the database is attached for Connection(); on failure clearing it
  // detaches again if it was the only bit.
  SetDBFlag(dbfPrepared, true);
  try {
    vcl::TLockGuard Guard(HandleLock());
    IConnection& C = Connection();
    // Rewrites the text into the driver's markers and fills FParamPositions, the
    // marker-to-parameter map BindParams reads.
    const std::string DriverText = internal::ReplaceParamMarkers(FText, C, FParams, FParamPositions);
    FStatement = C.Prepare(DriverText);
    FReprepare = false;
  } catch (...) {
    SetDBFlag(dbfPrepared, false);
    throw;
  }
}

void TQuery::BindParams() {
  FStatement->ClearBindings();
  for (size_t I = 0; I < FParamPositions.size(); ++I) {
    const TParam* P = FParams.Items(FParamPositions[I]);
    // Output and result parameters may stay unbound; every marker is bound in marker order.
    if (!P->Bound() && P->ParamType() != ptOutput && P->ParamType() != ptResult)
      DatabaseError(vcl::Format(consts::SNoParameterValue, P->Name()));
    FStatement->BindParam(static_cast<int>(I), P->DBValue(), P->DataType());
  }
}

void TQuery::DefineFields(const std::vector<TColumnDesc>& Columns) {
  TFieldDefs& Defs = *FieldDefs();
  Defs.Clear();
  for (const TColumnDesc& C : Columns) {
    TFieldDef* D = Defs.Add(C.Name, C.DataType, C.Size, C.Required);
    D->Precision = C.Precision;
    // Autoincrement columns are read-only as well.
    D->ReadOnly = C.ReadOnly || C.AutoInc;
    D->InKey = C.InKey;
    D->Origin = C.Origin;
  }
}

void TQuery::InternalOpen() {
  if (!Prepared()) {
    // A re-prepare stands for the statement the application had prepared, so it is not marked
    // implicit and close keeps it.
    const bool Implicitly = !FReprepare;
    Prepare();
    FPreparedImplicitly = Implicitly;
  }
  SetDBFlag(dbfOpened, true);
  try {
    vcl::TLockGuard Guard(HandleLock());
    if (!FStatement->ReturnsRows()) DatabaseError(consts::SNoResultSet);
    BindParams();
    FCursor = FStatement->OpenCursor();
    FColumns = FCursor->Columns();
    DefineFields(FColumns);
  } catch (...) {
    {
      vcl::TLockGuard Guard(HandleLock());
      // The cursor is dropped under the lock; an implicit statement goes too, and the flag is
      // cleared, which detaches if it was the last bit.
      FCursor.reset();
    }
    if (FPreparedImplicitly) FreeStatement();
    SetDBFlag(dbfOpened, false);
    throw;
  }
  FCanModify = false;
  FLiveTable.clear();
  if (FRequestLive) {
    // Live only when every column comes straight from one table and the
    // columns hold its whole primary key: without the key, a modify or delete
    // could not tell the record from others with the same values.
    std::string Table;
    bool Single = !FColumns.empty();
    size_t KeyColumns = 0;
    for (const TColumnDesc& C : FColumns) {
      // Table names compare case-insensitively; a column with no base table makes the query
      // read-only.
      if (C.BaseTable.empty() || (!Table.empty() && !vcl::SameText(Table, C.BaseTable))) {
        Single = false;
        break;
      }
      Table = C.BaseTable;
      if (C.InKey) ++KeyColumns;
    }
    if (Single) {
      vcl::TLockGuard Guard(HandleLock());
      size_t TableKeys = 0;
      try {
        for (const TColumnDesc& C : Connection().DescribeTable(Table))
          if (C.InKey) ++TableKeys;
      } catch (const EDBEngineError&) {
        TableKeys = 0;  // a table the driver cannot describe is not written
      }
      // A table keyed on 2 columns with only 1 selected gives 1 >= 2, false, so the query stays
      // read-only; a table without a key is never live.
      Single = TableKeys > 0 && KeyColumns >= TableKeys;
    }
    if (Single) {
      FLiveTable = Table;
      FCanModify = true;
      // -1: a query carries no row-id column.
      InitWriter(Table, FColumns, -1);
    }
  }
}

void TQuery::InternalClose() {
  if (TDBHandle* H = DBHandle()) {
    vcl::TLockGuard Guard(H->Lock());
    FCursor.reset();
    FWriter.Clear();
  } else {
    FWriter.Clear();
    (void)FCursor.release();
  }
  FCanModify = false;
  SetDBFlag(dbfOpened, false);
  // An implicitly prepared statement goes with the close; one the application prepared stays.
  if (FPreparedImplicitly) FreeStatement();
}

bool TQuery::FetchRecord(TDBValue* Row) {
  if (!FCursor) return false;
  vcl::TLockGuard Guard(DBHandle()->Lock());
  return FCursor->Fetch(Row);
}

void TQuery::InternalInitFieldDefs() {
  // The statement's columns are known once it runs: open and close it.
  Open();
  // Running the statement is how its columns become known.
  Close();
}

bool TQuery::CanModify() const { return FCanModify && !ReadOnly(); }

void TQuery::ExecSQL() {
  CheckInactive();
  // A statement prepared here goes after the run, unless it stands for one
  // the application had prepared.
  const bool WasPrepared = Prepared() || FReprepare;
  if (!Prepared()) Prepare();
  SetDBFlag(dbfExecSQL, true);
  try {
    vcl::TLockGuard Guard(HandleLock());
    BindParams();
    FRowsAffected = FStatement->Execute();
  } catch (...) {
    if (!WasPrepared) FreeStatement();
    SetDBFlag(dbfExecSQL, false);
    throw;
  }
  if (!WasPrepared) FreeStatement();
  SetDBFlag(dbfExecSQL, false);
}

void TQuery::ExecDirect() {
  CheckInactive();
  if (FText.empty() && FSQL->Count() > 0) QueryChanged();
  // ExecDirect checks the text as SetPrepared does but binds no parameters.
  if (vcl::Trim(FText).empty()) DatabaseError(consts::SNoSQLStatement);
  SetDBFlag(dbfExecSQL, true);
  try {
    vcl::TLockGuard Guard(HandleLock());
    FRowsAffected = Connection().ExecDirect(FText);
  } catch (...) {
    SetDBFlag(dbfExecSQL, false);
    throw;
  }
  SetDBFlag(dbfExecSQL, false);
}

// Runs the prepared statement again with the current parameter values on a new cursor.
void TQuery::InternalRefresh() {
  vcl::TLockGuard Guard(HandleLock());
  FCursor.reset();
  BindParams();
  FCursor = FStatement->OpenCursor();
}

// ---------------------------------------------------------------------------
// TStoredProc

TStoredProc::TStoredProc(vcl::TComponent* Owner) : TDBDataSet(Owner) {}

TStoredProc::~TStoredProc() {
  try {
    CloseQuietly();
    SetPrepared(false);
  } catch (...) {
  }
}

void TStoredProc::SetStoredProcName(const std::string& Value) {
  CheckInactive();
  // Changing the procedure unprepares it and clears the parameters, so no values carry over to the
  // new one.
  SetPrepared(false);
  FStoredProcName = Value;
  FParams.Clear();
}

void TStoredProc::SetPrepared(bool Value) {
  if (Value == FPrepared) return;
  if (!Value) {
    if (TDBHandle* H = DBHandle()) {
      vcl::TLockGuard Guard(H->Lock());
      FCursor.reset();
      FStatement.reset();
    }
    FPrepared = false;
    SetDBFlag(dbfProcDesc, false);
    return;
  }
  if (FStoredProcName.empty()) DatabaseError(consts::SNoStoredProcName);
  SetDBFlag(dbfProcDesc, true);
  try {
    vcl::TLockGuard Guard(HandleLock());
    IConnection& C = Connection();
    // Parameters are rebuilt from the driver's description; values of same-named ones carry over
    // through AssignValues.
    const std::vector<TProcParamDesc> Descs = C.DescribeStoredProc(FStoredProcName);
    TParams Old;
    Old.Assign(FParams);
    FParams.Clear();
    for (const TProcParamDesc& D : Descs) FParams.CreateParam(D.DataType, D.Name, D.ParamType);
    FParams.AssignValues(Old);
    FStatement = C.Prepare(C.StoredProcCall(FStoredProcName, Descs));
  } catch (...) {
    SetDBFlag(dbfProcDesc, false);
    throw;
  }
  // FPrepared is set only after success; dbfProcDesc stays set for as long as the procedure is
  // prepared.
  FPrepared = true;
}

void TStoredProc::ConnectionClosing() { SetPrepared(false); }

void TStoredProc::ExecProc() {
  CheckInactive();
  // Does nothing when already prepared; the statement stays prepared after the run.
  Prepare();
  SetDBFlag(dbfExecProc, true);
  try {
    vcl::TLockGuard Guard(HandleLock());
    int Marker = 0;
    FStatement->ClearBindings();
    // Markers count only input-side parameters: with (in a, out b, in c), a binds at 0 and c at 1.
    for (int I = 0; I < FParams.Count(); ++I) {
      const TParam* P = FParams.Items(I);
      if (P->ParamType() == ptOutput || P->ParamType() == ptResult) continue;
      FStatement->BindParam(Marker++, P->DBValue(), P->DataType());
    }
    if (FStatement->ReturnsRows()) {
      // Output parameters come back as the one row of the call.
      auto Cursor = FStatement->OpenCursor();
      const auto& Cols = Cursor->Columns();
      std::vector<TDBValue> Row(Cols.size());
      // Only the first row is read; parameters are matched to columns by name, and input-only ones
      // keep their values.
      if (!Row.empty() && Cursor->Fetch(Row.data())) {
        for (size_t C = 0; C < Cols.size(); ++C)
          if (TParam* P = FParams.FindParam(Cols[C].Name))
            if (P->ParamType() != ptInput) P->SetDBValue(Row[C]);
      }
    } else {
      FStatement->Execute();
    }
  } catch (...) {
    SetDBFlag(dbfExecProc, false);
    throw;
  }
  SetDBFlag(dbfExecProc, false);
}

void TStoredProc::InternalOpen() {
  Prepare();
  SetDBFlag(dbfOpened, true);
  try {
    vcl::TLockGuard Guard(HandleLock());
    int Marker = 0;
    FStatement->ClearBindings();
    for (int I = 0; I < FParams.Count(); ++I) {
      const TParam* P = FParams.Items(I);
      if (P->ParamType() == ptOutput || P->ParamType() == ptResult) continue;
      FStatement->BindParam(Marker++, P->DBValue(), P->DataType());
    }
    FCursor = FStatement->OpenCursor();
    TFieldDefs& Defs = *FieldDefs();
    Defs.Clear();
    for (const TColumnDesc& C : FCursor->Columns()) {
      TFieldDef* D = Defs.Add(C.Name, C.DataType, C.Size, C.Required);
      // Every field is read-only and no writer is set up, so a procedure's rows cannot be edited.
      D->ReadOnly = true;
      D->Origin = C.Origin;
    }
  } catch (...) {
    SetDBFlag(dbfOpened, false);
    throw;
  }
}

void TStoredProc::InternalClose() {
  if (TDBHandle* H = DBHandle()) {
    vcl::TLockGuard Guard(H->Lock());
    FCursor.reset();
  }
  // The statement stays prepared after close, and dbfProcDesc keeps the database attached.
  SetDBFlag(dbfOpened, false);
}

bool TStoredProc::FetchRecord(TDBValue* Row) {
  if (!FCursor) return false;
  vcl::TLockGuard Guard(DBHandle()->Lock());
  return FCursor->Fetch(Row);
}

}  // namespace engine
