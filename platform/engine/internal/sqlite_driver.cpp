/*
 * Implements the SQLite driver behind the engine's driver, connection, statement and cursor
 * interfaces. TSQLiteDriver::Connect opens a database file from name/value parameters and wraps
 * the handle in a TSQLiteConnection, which prepares TSQLiteStatement objects. A statement owns its
 * sqlite3_stmt and lends the raw pointer to each TSQLiteCursor it opens, so a cursor must not
 * outlive its statement and the connection must outlive both. Errors from statements are raised
 * through RaiseSQLite as EDBEngineError, with an engine code that EngineCodeOf picks from the
 * extended result code. MapSQLiteDeclType turns declared column types into field types, and
 * ColumnTypeSQL emits type names that map back through it.
 */
#include "platform/engine/internal/sqlite_driver.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/convert.h"
#include "platform/engine/internal/table_locks.h"
#include "platform/vcl/sysutils.h"

namespace engine::internal {

namespace {

// Deleter that lets TDbPtr close the connection handle; sqlite3_close_v2 defers the close while
// statements on it are still unfinalized.
struct TDbCloser {
  void operator()(sqlite3* Db) const { sqlite3_close_v2(Db); }
};
// Deleter that lets TStmtPtr finalize a prepared statement when its owner goes away, including
// when an exception unwinds past it.
struct TStmtFinalizer {
  void operator()(sqlite3_stmt* Stmt) const { sqlite3_finalize(Stmt); }
};
using TDbPtr = std::unique_ptr<sqlite3, TDbCloser>;
using TStmtPtr = std::unique_ptr<sqlite3_stmt, TStmtFinalizer>;

// Whether a statement's text begins with DELETE; only the foreign-key error mapping depends on it.
enum class TStatementKind { Other, Delete };

// Extended is an extended result code when the connection has extended codes on, as Connect turns
// them on; otherwise it is a primary code and only the second switch can match.
uint16_t EngineCodeOf(int Extended, std::string_view Message, TStatementKind Kind) {
  switch (Extended) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_ROWID:
      return DBIERR_KEYVIOL;
    case SQLITE_CONSTRAINT_NOTNULL:
      return DBIERR_REQDERR;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      // SQLite does not say which side is missing: a delete leaves details
      // without their master, anything else names a master that is missing.
      return Kind == TStatementKind::Delete ? DBIERR_DETAILRECORDSEXIST : DBIERR_FORIEGNKEYERR;
    case SQLITE_CONSTRAINT_CHECK:
      return DBIERR_INTEGRITYVIOL;
    default:
      break;
  }
  // Masking the low byte turns an extended code into its primary code, e.g. SQLITE_IOERR_READ
  // becomes SQLITE_IOERR and maps to DBIERR_WRITEERR.
  switch (Extended & 0xFF) {
    case SQLITE_CONSTRAINT: return DBIERR_INTEGRITYVIOL;
    case SQLITE_BUSY: return DBIERR_LOCKED;
    case SQLITE_LOCKED: return DBIERR_LOCKED;
    case SQLITE_NOMEM: return DBIERR_NOMEMORY;
    case SQLITE_READONLY: return DBIERR_TABLEREADONLY;
    case SQLITE_IOERR: return DBIERR_WRITEERR;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return DBIERR_FILECORRUPT;
    case SQLITE_FULL: return DBIERR_DISKFULL;
    case SQLITE_CANTOPEN: return DBIERR_CANTOPENFILE;
    case SQLITE_TOOBIG: return DBIERR_TOOBIG;
    case SQLITE_PERM:
    case SQLITE_AUTH: return DBIERR_NOTSUFFTABLERIGHTS;
    case SQLITE_MISUSE:
    case SQLITE_INTERNAL: return DBIERR_INTERNAL;
    case SQLITE_RANGE:
    case SQLITE_MISMATCH: return DBIERR_INVALIDPARAM;
    case SQLITE_ERROR:
      // rfind with position 0 is a prefix test: only a message that starts with "no such table"
      // maps to DBIERR_NOSUCHTABLE, any other SQLITE_ERROR counts as a syntax error.
      if (Message.rfind("no such table", 0) == 0) return DBIERR_NOSUCHTABLE;
      return DBIERR_QRYSYNTAX;
    default:
      return DBIERR_DRIVERERROR;
  }
}

// Db is null only where no connection handle exists; then the message comes from the static text
// of Rc. The code and message are read from the connection, so they must be read before another
// call on it replaces them.
[[noreturn]] void RaiseSQLite(sqlite3* Db, int Rc, TStatementKind Kind = TStatementKind::Other) {
  const int Extended = Db ? sqlite3_extended_errcode(Db) : Rc;
  std::string Message = Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc);
  const uint16_t Code = EngineCodeOf(Extended, Message, Kind);
  throw EDBEngineError(Code, Extended, std::move(Message));
}

