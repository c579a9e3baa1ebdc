/*
 * Builds the SQL for a table dataset and runs it through the connection: SelectSQL and OpenCursor
 * make the SELECT with its ORDER BY and the field definitions, while CreateTable, AddIndex and the
 * other table statements go through WithTable. WithTable raises the dbfTable flag and holds the
 * handle lock for the call. Statements that read or change the cursor hold the handle lock too.
 * Quoted and CreateIndexSQL build identifiers and index statements from the connection's quote
 * character. TOwnTransaction lets CreateTable replace a table either within a transaction of its
 * own or inside the caller's transaction.
 */
#include <algorithm>

#include "platform/engine/dbconsts.h"
#include "platform/engine/dbtables.h"
#include "platform/engine/errors.h"

namespace engine {

namespace {

// A quote character of zero leaves Name as it is; any other character goes to QuoteIdentifier.
std::string Quoted(IConnection& C, const std::string& Name) {
  char Q = 0;
  C.GetProperty(dbQUOTECHAR, &Q, 1);
  return Q ? QuoteIdentifier(Name, Q) : Name;
}

// With ixExpression, Fields is used as raw SQL. Otherwise each ";"-separated name is quoted and
// gets its own collation and direction. For example, Fields "a;b", DescFields "b" and ixUnique
// give CREATE UNIQUE INDEX "i" ON "t" ("a", "b" DESC).
std::string CreateIndexSQL(IConnection& C, const std::string& Table, const std::string& Name,
                           const std::string& Fields, TIndexOptions Options,
                           const std::string& DescFields) {
  std::string Columns;
  if (Options & ixExpression) {
    Columns = Fields;
  } else {
    const std::vector<std::string> Desc = SplitFieldNames(DescFields);
    for (const std::string& F : SplitFieldNames(Fields)) {
      if (!Columns.empty()) Columns += ", ";
      Columns += Quoted(C, F);
      if (Options & ixCaseInsensitive) Columns += " COLLATE NOCASE";
      // A column sorts descending when ixDescending covers the whole index, or when it is named in
      // DescFields (letter case ignored).
      const bool D = (Options & ixDescending) ||
                     std::any_of(Desc.begin(), Desc.end(),
                                 [&](const std::string& N) { return vcl::SameText(N, F); });
      if (D) Columns += " DESC";
    }
  }
  return std::string("CREATE ") + ((Options & ixUnique) ? "UNIQUE " : "") + "INDEX " +
         Quoted(C, Name) + " ON " + Quoted(C, Table) + " (" + Columns + ")";
}

// A transaction of its own when the connection has none: rolled back unless
// committed. Inside the caller's transaction it does nothing.
class TOwnTransaction {
 public:
  // FConnection is kept only when this object started the transaction; nullptr marks "inside the
  // caller's transaction" for both Own and the destructor.
  explicit TOwnTransaction(IConnection& C) : FConnection(C.InTransaction() ? nullptr : &C) {
    if (FConnection) FConnection->StartTransaction(tiDirtyRead);
  }
  // The destructor rolls back only when Commit was never reached, so an exception leaving the
  // caller's block undoes the work.
  ~TOwnTransaction() {
    if (!FConnection) return;
    try {
      FConnection->Rollback();
    } catch (const vcl::Exception&) {
      // The error that ended the work is the one the caller sees.
    }
  }
  TOwnTransaction(const TOwnTransaction&) = delete;
  TOwnTransaction& operator=(const TOwnTransaction&) = delete;
  bool Own() const { return FConnection != nullptr; }
  void Commit() {
    if (!FConnection) return;
    FConnection->Commit();
    // Clearing the pointer after a successful commit keeps the destructor from rolling back.
    FConnection = nullptr;
  }

 private:
  IConnection* FConnection;
};
}  // namespace

TTable::TTable(vcl::TComponent* Owner)
    : TDBDataSet(Owner), FIndexFiles(std::make_unique<vcl::TStringList>()) {}

TTable::~TTable() {
  try {
    CloseQuietly();
  } catch (...) {
  }
}

// The name can change only while the table is closed. Index definitions are marked for reading
// again when any of them is not a primary index.
void TTable::SetTableName(const std::string& Value) {
  CheckInactive();
  FTableName = Value;
  for (int I = 0; I < IndexDefs()->Count(); ++I)
    if (!(IndexDefs()->Items(I)->Options & ixPrimary)) IndexDefs()->SetUpdated(false);
}

void TTable::SetExclusive(bool Value) {
  CheckInactive();
  FExclusive = Value;
}

void TTable::SetTableType(TTableType Value) {
  CheckInactive();
  FTableType = Value;
}

// Setting an index name clears the field-name ordering and the reverse also holds, so that only
// one ordering source is set at a time.
void TTable::SetIndexName(const std::string& Value) {
  FIndexName = Value;
  FIndexFieldNames.clear();
  if (Active()) Refresh();
}

void TTable::SetIndexFieldNames(const std::string& Value) {
  FIndexFieldNames = Value;
  FIndexName.clear();
  if (Active()) Refresh();
}

void TTable::CheckTableName() const {
  if (FTableName.empty()) DatabaseError(consts::SNoTableName);
}

void TTable::CheckTableType() const {
  if (FTableType != ttDefault)
    DbiError(DBIERR_NOTSUPPORTED,
             vcl::Format(consts::STableTypeNotSupported, static_cast<int>(FTableType)));
}

// The dbfTable flag is cleared on both the normal and the exception path. The handle lock is
// released before the flag drops.
template <class F>
void TTable::WithTable(F&& Fn) {
  CheckTableName();
  SetDBFlag(dbfTable, true);
  try {
    vcl::TLockGuard Guard(HandleLock());
    Fn(Connection());
  } catch (...) {
    SetDBFlag(dbfTable, false);
    throw;
  }
  SetDBFlag(dbfTable, false);
}

// Every column described is listed. When the table has no key columns and the connection has a row
// id column, that column is appended last and AddRowId is set for OpenCursor.
std::string TTable::SelectSQL(IConnection& C, bool& AddRowId) {
  const std::vector<TColumnDesc> Columns = C.DescribeTable(FTableName);
  std::string List;
  std::vector<std::string> Keys;
  for (const TColumnDesc& Col : Columns) {
    if (!List.empty()) List += ", ";
    List += Quoted(C, Col.Name);
    if (Col.InKey) Keys.push_back(Col.Name);
  }
  AddRowId = Keys.empty() && !C.RowIdColumn().empty();
  if (AddRowId) List += ", " + C.RowIdColumn();
  std::vector<std::string> Order;
  std::vector<bool> Descending;
  // The order comes from the named index (an unknown name raises SIndexNotFound), otherwise from
  // FIndexFieldNames, otherwise from the key columns, and as a last resort from the row id.
  if (!FIndexName.empty()) {
    bool Found = false;
    for (const TIndexDesc& D : C.GetIndexDescs(FTableName)) {
      if (!vcl::SameText(D.Name, FIndexName)) continue;
      Found = true;
      Order = SplitFieldNames(D.Fields);
      // Only a named index can give DESC. The flag applies to all of its fields, and orderings
      // taken from FIndexFieldNames or the key columns always sort ascending.
      Descending.assign(Order.size(), (D.Options & ixDescending) != 0);
    }
    if (!Found) DatabaseError(vcl::Format(consts::SIndexNotFound, FIndexName));
  } else if (!FIndexFieldNames.empty()) {
    Order = SplitFieldNames(FIndexFieldNames);
  } else if (!Keys.empty()) {
    Order = Keys;
  }
  std::string SQL = "SELECT " + List + " FROM " + Quoted(C, FTableName);
  if (!Order.empty()) {
    SQL += " ORDER BY ";
    for (size_t I = 0; I < Order.size(); ++I) {
      if (I) SQL += ", ";
      SQL += Quoted(C, Order[I]);
      if (I < Descending.size() && Descending[I]) SQL += " DESC";
    }
  } else if (AddRowId) {
    SQL += " ORDER BY " + C.RowIdColumn();
  }
  return SQL;
}

// The cursor is dropped before a new statement replaces FStatement, so the old cursor never
// outlives its statement.
void TTable::OpenCursor() {
  IConnection& C = Connection();
  bool AddRowId = false;
  FCursor.reset();
  FStatement = C.Prepare(SelectSQL(C, AddRowId));
  FCursor = FStatement->OpenCursor();
  std::vector<TColumnDesc> Columns = FCursor->Columns();
  TFieldDefs& Defs = *FieldDefs();
  Defs.Clear();
  for (size_t I = 0; I < Columns.size(); ++I) {
    const TColumnDesc& Col = Columns[I];
    TFieldDef* D = Defs.Add(Col.Name, Col.DataType, Col.Size, Col.Required);
    D->Precision = Col.Precision;
    D->ReadOnly = Col.AutoInc;
    D->InKey = Col.InKey;
    D->Origin = Col.Origin;
    // The appended row id is the last column. For columns a, b with no key, the cursor gives a, b,
    // rowid, and index 2 is hidden and passed to InitWriter.
    D->Hidden = AddRowId && I + 1 == Columns.size();
  }
  // The writer reads its table name as qualified; a table's name is one identifier.
  InitWriter(JoinQualifiedName({FTableName}), Columns,
             AddRowId ? static_cast<int>(Columns.size()) - 1 : -1);
}

// Index files raise an error before anything is opened.
void TTable::InternalOpen() {
  CheckTableName();
  CheckTableType();
  if (FIndexFiles->Count() > 0) {
    // Index files are a feature of file-based table formats.
    DbiError(DBIERR_NOTSUPPORTED, consts::SIndexFilesNotSupported);
  }
  SetDBFlag(dbfOpened, true);
  try {
    vcl::TLockGuard Guard(HandleLock());
    OpenCursor();
    // An exclusive table takes a write lock after the cursor opens. FLocked tells InternalClose to
    // release it.
    if (FExclusive) {
      Connection().LockTable(FTableName, ltWriteLock);
      FLocked = true;
    }
  } catch (...) {
    {
      vcl::TLockGuard Guard(HandleLock());
      FCursor.reset();
      FStatement.reset();
      FWriter.Clear();
    }
    SetDBFlag(dbfOpened, false);
    throw;
  }
}

void TTable::InternalClose() {
  if (TDBHandle* H = DBHandle()) {
    vcl::TLockGuard Guard(H->Lock());
    FCursor.reset();
    FStatement.reset();
    FWriter.Clear();
    // FLocked is cleared before unlocking, so a failed unlock is not tried again on a later close.
    if (FLocked) {
      FLocked = false;
      try {
        H->Connection().UnlockTable(FTableName, ltWriteLock);
      } catch (...) {
        // The connection ends the lock at the latest when it closes.
      }
    }
  } else {
    (void)FCursor.release();
    (void)FStatement.release();
    FWriter.Clear();
  }
  SetDBFlag(dbfOpened, false);
}

// Returns false when no cursor is open; otherwise fetches into Row under the database handle's
// lock.
bool TTable::FetchRecord(TDBValue* Row) {
  if (!FCursor) return false;
  vcl::TLockGuard Guard(DBHandle()->Lock());
  return FCursor->Fetch(Row);
}

// Opens a new cursor on the statement already prepared; the SELECT text is not built again.
void TTable::InternalRefresh() {
  vcl::TLockGuard Guard(HandleLock());
  FCursor.reset();
  FCursor = FStatement->OpenCursor();
}

// Reads the column descriptions directly from the table without opening a cursor. Unlike
// OpenCursor, this adds no row id column and sets no ReadOnly flags.
void TTable::InternalInitFieldDefs() {
  WithTable([&](IConnection& C) {
    TFieldDefs& Defs = *FieldDefs();
    Defs.Clear();
    for (const TColumnDesc& Col : C.DescribeTable(FTableName)) {
      TFieldDef* D = Defs.Add(Col.Name, Col.DataType, Col.Size, Col.Required);
      D->Precision = Col.Precision;
      D->InKey = Col.InKey;
      D->Origin = Col.Origin;
    }
  });
}

void TTable::InternalInitIndexDefs() {
  WithTable([&](IConnection& C) {
    TIndexDefs& Defs = *IndexDefs();
    Defs.Clear();
    for (const TIndexDesc& D : C.GetIndexDescs(FTableName)) {
      TIndexDef* Def = Defs.Add(D.Name, D.Fields, D.Options);
      Def->Fields = D.Fields;
      Def->Expression = D.Expression;
      Def->Source = D.Source;
    }
  });
}

// Update reads the index definitions again when they are marked stale, before the names are
// copied.
void TTable::GetIndexNames(vcl::TStrings& List) {
  IndexDefs()->Update();
  List.BeginUpdate();
  List.Clear();
  for (int I = 0; I < IndexDefs()->Count(); ++I) List.Add(IndexDefs()->Items(I)->Name);
  List.EndUpdate();
}

void TTable::CreateTable() {
  CheckInactive();
  CheckTableType();
  WithTable([&](IConnection& C) {
    const TFieldDefs& Defs = *FieldDefs();
    const TIndexDefs& Indexes = *IndexDefs();
    // When several index definitions carry ixPrimary, the last one found gives the key.
    const TIndexDef* Primary = nullptr;
    for (int I = 0; I < Indexes.Count(); ++I)
      if (Indexes.Items(I)->Options & ixPrimary) Primary = Indexes.Items(I);
    std::string Columns;
    bool AutoIncKey = false;
    for (int I = 0; I < Defs.Count(); ++I) {
      const TFieldDef* D = Defs.Items(I);
      if (!Columns.empty()) Columns += ", ";
      Columns += Quoted(C, D->Name) + " ";
      // An AutoInc field with a row id available becomes the table's key itself. The separate
      // PRIMARY KEY clause is then left out, because a table can have only one key.
      if (D->DataType == ftAutoInc && !C.RowIdColumn().empty()) {
        // The row id itself: a key the engine assigns.
        Columns += "INTEGER PRIMARY KEY AUTOINCREMENT";
        AutoIncKey = true;
        continue;
      }
      Columns += C.ColumnTypeSQL(D->DataType, D->Size, D->Precision);
      if (D->Required) Columns += " NOT NULL";
    }
    if (Primary && !AutoIncKey) {
      Columns += ", PRIMARY KEY (";
      bool First = true;
      for (const std::string& F : SplitFieldNames(Primary->Fields)) {
        if (!First) Columns += ", ";
        Columns += Quoted(C, F);
        First = false;
      }
      Columns += ")";
    }
    // The table and its indexes, made under Name with index names from Prefix.
    auto Create = [&](const std::string& Name, const std::string& Prefix) {
      C.ExecDirect("CREATE TABLE " + Quoted(C, Name) + " (" + Columns + ")");
      for (int I = 0; I < Indexes.Count(); ++I) {
        const TIndexDef* D = Indexes.Items(I);
        if (D->Options & ixPrimary) continue;
        C.ExecDirect(CreateIndexSQL(C, Name, Prefix + D->Name,
                                    D->Options & ixExpression ? D->Expression : D->Fields,
                                    D->Options, D->DescFields));
      }
    };
    // The old table goes only together with a complete new one: in a
    // transaction of its own, or, inside the caller's transaction, after the
    // definition was tried on a scratch table (the caller may still commit
    // after a failure, and nothing may be dropped then).
    TOwnTransaction Transaction(C);
    if (!Transaction.Own()) {
      // Inside the caller's transaction nothing can be rolled back, so the full definition is
      // first built on a scratch table and dropped again. Its index names get the scratch prefix
      // so they differ from the names the real indexes will take. Only then is the real table
      // dropped.
      const std::string Scratch = "corvane_new_" + FTableName;
      C.ExecDirect("DROP TABLE IF EXISTS " + Quoted(C, Scratch));
      Create(Scratch, Scratch + "_");
      C.ExecDirect("DROP TABLE " + Quoted(C, Scratch));
    }
    C.ExecDirect("DROP TABLE IF EXISTS " + Quoted(C, FTableName));
    Create(FTableName, std::string());
    // Only a transaction started here is committed. The field and index definitions are then
    // marked for reading again from the new table.
    Transaction.Commit();
  });
  FieldDefs()->SetUpdated(false);
  IndexDefs()->SetUpdated(false);
}

void TTable::DeleteTable() {
  CheckInactive();
  WithTable([&](IConnection& C) { C.ExecDirect("DROP TABLE " + Quoted(C, FTableName)); });
}

void TTable::EmptyTable() {
  WithTable([&](IConnection& C) { C.ExecDirect("DELETE FROM " + Quoted(C, FTableName)); });
  if (Active()) Refresh();
}

// FTableName changes only after the rename statement succeeds; an exception leaves the old name.
void TTable::RenameTable(const std::string& NewTableName) {
  CheckInactive();
  WithTable([&](IConnection& C) {
    C.ExecDirect("ALTER TABLE " + Quoted(C, FTableName) + " RENAME TO " + Quoted(C, NewTableName));
  });
  FTableName = NewTableName;
}

// Needs an open table; the lock is asked of the connection under the handle lock.
void TTable::LockTable(TLockType LockType) {
  CheckActive();
  vcl::TLockGuard Guard(HandleLock());
  Connection().LockTable(FTableName, LockType);
}

void TTable::UnlockTable(TLockType LockType) {
  CheckActive();
  vcl::TLockGuard Guard(HandleLock());
  Connection().UnlockTable(FTableName, LockType);
}

void TTable::AddIndex(const std::string& Name, const std::string& Fields, TIndexOptions Options,
                      const std::string& DescFields) {
  // A primary key belongs to the table definition, so it cannot be added as an index afterwards.
  if (Options & ixPrimary)
    DbiError(DBIERR_NOTSUPPORTED, consts::SNotSupported);  // the key is part of the table
  WithTable([&](IConnection& C) {
    C.ExecDirect(CreateIndexSQL(C, FTableName, Name, Fields, Options, DescFields));
  });
  IndexDefs()->SetUpdated(false);
}

void TTable::DeleteIndex(const std::string& Name) {
  WithTable([&](IConnection& C) { C.ExecDirect("DROP INDEX " + Quoted(C, Name)); });
  IndexDefs()->SetUpdated(false);
}

void TTable::OpenIndexFile(const std::string&) {
  DbiError(DBIERR_NOTSUPPORTED, consts::SIndexFilesNotSupported);
}

void TTable::CloseIndexFile(const std::string&) {
  DbiError(DBIERR_NOTSUPPORTED, consts::SIndexFilesNotSupported);
}

}  // namespace engine