// Leading bytes at or below space are skipped, then the next six characters are compared without
// case, so "  delete from T" is a Delete. Comments before the keyword are not skipped and make the
// text Other.
TStatementKind KindOf(std::string_view SQL) {
  size_t I = 0;
  while (I < SQL.size() && static_cast<unsigned char>(SQL[I]) <= ' ') ++I;
  return vcl::SameTextAscii(SQL.substr(I, 6), "DELETE") ? TStatementKind::Delete
                                                       : TStatementKind::Other;
}

// True when Text holds nothing but white space, comments and semicolons.
bool HoldsNoStatement(std::string_view Text) {
  size_t I = 0;
  while (I < Text.size()) {
    if (static_cast<unsigned char>(Text[I]) <= ' ' || Text[I] == ';') {
      ++I;
    } else if (Text.substr(I, 2) == "--") {
      I = Text.find('\n', I);
      if (I == std::string_view::npos) return true;
    } else if (Text.substr(I, 2) == "/*") {
      I = Text.find("*/", I + 2);
      if (I == std::string_view::npos) return true;
      I += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool Contains(std::string_view Text, std::string_view Part) {
  return Text.find(Part) != std::string_view::npos;
}

// The numbers in "(n)" or "(n, m)" of a declared type.
void TypeArguments(std::string_view Decl, int& First, int& Second) {
  // Only spaces are skipped around the numbers and only digits are read: "VARCHAR(40)" gives 40
  // and 0, "DECIMAL( 10 , 2 )" gives 10 and 2, and a type without "(" or with no digits gives
  // zeros.
  First = 0;
  Second = 0;
  const size_t Open = Decl.find('(');
  if (Open == std::string_view::npos) return;
  size_t I = Open + 1;
  auto Number = [&](int& Out) {
    while (I < Decl.size() && Decl[I] == ' ') ++I;
    int V = 0;
    while (I < Decl.size() && Decl[I] >= '0' && Decl[I] <= '9') V = V * 10 + (Decl[I++] - '0');
    Out = V;
    while (I < Decl.size() && Decl[I] == ' ') ++I;
  };
  Number(First);
  if (I < Decl.size() && Decl[I] == ',') {
    ++I;
    Number(Second);
  }
}

// Size given to character and binary types declared without a length, and to expression columns of
// unknown type.
constexpr int kDefaultStringSize = 255;

}  // namespace

// Tests run in this order on the trimmed upper-case name, and the first match wins: any name
// containing INT is an integer type (so "POINT" is ftInteger), VARCHAR is tested before CHAR, and
// DATETIME and TIMESTAMP before DATE and TIME. Size and Precision are zero unless a branch sets
// them.
void MapSQLiteDeclType(std::string_view DeclType, TFieldType& Type, int& Size, int& Precision) {
  const std::string D = vcl::UpperCaseAscii(vcl::Trim(DeclType));
  int A = 0, B = 0;
  TypeArguments(D, A, B);
  Size = 0;
  Precision = 0;
  auto StringSize = [&] { return A > 0 ? A : kDefaultStringSize; };
  // No declared type: the column keeps values as given, so it is treated as bytes.
  if (D.empty()) {
    Type = ftBlob;
  } else if (Contains(D, "INT")) {
    if (Contains(D, "BIGINT") || Contains(D, "INT8") || Contains(D, "UNSIGNED BIG"))
      Type = ftLargeint;
    else if (Contains(D, "SMALLINT") || Contains(D, "TINYINT") || Contains(D, "INT2"))
      Type = ftSmallint;
    else
      Type = ftInteger;
  } else if (Contains(D, "BOOL")) {
    Type = ftBoolean;
  } else if (Contains(D, "VARCHAR") || Contains(D, "VARYING") || Contains(D, "NVARCHAR")) {
    Type = ftString;
    // "VARCHAR(40)" gives Size 40; "VARCHAR" alone gives 255.
    Size = StringSize();
  } else if (Contains(D, "CHAR")) {
    Type = ftFixedChar;
    Size = StringSize();
  } else if (Contains(D, "CLOB") || Contains(D, "TEXT")) {
    Type = ftMemo;
  } else if (Contains(D, "VARBINARY")) {
    Type = ftVarBytes;
    Size = A > 0 ? A : kDefaultStringSize;
  } else if (Contains(D, "BINARY")) {
    Type = ftBytes;
    Size = A > 0 ? A : kDefaultStringSize;
  } else if (Contains(D, "BLOB")) {
    Type = ftBlob;
  } else if (Contains(D, "REAL") || Contains(D, "FLOA") || Contains(D, "DOUB")) {
    Type = ftFloat;
  } else if (Contains(D, "MONEY") || Contains(D, "CURRENCY")) {
    Type = ftCurrency;
  } else if (Contains(D, "DATETIME") || Contains(D, "TIMESTAMP")) {
    Type = ftDateTime;
  } else if (Contains(D, "DATE")) {
    Type = ftDate;
  } else if (Contains(D, "TIME")) {
    Type = ftTime;
  } else if (Contains(D, "DECIMAL") || Contains(D, "NUMERIC")) {
    // "DECIMAL(10,2)" gives Precision 10 and Size 2 (the scale); "NUMERIC" alone gives Precision
    // 18 and Size 0.
    Type = ftBCD;
    Precision = A > 0 ? A : 18;
    Size = B;
  } else {
    Type = ftFloat;  // numeric affinity
  }
}

namespace {

// Reads rows of a borrowed statement. The constructor steps once, so the first row is already
// loaded when Describe runs and an error in the first step is raised before the cursor exists.
class TSQLiteCursor final : public ICursor {
 public:
  TSQLiteCursor(sqlite3* Db, sqlite3_stmt* Stmt, TStatementKind Kind)
      : FDb(Db), FStmt(Stmt), FKind(Kind) {
    const int Rc = sqlite3_step(FStmt);
    if (Rc == SQLITE_ROW) {
      FPending = true;
    } else if (Rc == SQLITE_DONE) {
      FDone = true;
    } else {
      // The statement is reset before raising so it is left ready to run again; the destructor
      // will not run for a cursor whose constructor throws.
      sqlite3_reset(FStmt);
      RaiseSQLite(FDb, Rc, FKind);
    }
    Describe();
  }
  // Resetting lets the owning statement be opened or executed again while keeping its bindings.
  ~TSQLiteCursor() override { sqlite3_reset(FStmt); }

  const std::vector<TColumnDesc>& Columns() const override { return FColumns; }

  // Row must hold at least Columns().size() values. The row loaded by the constructor is returned
  // on the first call without stepping; once SQLITE_DONE is seen, later calls return false without
  // touching the statement.
  bool Fetch(TDBValue* Row) override {
    if (FPending) {
      FPending = false;
    } else {
      if (FDone) return false;
      const int Rc = sqlite3_step(FStmt);
      if (Rc == SQLITE_DONE) {
        FDone = true;
        return false;
      }
      if (Rc != SQLITE_ROW) RaiseSQLite(FDb, Rc, FKind);
    }
    const int N = FColumnCount;
    for (int I = 0; I < N; ++I) {
      TDBValue& V = Row[I];
      // Each value takes the storage class of this row, not the declared type, so one column can
      // yield different kinds across rows; SQLITE_NULL and anything else become vkNull.
      switch (sqlite3_column_type(FStmt, I)) {
        case SQLITE_INTEGER:
          V.Kind = TDBValue::vkInteger;
          V.Int = sqlite3_column_int64(FStmt, I);
          break;
        case SQLITE_FLOAT:
          V.Kind = TDBValue::vkFloat;
          V.Float = sqlite3_column_double(FStmt, I);
          break;
        case SQLITE_TEXT: {
          const auto* P = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, I));
          V.SetText(P, static_cast<size_t>(sqlite3_column_bytes(FStmt, I)));
          break;
        }
        case SQLITE_BLOB: {
          const void* P = sqlite3_column_blob(FStmt, I);
          V.SetBlob(P, static_cast<size_t>(sqlite3_column_bytes(FStmt, I)));
          break;
        }
        default:
          V.Kind = TDBValue::vkNull;
          break;
      }
    }
    return true;
  }

 private:
  // Called once from the constructor, after the first step.
  void Describe() {
    FColumnCount = sqlite3_column_count(FStmt);
    FColumns.resize(static_cast<size_t>(FColumnCount));
    for (int I = 0; I < FColumnCount; ++I) {
      TColumnDesc& C = FColumns[static_cast<size_t>(I)];
      const char* Name = sqlite3_column_name(FStmt, I);
      C.Name = Name ? Name : "";
      const char* Decl = sqlite3_column_decltype(FStmt, I);
      if (Decl) {
        MapSQLiteDeclType(Decl, C.DataType, C.Size, C.Precision);
      } else {
        // An expression: its type is the type of its first value.
        switch (FPending ? sqlite3_column_type(FStmt, I) : SQLITE_NULL) {
          case SQLITE_INTEGER: C.DataType = ftLargeint; break;
          case SQLITE_FLOAT: C.DataType = ftFloat; break;
          case SQLITE_BLOB: C.DataType = ftBlob; break;
          default: C.DataType = ftString; C.Size = kDefaultStringSize; break;
        }
        C.ReadOnly = true;
      }
      const char* Table = sqlite3_column_table_name(FStmt, I);
      const char* Origin = sqlite3_column_origin_name(FStmt, I);
      // Both names are set only for a column read straight from a table; expressions and constants
      // get no base table, origin or key flags.
      if (Table && Origin) {
        C.BaseTable = Table;
        C.BaseColumn = Origin;
        C.Origin = JoinQualifiedName({C.BaseTable, C.BaseColumn});
        int NotNull = 0, PrimaryKey = 0, AutoInc = 0;
        const char* DataType = nullptr;
        const char* Collation = nullptr;
        if (sqlite3_table_column_metadata(FDb, sqlite3_column_database_name(FStmt, I), Table,
                                          Origin, &DataType, &Collation, &NotNull, &PrimaryKey,
                                          &AutoInc) == SQLITE_OK) {
          C.InKey = PrimaryKey != 0;
          C.AutoInc = AutoInc != 0;
          // Only a column described as ftInteger becomes ftAutoInc.
          if (C.AutoInc && C.DataType == ftInteger) C.DataType = ftAutoInc;
          // A column the engine fills itself needs no value from the user.
          C.Required = NotNull != 0 && !C.AutoInc &&
                       !HasDefault(sqlite3_column_database_name(FStmt, I), Table, Origin);
        }
      }
    }
  }

  // Looks up the column's default in the table's schema; Schema falls back to "main". A failed
  // prepare is taken as no default, which makes a NOT NULL column Required.
  bool HasDefault(const char* Schema, const char* Table, const char* Column) {
    const std::string SQL = std::string("SELECT dflt_value FROM pragma_table_info(?1, ?2) WHERE name = ?3");
    sqlite3_stmt* Raw = nullptr;
    if (sqlite3_prepare_v2(FDb, SQL.c_str(), -1, &Raw, nullptr) != SQLITE_OK) return false;
    TStmtPtr Stmt(Raw);
    sqlite3_bind_text(Raw, 1, Table, -1, SQLITE_STATIC);
    sqlite3_bind_text(Raw, 2, Schema ? Schema : "main", -1, SQLITE_STATIC);
    sqlite3_bind_text(Raw, 3, Column, -1, SQLITE_STATIC);
    return sqlite3_step(Raw) == SQLITE_ROW && sqlite3_column_type(Raw, 0) != SQLITE_NULL;
  }

  // Borrowed from the connection; not closed here.
  sqlite3* FDb;
  // Borrowed from the TSQLiteStatement that opened this cursor, which finalizes it.
  sqlite3_stmt* FStmt;
  TStatementKind FKind;
  int FColumnCount = 0;
  // A row has been stepped but not yet returned by Fetch.
  bool FPending = false;
  // The statement has reported SQLITE_DONE; no further step is made.
  bool FDone = false;
  std::vector<TColumnDesc> FColumns;
};

// Owns one prepared statement. Bindings stay in place across Execute and OpenCursor, since reset
// does not clear them; ClearBindings does.
class TSQLiteStatement final : public IStatement {
 public:
  TSQLiteStatement(sqlite3* Db, TStmtPtr Stmt, TStatementKind Kind)
      : FDb(Db), FStmt(std::move(Stmt)), FKind(Kind) {}

  int ParamCount() const override { return sqlite3_bind_parameter_count(FStmt.get()); }

  void BindParam(int Index, const TDBValue& Value, TFieldType Type) override {
    sqlite3_stmt* S = FStmt.get();
    // Callers number parameters from 0; SQLite numbers them from 1.
    const int P = Index + 1;
    int Rc = SQLITE_OK;
    switch (Value.Kind) {
      case TDBValue::vkNull: Rc = sqlite3_bind_null(S, P); break;
      case TDBValue::vkInteger: Rc = sqlite3_bind_int64(S, P, Value.Int); break;
      case TDBValue::vkFloat:
        if (Type == ftDate || Type == ftTime || Type == ftDateTime) {
          // A date or time held as a float is stored as ISO text, which is how MapSQLiteDeclType's
          // DATE, TIME and DATETIME columns are written here.
          const std::string Text = DateTimeToISO(Value.Float, Type);
          Rc = sqlite3_bind_text64(S, P, Text.data(), Text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          Rc = sqlite3_bind_double(S, P, Value.Float);
        }
        break;
      case TDBValue::vkText:
        // Text for a binary field is bound as a blob, except for memo types, which stay text.
        if (IsBlobType(Type) && Type != ftMemo && Type != ftFmtMemo)
          Rc = sqlite3_bind_blob64(S, P, Value.Text.data(), Value.Text.size(), SQLITE_TRANSIENT);
        else
          Rc = sqlite3_bind_text64(S, P, Value.Text.data(), Value.Text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
        break;
      case TDBValue::vkBlob:
        // Bytes for a character field are text whose bytes are not UTF-8 (a
        // packet carries such text as binary): bound as text, they compare
        // equal to the stored text and are stored as text again.
        if (Type == ftString || Type == ftFixedChar || Type == ftWideString || Type == ftMemo ||
            Type == ftFmtMemo)
          Rc = sqlite3_bind_text64(S, P, Value.Text.data(), Value.Text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
        else
          Rc = sqlite3_bind_blob64(S, P, Value.Text.data(), Value.Text.size(), SQLITE_TRANSIENT);
        break;
    }
    if (Rc != SQLITE_OK) RaiseSQLite(FDb, Rc);
  }

  void ClearBindings() override { sqlite3_clear_bindings(FStmt.get()); }

  bool ReturnsRows() const override { return sqlite3_column_count(FStmt.get()) > 0; }

  // Resets first so a statement that was stepped before starts over; the cursor then steps it at
  // once.
  std::unique_ptr<ICursor> OpenCursor() override {
    sqlite3_reset(FStmt.get());
    return std::make_unique<TSQLiteCursor>(FDb, FStmt.get(), FKind);
  }

  // Rows a statement returns are stepped through and dropped. A read-only statement reports 0
  // because sqlite3_changes64 still holds the count of the last write: after an UPDATE of 3 rows,
  // a SELECT would otherwise report 3.
  int64_t Execute() override {
    sqlite3_stmt* S = FStmt.get();
    sqlite3_reset(S);
    int Rc;
    while ((Rc = sqlite3_step(S)) == SQLITE_ROW) {
    }
    if (Rc != SQLITE_DONE) {
      // sqlite3_reset reports the statement's error; the connection's error
      // text is read before it.
      try {
        RaiseSQLite(FDb, Rc, FKind);
      } catch (...) {
        sqlite3_reset(S);
        throw;
      }
    }
    // Resetting after success releases the statement's read state so it does not keep the file
    // locked until the next run.
    sqlite3_reset(S);
    return sqlite3_stmt_readonly(S) ? 0 : sqlite3_changes64(FDb);
  }

 private:
  sqlite3* FDb;
  TStmtPtr FStmt;
  TStatementKind FKind;
};

// Empty means Default; TRUE, YES and ON in any case, or exactly "1", mean true; any other text,
// such as "FALSE" or "2", means false.
bool ParamIsTrue(const std::string& Value, bool Default) {
  if (Value.empty()) return Default;
  return vcl::SameTextAscii(Value, "TRUE") || Value == "1" || vcl::SameTextAscii(Value, "YES") ||
         vcl::SameTextAscii(Value, "ON");
}

// Wraps one open handle. Transactions are read from SQLite's autocommit state rather than kept in
// a flag, so a BEGIN or COMMIT run through ExecDirect is seen too.
class TSQLiteConnection final : public IConnection {
 public:
  explicit TSQLiteConnection(TDbPtr Db) : FDb(std::move(Db)) {}

  std::string DriverName() const override { return "SQLITE"; }
  // Reports false, so the engine treats this connection as not SQL-based.
  bool IsSQLBased() const override { return false; }
  // Every parameter uses a plain "?" whatever its index; SQLite numbers them in order of
  // appearance.
  std::string ParamMarker(int) const override { return "?"; }

  // A prepared statement is one statement: text after it is refused, never
  // left unrun (ExecDirect runs a text of several).
  std::unique_ptr<IStatement> Prepare(std::string_view SQL) override {
    // Tail is set to the first byte after the first statement; a blank or comment-only text yields
    // a null statement, which is refused as no statement.
    sqlite3_stmt* Raw = nullptr;
    const char* Tail = nullptr;
    const int Rc = sqlite3_prepare_v2(FDb.get(), SQL.data(), static_cast<int>(SQL.size()), &Raw,
                                      &Tail);
    TStmtPtr Stmt(Raw);
    if (Rc != SQLITE_OK) RaiseSQLite(FDb.get(), Rc);
    if (!Stmt) DbiError(DBIERR_QRYSYNTAX, consts::SNoRowsStatement);
    const std::string_view Rest(Tail, static_cast<size_t>(SQL.data() + SQL.size() - Tail));
    if (!HoldsNoStatement(Rest))
      DbiError(DBIERR_QRYSYNTAX, vcl::Format(consts::SSeveralStatements, vcl::Trim(Rest.substr(0, 60))));
    return std::make_unique<TSQLiteStatement>(FDb.get(), std::move(Stmt), KindOf(SQL));
  }

  // Runs each statement of the text in turn and returns the change count of the last one run, 0 if
  // that one is read-only: "INSERT ...; SELECT ..." returns 0. An error stops at the failing
  // statement; those before it stay run unless a transaction is rolled back.
  int64_t ExecDirect(std::string_view SQL) override {
    int64_t Changes = 0;
    const char* P = SQL.data();
    const char* End = P + SQL.size();
    while (P < End) {
      sqlite3_stmt* Raw = nullptr;
      const char* Tail = nullptr;
      const int Rc = sqlite3_prepare_v2(FDb.get(), P, static_cast<int>(End - P), &Raw, &Tail);
      TStmtPtr Stmt(Raw);
      if (Rc != SQLITE_OK) RaiseSQLite(FDb.get(), Rc);
      // The kind is taken from this statement's own text before P moves past it.
      const TStatementKind Kind = KindOf(std::string_view(P, static_cast<size_t>(Tail - P)));
      P = Tail;
      if (!Stmt) continue;  // blank or comment only
      int StepRc;
      while ((StepRc = sqlite3_step(Stmt.get())) == SQLITE_ROW) {
      }
      if (StepRc != SQLITE_DONE) RaiseSQLite(FDb.get(), StepRc, Kind);
      Changes = sqlite3_stmt_readonly(Stmt.get()) ? 0 : sqlite3_changes64(FDb.get());
    }
    return Changes;
  }

  // Only tiDirtyRead is accepted; BEGIN starts a deferred transaction that takes file locks on
  // first read or write.
  void StartTransaction(TTransIsolation Isolation) override {
    if (Isolation != tiDirtyRead)
      DbiError(DBIERR_INVALIDISOLATION, consts::SIsolationNotSupported);
    if (InTransaction()) DbiError(DBIERR_ACTIVETRAN, consts::SActiveTransaction);
    ExecDirect("BEGIN");
  }
  void Commit() override {
    if (!InTransaction()) DbiError(DBIERR_NOACTIVETRAN, consts::SNoActiveTransaction);
    ExecDirect("COMMIT");
    // Table locks belong to the transaction, so they are dropped once it ends.
    FTableLocks.Clear();
  }
  void Rollback() override {
    if (!InTransaction()) DbiError(DBIERR_NOACTIVETRAN, consts::SNoActiveTransaction);
    ExecDirect("ROLLBACK");
    FTableLocks.Clear();
  }
  bool InTransaction() const override { return sqlite3_get_autocommit(FDb.get()) == 0; }

  // The quote character is written as one byte with no terminator; any other property is not
  // supported.
  uint16_t GetProperty(uint32_t Property, void* Buffer, size_t Length) const override {
    if (Property == dbQUOTECHAR) {
      if (Length < 1) return DBIERR_INVALIDPARAM;
      *static_cast<char*>(Buffer) = '"';
      return 0;
    }
    return DBIERR_NOTSUPPORTED;
  }

  // Pattern uses "*" and "?" as wildcards; literal "%", "_" and "\" are escaped, so "CUST*"
  // becomes "CUST%" and "A_B" becomes "A\_B". The "sqlite_" filter escapes its underscore so it is
  // not a wildcard.
  std::vector<std::string> GetTableNames(std::string_view Pattern, bool SystemTables) override {
    std::string SQL =
        "SELECT name FROM sqlite_schema WHERE type IN ('table','view')";
    if (!SystemTables) SQL += " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
    std::string Like;
    if (!Pattern.empty()) {
      for (char C : Pattern) {
        if (C == '*') Like += '%';
        else if (C == '?') Like += '_';
        else if (C == '%' || C == '_' || C == '\\') { Like += '\\'; Like += C; }
        else Like += C;
      }
      SQL += " AND name LIKE ? ESCAPE '\\'";
    }
    SQL += " ORDER BY name";
    auto Stmt = Prepare(SQL);
    if (!Pattern.empty()) {
      TDBValue V;
      V.SetText(Like);
      Stmt->BindParam(0, V, ftString);
    }
    std::vector<std::string> Names;
    // The schema table is not listed in itself, so it is added first when system tables are
    // wanted.
    if (SystemTables) Names.push_back("sqlite_schema");
    auto Cursor = Stmt->OpenCursor();
    TDBValue Row[1];
    while (Cursor->Fetch(Row)) Names.push_back(Row[0].Text);
    return Names;
  }

  std::vector<std::string> GetStoredProcNames() override { return {}; }

  std::vector<TProcParamDesc> DescribeStoredProc(std::string_view) override {
    DbiError(DBIERR_NOTSUPPORTED, consts::SNoStoredProcedures);
  }
  std::string StoredProcCall(std::string_view, const std::vector<TProcParamDesc>&) override {
    DbiError(DBIERR_NOTSUPPORTED, consts::SNoStoredProcedures);
  }

  // The third column is 1 only for a NOT NULL column with no default, which becomes Required. An
  // unknown table yields no rows, which is reported as no such table.
  std::vector<TColumnDesc> DescribeTable(std::string_view Table) override {
    auto Stmt = Prepare("SELECT name, type, \"notnull\" AND dflt_value IS NULL, pk FROM pragma_table_info(?)");
    TDBValue Name;
    Name.SetText(Table);
    Stmt->BindParam(0, Name, ftString);
    std::vector<TColumnDesc> Result;
    auto Cursor = Stmt->OpenCursor();
    TDBValue Row[4];
    while (Cursor->Fetch(Row)) {
      TColumnDesc C;
      C.Name = Row[0].Text;
      MapSQLiteDeclType(Row[1].Text, C.DataType, C.Size, C.Precision);
      C.Required = Row[2].Int != 0;
      C.InKey = Row[3].Int != 0;
      C.BaseTable = std::string(Table);
      C.BaseColumn = C.Name;
      C.Origin = JoinQualifiedName({C.BaseTable, C.Name});
      Result.push_back(std::move(C));
    }
    if (Result.empty())
      DbiError(DBIERR_NOSUCHTABLE, vcl::Format(consts::SNoSuchTable, Table));
    return Result;
  }

  // DescribeTable runs first, so an unknown table fails before any index is read. Primary indexes
  // are placed first, and ';' separates field names.
  std::vector<TIndexDesc> GetIndexDescs(std::string_view Table) override {
    std::vector<TIndexDesc> Result;
    const std::vector<TColumnDesc> Columns = DescribeTable(Table);
    bool HavePrimary = false;
    auto List = Prepare("SELECT name, \"unique\", origin FROM pragma_index_list(?) ORDER BY seq DESC");
    TDBValue TableName;
    TableName.SetText(Table);
    List->BindParam(0, TableName, ftString);
    auto Cursor = List->OpenCursor();
    TDBValue Row[3];
    while (Cursor->Fetch(Row)) {
      TIndexDesc D;
      D.Name = Row[0].Text;
      // Unique from the index list; an index made for the primary key ("pk" origin) is marked
      // primary and unique.
      if (Row[1].Int) D.Options |= ixUnique;
      if (Row[2].Text == "pk") {
        D.Options |= ixPrimary | ixUnique;
        HavePrimary = true;
      }
      Result.push_back(std::move(D));
    }
    for (TIndexDesc& D : Result) {
      // key = 1 keeps only the index's key columns, leaving out the row id SQLite adds to every
      // index.
      auto Info = Prepare("SELECT cid, name, \"desc\", coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno");
      TDBValue IndexName;
      IndexName.SetText(D.Name);
      Info->BindParam(0, IndexName, ftString);
      auto C = Info->OpenCursor();
      TDBValue Col[4];
      bool AllDescending = true, AnyColumn = false;
      while (C->Fetch(Col)) {
        AnyColumn = true;
        // A cid of -2 marks an expression term; it has no column name, so the index is flagged and
        // its field list cleared below.
        if (Col[0].Int == -2) {
          D.Options |= ixExpression;
          continue;
        }
        if (!D.Fields.empty()) D.Fields += ';';
        D.Fields += Col[1].Text;
        if (Col[2].Int == 0) AllDescending = false;
        if (vcl::SameTextAscii(Col[3].Text, "NOCASE")) D.Options |= ixCaseInsensitive;
      }
      // Descending is set only when every key column is descending; a mix counts as ascending.
      if (AnyColumn && AllDescending) D.Options |= ixDescending;
      if (D.Options & ixExpression) D.Fields.clear();
    }
    if (!HavePrimary) {
      // An INTEGER PRIMARY KEY is the row id itself and has no index of its own.
      TIndexDesc Primary;
      for (const TColumnDesc& C : Columns) {
        if (!C.InKey) continue;
        if (!Primary.Fields.empty()) Primary.Fields += ';';
        Primary.Fields += C.Name;
      }
      if (!Primary.Fields.empty()) {
        Primary.Name = "PRIMARY";
        Primary.Options = ixPrimary | ixUnique;
        Result.insert(Result.begin(), std::move(Primary));
      }
    } else {
      // stable_partition keeps the other indexes in their list order behind the primary one.
      std::stable_partition(Result.begin(), Result.end(),
                            [](const TIndexDesc& D) { return (D.Options & ixPrimary) != 0; });
    }
    return Result;
  }

  // Each name maps back through MapSQLiteDeclType to the same type, except ftWideString, ftWord,
  // ftAutoInc and ftFmtMemo, which come back as ftString, ftInteger, ftInteger and ftMemo.
  std::string ColumnTypeSQL(TFieldType Type, int Size, int Precision) const override {
    switch (Type) {
      case ftString:
      case ftWideString: return vcl::Format("VARCHAR(%d)", Size > 0 ? Size : kDefaultStringSize);
      case ftFixedChar: return vcl::Format("CHAR(%d)", Size > 0 ? Size : 1);
      case ftSmallint: return "SMALLINT";
      case ftInteger:
      case ftWord:
      case ftAutoInc: return "INTEGER";
      case ftLargeint: return "BIGINT";
      case ftBoolean: return "BOOLEAN";
      case ftFloat: return "DOUBLE";
      case ftCurrency: return "MONEY";
      case ftBCD: return vcl::Format("DECIMAL(%d,%d)", Precision > 0 ? Precision : 18, Size);
      case ftDate: return "DATE";
      case ftTime: return "TIME";
      case ftDateTime: return "DATETIME";
      case ftBytes: return vcl::Format("BINARY(%d)", Size > 0 ? Size : 1);
      case ftVarBytes: return vcl::Format("VARBINARY(%d)", Size > 0 ? Size : kDefaultStringSize);
      case ftMemo:
      case ftFmtMemo: return "TEXT";
      default: return "BLOB";
    }
  }

  // SQLite locks the whole file, not a table. A read lock is a transaction
  // that has read from the table: other connections may read but cannot
  // commit a write. A write lock is an immediate transaction: other
  // connections may read but cannot start writing. When the lock started the
  // transaction, the last unlock ends it (committing); inside a transaction
  // of the caller the lock lasts until that transaction ends.
  void LockTable(std::string_view Table, TLockType Type) override {
    // Without a transaction one is started here; for a write lock BEGIN IMMEDIATE takes the
    // reserved lock at once.
    if (!InTransaction()) {
      ExecDirect(Type == ltWriteLock ? "BEGIN IMMEDIATE" : "BEGIN");
      FTableLocks.MarkOwnTransaction();
    }
    if (Type == ltReadLock) {
      // Reading one row takes the shared lock inside the transaction and fails for an unknown
      // table.
      auto Stmt = Prepare("SELECT 1 FROM " + QuoteIdentifier(Table) + " LIMIT 1");
      Stmt->Execute();
    } else {
      // Inside a deferred transaction: takes the file's reserved lock.
      TakeReservedLock();
    }
    FTableLocks.Add(Table, Type);
  }
  void UnlockTable(std::string_view Table, TLockType Type) override {
    // Commits only when Remove reports true and a transaction is still open.
    if (FTableLocks.Remove(Table, Type) && InTransaction()) ExecDirect("COMMIT");
  }

  std::string RowIdColumn() const override { return "rowid"; }
  // SQLite keeps this per connection: the row id of the last successful insert on this handle.
  int64_t LastInsertRowId() const override { return sqlite3_last_insert_rowid(FDb.get()); }

 private:
  // Runs inside a transaction so the lock lasts until it ends.
  void TakeReservedLock() {
    // Writing the header field with its own value writes no data but takes
    // the reserved lock of the main database.
    ExecDirect("PRAGMA main.user_version = " + std::to_string(UserVersion()));
  }
  int64_t UserVersion() {
    auto Stmt = Prepare("PRAGMA main.user_version");
    auto Cursor = Stmt->OpenCursor();
    TDBValue Row[1];
    return Cursor->Fetch(Row) ? Row[0].Int : 0;
  }

  TDbPtr FDb;
  TTableLocks FTableLocks;
};

class TSQLiteDriver final : public IDriver {
 public:
  std::string Name() const override { return "SQLITE"; }
  std::vector<std::string> DefaultParams() const override {
    // Names and defaults of the parameters Connect reads; a name missing from Connect's parameters
    // reads as empty.
    return {"PATH=", "CREATE=FALSE", "OPEN MODE=READ/WRITE", "BUSY TIMEOUT=5000",
            "FOREIGN KEYS=TRUE", "JOURNAL MODE=WAL"};
  }

  std::unique_ptr<IConnection> Connect(
      const std::vector<std::pair<std::string, std::string>>& Params) override {
    // Names are matched without case and the first match wins; a missing name reads as an empty
    // string.
    auto Value = [&](std::string_view Name) -> std::string {
      for (const auto& [N, V] : Params)
        if (vcl::SameTextAscii(N, Name)) return V;
      return std::string();
    };
    const std::string Path = Value("PATH");
    if (Path.empty()) DbiError(DBIERR_INVALIDPARAM, consts::SMissingPath);
    // Only "READ ONLY" opens read-only; any other mode, including an empty one, opens read/write.
    const bool ReadOnly = vcl::SameTextAscii(Value("OPEN MODE"), "READ ONLY");
    // NOMUTEX means SQLite does not serialize calls on this handle, so it must not be used from
    // two threads at once.
    int Flags = SQLITE_OPEN_NOMUTEX;
    if (ReadOnly) {
      Flags |= SQLITE_OPEN_READONLY;
    } else {
      Flags |= SQLITE_OPEN_READWRITE;
      if (ParamIsTrue(Value("CREATE"), false)) Flags |= SQLITE_OPEN_CREATE;
    }
    sqlite3* Raw = nullptr;
    const int Rc = sqlite3_open_v2(Path.c_str(), &Raw, Flags, nullptr);
    // The handle is owned before the result is checked, because a failed open can still return a
    // handle that must be closed.
    TDbPtr Db(Raw);
    if (Rc != SQLITE_OK) {
      const int Extended = Raw ? sqlite3_extended_errcode(Raw) : Rc;
      throw EDBEngineError(DBIERR_CANTOPENFILE, Extended,
                           vcl::Format(consts::SCannotOpenDatabase, Path,
                                       Raw ? sqlite3_errmsg(Raw) : sqlite3_errstr(Rc)));
    }
    // Extended codes let EngineCodeOf tell unique, not-null, foreign-key and check violations
    // apart.
    sqlite3_extended_result_codes(Db.get(), 1);
    const std::string Timeout = Value("BUSY TIMEOUT");
    // An empty or non-numeric timeout falls back to 5000 milliseconds.
    sqlite3_busy_timeout(Db.get(), vcl::StrToIntDef(Timeout, 5000));
    auto Connection = std::make_unique<TSQLiteConnection>(std::move(Db));
    // Foreign keys are on unless the parameter is given and not true.
    if (ParamIsTrue(Value("FOREIGN KEYS"), true)) Connection->ExecDirect("PRAGMA foreign_keys = ON");
    // Write-ahead logging lets readers and one writer work at once, so that a
    // dataset that has not read all its records does not block writers.
    std::string Journal = vcl::UpperCaseAscii(Value("JOURNAL MODE"));
    if (Journal.empty()) Journal = "WAL";
    static const char* const Modes[] = {"WAL", "DELETE", "TRUNCATE", "PERSIST", "MEMORY", "OFF"};
    const bool Known = std::find(std::begin(Modes), std::end(Modes), Journal) != std::end(Modes);
    // Mode names outside the list are ignored, and a read-only connection leaves the journal mode
    // as it is.
    if (!ReadOnly && Known) {
      try {
        Connection->ExecDirect("PRAGMA journal_mode = " + Journal);
      } catch (const EDBEngineError&) {
        // Another connection holds the file in a mode it cannot leave now.
      }
    }
    // Fails here rather than at the first statement when the file is no database.
    Connection->ExecDirect("SELECT count(*) FROM sqlite_schema");
    return Connection;
  }
};

}  // namespace

std::unique_ptr<IDriver> CreateSQLiteDriver() { return std::make_unique<TSQLiteDriver>(); }

}  // namespace engine::internal
