/*
 * Implements the engine's PostgreSQL driver on libpq. TPgDriver::Connect turns engine parameters
 * into libpq keywords and returns a TPgConnection. That connection prepares each distinct SQL text
 * once into a shared TPrepared, and also runs direct SQL, transactions, catalog queries and table
 * locks. TPgStatement binds parameters as text or binary, then either runs the prepared statement
 * whole or opens a TPgCursor. Row reads that fit DECLARE use a named server cursor fetched in
 * batches; with no transaction open, the connection begins its own for them (FImplicit), and any
 * other statement, commit or rollback first drains those cursors into client memory so that ending
 * the transaction does not cut them off.
 */
#include "platform/engine/internal/pg_driver.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/convert.h"
#include "platform/engine/internal/table_locks.h"
#include "platform/vcl/sysutils.h"

namespace engine::internal {

namespace {

// Type OIDs of the built-in types the driver maps.
enum : Oid {
  kBoolOid = 16, kByteaOid = 17, kCharOid = 18, kNameOid = 19, kInt8Oid = 20, kInt2Oid = 21,
  kInt4Oid = 23, kTextOid = 25, kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701,
  kMoneyOid = 790, kBpcharOid = 1042, kVarcharOid = 1043, kDateOid = 1082, kTimeOid = 1083,
  kTimestampOid = 1114, kTimestampTzOid = 1184, kTimeTzOid = 1266, kNumericOid = 1700,
  kUuidOid = 2950, kVoidOid = 2278, kRecordOid = 2249
};

// Width that ColumnTypeSQL gives a string column declared without a size.
constexpr int kDefaultStringSize = 255;
// Used when the ROWSET SIZE parameter is absent, does not parse, or is not positive.
constexpr int kDefaultRowsetSize = 2000;
// Prepared statements kept per connection for reuse, beyond those in use.
constexpr size_t kStatementCacheSize = 64;

// Deleters for the unique_ptr aliases below, so connections are finished and results cleared on
// every exit path, including the exceptions Raise throws.
struct TConnCloser {
  void operator()(PGconn* C) const { PQfinish(C); }
};
struct TResultClearer {
  void operator()(PGresult* R) const { PQclear(R); }
};
using TConnPtr = std::unique_ptr<PGconn, TConnCloser>;
using TResultPtr = std::unique_ptr<PGresult, TResultClearer>;

// Only ASCII letters, digits and underscore count; any byte at or above 0x80 ends a word.
bool IsWordChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_';
}

// The first keyword of a statement, upper-cased, after blanks, comments and
// opening parentheses.
std::string FirstWord(std::string_view SQL) {
  size_t I = 0;
  for (;;) {
    while (I < SQL.size() && (static_cast<unsigned char>(SQL[I]) <= ' ' || SQL[I] == '(')) ++I;
    if (SQL.substr(I, 2) == "--") {
      while (I < SQL.size() && SQL[I] != '\n') ++I;
    } else if (SQL.substr(I, 2) == "/*") {
      const size_t End = SQL.find("*/", I + 2);
      I = End == std::string_view::npos ? SQL.size() : End + 2;
    } else {
      break;
    }
  }
  size_t J = I;
  while (J < SQL.size() && IsWordChar(SQL[J])) ++J;
  return vcl::UpperCaseAscii(SQL.substr(I, J - I));
}

// Whether Word occurs in SQL as a whole word outside quotes.
bool HasWord(std::string_view SQL, std::string_view Word) {
  char Quote = 0;
  for (size_t I = 0; I < SQL.size(); ++I) {
    const char C = SQL[I];
    if (Quote) {
      if (C == Quote) Quote = 0;
      continue;
    }
    if (C == '\'' || C == '"') {
      Quote = C;
      continue;
    }
    if (!IsWordChar(C) || (I > 0 && IsWordChar(SQL[I - 1]))) continue;
    size_t J = I;
    while (J < SQL.size() && IsWordChar(SQL[J])) ++J;
    if (vcl::SameTextAscii(SQL.substr(I, J - I), Word)) return true;
    I = J - 1;
  }
  return false;
}

// Whether the rows of a statement can be read through a server-side cursor.
bool CanDeclareCursor(std::string_view SQL) {
  // A WITH query qualifies only when none of the four data-changing keywords appears outside
  // quotes. Anything else (INSERT ... RETURNING, CALL, SHOW) is run whole by OpenCursor.
  const std::string W = FirstWord(SQL);
  if (W == "SELECT" || W == "VALUES" || W == "TABLE") return true;
  if (W == "WITH")
    return !HasWord(SQL, "INSERT") && !HasWord(SQL, "UPDATE") && !HasWord(SQL, "DELETE") &&
           !HasWord(SQL, "MERGE");
  return false;
}

// ExecDirect uses this to drop cached prepared statements before the change runs.
bool IsSchemaChange(std::string_view SQL) {
  const std::string W = FirstWord(SQL);
  return W == "CREATE" || W == "DROP" || W == "ALTER" || W == "TRUNCATE";
}

// Modifier is the server's type modifier, or -1 when there is none. Size and Precision start at 0
// for types that use neither.
void MapPgType(Oid Type, int Modifier, TFieldType& Field, int& Size, int& Precision) {
  Size = 0;
  Precision = 0;
  switch (Type) {
    case kBoolOid: Field = ftBoolean; break;
    case kByteaOid: Field = ftBlob; break;
    case kCharOid: Field = ftFixedChar; Size = 1; break;
    case kNameOid: Field = ftString; Size = 63; break;
    case kInt8Oid: Field = ftLargeint; break;
    case kInt2Oid: Field = ftSmallint; break;
    case kInt4Oid: Field = ftInteger; break;
    case kOidOid: Field = ftLargeint; break;
    case kTextOid: Field = ftMemo; break;
    case kFloat4Oid:
    case kFloat8Oid: Field = ftFloat; break;
    case kMoneyOid: Field = ftCurrency; break;
    case kVarcharOid:
      // A varchar modifier is the declared length plus 4: varchar(40) arrives as 44 and becomes
      // ftString of size 40. An unconstrained varchar (-1) becomes ftMemo.
      if (Modifier > 4) {
        Field = ftString;
        Size = Modifier - 4;
      } else {
        Field = ftMemo;
      }
      break;
    case kBpcharOid:
      Field = ftFixedChar;
      // A bpchar without a length gets size 1.
      Size = Modifier > 4 ? Modifier - 4 : 1;
      break;
    case kDateOid: Field = ftDate; break;
    case kTimeOid:
    case kTimeTzOid: Field = ftTime; break;
    case kTimestampOid:
    case kTimestampTzOid: Field = ftDateTime; break;
    case kNumericOid:
      Field = ftBCD;
      // numeric(20,2) arrives as ((20 << 16) | 2) + 4 = 1310726; minus 4, the high half gives
      // precision 20 and the low half gives scale 2, kept in Size. An unconstrained numeric is
      // given precision 32, scale 8.
      if (Modifier > 4) {
        Precision = ((Modifier - 4) >> 16) & 0xFFFF;
        Size = (Modifier - 4) & 0xFFFF;
      } else {
        Precision = 32;
        Size = 8;
      }
      break;
    case kUuidOid: Field = ftString; Size = 36; break;
    default: Field = ftMemo; break;  // any other type as its text form
  }
}

// How a column's text form becomes an engine value.
enum class TValueKind : uint8_t { Text, Integer, Float, Boolean, Bytes, Money };

// Chosen once per result column in DescribeColumns and stored in TPrepared::Kinds, so Fetch does
// no lookup per row.
TValueKind ValueKindOf(Oid Type) {
  switch (Type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: return TValueKind::Integer;
    case kFloat4Oid:
    case kFloat8Oid: return TValueKind::Float;
    // NUMERIC keeps the server's exact decimal text (a BCD field): through a
    // double, numeric(20,2) would lose digits and no longer equal itself.
    case kNumericOid: return TValueKind::Text;
    case kBoolOid: return TValueKind::Boolean;
    case kByteaOid: return TValueKind::Bytes;
    case kMoneyOid: return TValueKind::Money;
    // timestamptz and timetz keep their offset ("2024-10-27 02:30:00+01"):
    // without it the two instants of the hour repeated when daylight saving
    // ends read the same, and the old value of an edit matches neither.
    default: return TValueKind::Text;
  }
}

// Any character that is not a hex digit reads as 0.
int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return 0;
}

// Converts one non-null column value in libpq's text format, N bytes at P, into V. Fetch handles
// nulls before calling here.
void ReadValue(const char* P, int N, TValueKind Kind, TDBValue& V) {
  switch (Kind) {
    case TValueKind::Integer: {
      int64_t X = 0;
      // Text that from_chars cannot read leaves X at 0.
      std::from_chars(P, P + N, X);
      V.SetInteger(X);
      return;
    }
    case TValueKind::Float: {
      double X = 0;
      const auto R = std::from_chars(P, P + N, X);
      // When from_chars reports an error or an out-of-range value, strtod reads a null-terminated
      // copy instead.
      if (R.ec != std::errc()) X = std::strtod(std::string(P, static_cast<size_t>(N)).c_str(), nullptr);
      V.SetFloat(X);
      return;
    }
    // The server writes booleans as "t" or "f"; only a leading 't' gives 1.
    case TValueKind::Boolean: V.SetInteger(N > 0 && P[0] == 't' ? 1 : 0); return;
    case TValueKind::Bytes: {
      // The hex output form "\x0a1b...".
      V.Kind = TDBValue::vkBlob;
      V.Text.clear();
      if (N >= 2 && P[0] == '\\' && P[1] == 'x') {
        V.Text.reserve(static_cast<size_t>(N - 2) / 2);
        // "\x0a1b" gives the two bytes 0x0a and 0x1b. The loop condition needs two digits, so a
        // lone trailing digit is not read.
        for (int I = 2; I + 1 < N; I += 2)
          V.Text.push_back(static_cast<char>(HexDigit(P[I]) << 4 | HexDigit(P[I + 1])));
      } else {
        // Text without the "\x" prefix is kept as its raw bytes.
        V.Text.assign(P, static_cast<size_t>(N));
      }
      return;
    }
    case TValueKind::Money: {
      std::string Digits;
      // Only digits, '.' and '-' survive: "-$1,234.50" becomes "-1234.50" and then -1234.5.
      for (int I = 0; I < N; ++I)
        if ((P[I] >= '0' && P[I] <= '9') || P[I] == '.' || P[I] == '-') Digits += P[I];
      V.SetFloat(std::strtod(Digits.c_str(), nullptr));
      return;
    }
    case TValueKind::Text: V.SetText(P, static_cast<size_t>(N)); return;
  }
}

// libpq messages end in a newline; trailing newlines and spaces are cut off. A null pointer gives
// an empty string.
std::string TrimMessage(const char* Text) {
  std::string S = Text ? Text : "";
  while (!S.empty() && (S.back() == '\n' || S.back() == ' ')) S.pop_back();
  return S;
}

// Returns the value of the first name equal to Name ignoring ASCII case. An absent name gives an
// empty string, the same as an empty value.
std::string ParamValue(const std::vector<std::pair<std::string, std::string>>& Params,
                       std::string_view Name) {
  for (const auto& [N, V] : Params)
    if (vcl::SameTextAscii(N, Name)) return V;
  return std::string();
}

}  // namespace

// Exact codes are tested before the class prefixes that contain them: 42P01 becomes no-such-table
// before class 42 becomes a syntax error, and 23503 is handled before class 23. A state that is
// not five characters long, including an empty one, maps to the generic driver error.
uint16_t PgEngineCode(std::string_view S, bool Deleting) {
  if (S.size() != 5) return DBIERR_DRIVERERROR;
  if (S == "23505") return DBIERR_KEYVIOL;
  if (S == "23502") return DBIERR_REQDERR;
  // A foreign-key violation during a DELETE means detail rows still reference the master row.
  if (S == "23503") return Deleting ? DBIERR_DETAILRECORDSEXIST : DBIERR_FORIEGNKEYERR;
  if (S == "23514") return DBIERR_INTEGRITYVIOL;
  if (S.substr(0, 2) == "23") return DBIERR_INTEGRITYVIOL;
  if (S == "40001") return DBIERR_SERIALIZATION;
  if (S == "40P01") return DBIERR_DEADLOCK;
  if (S == "55P03") return DBIERR_LOCKED;
  // 08001 and 08004 mean the connection could not be made; any other class 08 state means an
  // existing one was lost.
  if (S.substr(0, 2) == "08") return S == "08001" || S == "08004" ? DBIERR_CONNECTFAILED
                                                                  : DBIERR_CONNECTIONLOST;
  if (S == "57P01" || S == "57P02" || S == "57P03") return DBIERR_CONNECTIONLOST;
  if (S == "28P01" || S == "28000") return DBIERR_INVALIDPASSWORD;
  if (S == "42501") return DBIERR_NOTSUFFTABLERIGHTS;
  if (S == "42P01") return DBIERR_NOSUCHTABLE;
  // An aborted transaction gets the generic code; Commit raises with it after the server rolls
  // back.
  if (S == "25P02") return DBIERR_DRIVERERROR;
  if (S.substr(0, 2) == "42") return DBIERR_QRYSYNTAX;
  if (S.substr(0, 2) == "22") return DBIERR_INVALIDPARAM;
  if (S == "53100") return DBIERR_DISKFULL;
  if (S == "53200") return DBIERR_NOMEMORY;
  if (S == "0A000") return DBIERR_NOTSUPPORTED;
  if (S == "25001") return DBIERR_ACTIVETRAN;
  return DBIERR_DRIVERERROR;
}

namespace {

class TPgConnection;

// A statement prepared on the server, shared by the statements of one text.
struct TPrepared {
  std::string Name;
  std::string SQL;
  int ParamCount = 0;
  bool CanDeclare = false;
  bool Deleting = false;
  std::vector<TColumnDesc> Columns;
  std::vector<TValueKind> Kinds;
};

// Rows come from FBatches, a queue of libpq results that is read front to back. With a server
// cursor, FetchBatch appends batches until a short one ends it. Without one, the constructor's
// single complete result is the only batch. Drain turns a server cursor into a client-only one.
class TPgCursor final : public ICursor {
 public:
  // A cursor on the server (Name not empty) or over the complete result R.
  TPgCursor(TPgConnection& Conn, std::shared_ptr<TPrepared> Prepared, std::string Name,
            TResultPtr R);
  ~TPgCursor() override;
  const std::vector<TColumnDesc>& Columns() const override { return FPrepared->Columns; }
  bool Fetch(TDBValue* Row) override;

  // Reads the rest of the rows into client memory and closes the server
  // cursor; the connection then has its transaction to itself again.
  void Drain();
  // Takes the server cursor of that name.
  void Attach(std::string Name) {
    FName = std::move(Name);
    FServerOpen = true;
  }
  // The server cursor died with its transaction or its connection.
  void Lose() {
    if (FServerOpen) FLost = true;
    FServerOpen = false;
    FName.clear();
  }
  const std::string& Name() const { return FName; }

 private:
  void FetchBatch();
  void CloseServerCursor();

  // The connection must outlive the cursor: the destructor calls back into it while FName is set.
  TPgConnection& FConn;
  std::shared_ptr<TPrepared> FPrepared;
  std::string FName;
  // True while the server cursor may still have rows; a short batch, Drain or Lose clears it.
  bool FServerOpen = false;
  // Set only when the cursor is lost while still open, so Fetch raises instead of reporting the
  // end once the buffered rows run out.
  bool FLost = false;
  std::deque<TResultPtr> FBatches;
  int FRow = 0;       // next row of FBatches.front()
  int FRowCount = 0;  // rows of FBatches.front()
};

// FValues, FNull and FFormats run in parallel, sized to the parameter count; every parameter
// starts as null in text format.
class TPgStatement final : public IStatement {
 public:
  TPgStatement(TPgConnection& Conn, std::shared_ptr<TPrepared> Prepared)
      : FConn(Conn), FPrepared(std::move(Prepared)) {
    const size_t N = static_cast<size_t>(FPrepared->ParamCount);
    FValues.resize(N);
    FNull.assign(N, true);
    FFormats.assign(N, 0);
  }
  int ParamCount() const override { return FPrepared->ParamCount; }
  void BindParam(int Index, const TDBValue& Value, TFieldType Type) override;
  void ClearBindings() override { std::fill(FNull.begin(), FNull.end(), true); }
  bool ReturnsRows() const override { return !FPrepared->Columns.empty(); }
  std::unique_ptr<ICursor> OpenCursor() override;
  int64_t Execute() override;

 private:
  void Arrays(std::vector<const char*>& Values, std::vector<int>& Lengths) const;

  TPgConnection& FConn;
  std::shared_ptr<TPrepared> FPrepared;
  std::vector<std::string> FValues;
  std::vector<bool> FNull;
  // Per parameter, 0 sends text and 1 sends binary, as PQexecPrepared reads them.
  std::vector<int> FFormats;
};

// Modes holds one entry per argument in the order of the server's full argument list. Params
// follows it, except for a leading "Result" entry when HasResult is set.
struct TProcInfo {
  bool Procedure = false;
  bool HasResult = false;
  std::vector<char> Modes;  // per argument: i, o, b, v, t
  std::vector<TProcParamDesc> Params;
};

class TPgConnection final : public IConnection {
 public:
  TPgConnection(TConnPtr Conn, int RowsetSize) : FConn(std::move(Conn)), FRowsetSize(RowsetSize) {}
  // Cursors still alive are marked lost. Lose also clears their names, so their destructors no
  // longer call back into this object.
  ~TPgConnection() override {
    for (TPgCursor* C : FCursors) C->Lose();
  }

  PGconn* Raw() const { return FConn.get(); }
  int RowsetSize() const { return FRowsetSize; }

  std::string DriverName() const override { return "POSTGRESQL"; }
  bool IsSQLBased() const override { return true; }
  // Index is 0-based and markers are 1-based: index 0 gives "$1".
  std::string ParamMarker(int Index) const override { return "$" + std::to_string(Index + 1); }

  // Raises the engine error of a failed call; R may be null.
  [[noreturn]] void Raise(const PGresult* R, bool Deleting = false) {
    const char* State = R ? PQresultErrorField(R, PG_DIAG_SQLSTATE) : nullptr;
    const char* Primary = R ? PQresultErrorField(R, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string Message = TrimMessage(Primary ? Primary : PQerrorMessage(FConn.get()));
    // A dead connection is checked first: its cursors are lost, and SQLSTATE 08006 stands in when
    // the result carried none.
    if (PQstatus(FConn.get()) == CONNECTION_BAD) {
      LoseCursors();
      if (Message.empty()) Message = consts::SConnectionLost;
      throw EDBEngineError(DBIERR_CONNECTIONLOST, EncodeSqlState(State ? State : "08006"),
                           std::move(Message));
    }
    const std::string S = State ? State : "";
    // A failure with no message at all is reported with the connection-lost text.
    if (Message.empty()) Message = consts::SConnectionLost;
    uint16_t Code = PgEngineCode(S, Deleting);
    if (S == "23503" && !Deleting) {
      // An update of a master row that details still reference.
      const char* Detail = R ? PQresultErrorField(R, PG_DIAG_MESSAGE_DETAIL) : nullptr;
      if (Detail && std::strstr(Detail, "still referenced")) Code = DBIERR_DETAILRECORDSEXIST;
    }
    // Only a driver-begun transaction is rolled back here. A failed transaction of the caller
    // stays for the caller's Rollback, or for Commit to report.
    if (FImplicit && PQtransactionStatus(FConn.get()) == PQTRANS_INERROR) {
      // The transaction the driver began for its cursors failed with them.
      LoseCursors();
      TResultPtr Rollback(PQexec(FConn.get(), "ROLLBACK"));
      FImplicit = false;
    }
    throw EDBEngineError(Code, EncodeSqlState(S), std::move(Message));
  }

  // Raises with SQLSTATE 08003 and drops all cursors when the connection is not usable, before
  // anything is sent.
  void CheckAlive() {
    if (PQstatus(FConn.get()) != CONNECTION_OK) {
      LoseCursors();
      DbiError(DBIERR_CONNECTIONLOST, consts::SConnectionLost, EncodeSqlState("08003"));
    }
  }

  // Runs text without parameters; raises unless it succeeded.
  TResultPtr Exec(const std::string& SQL, bool Deleting = false) {
    CheckAlive();
    TResultPtr R(PQexec(FConn.get(), SQL.c_str()));
    // A null result, such as when memory runs out, counts as a fatal error, and Raise then takes
    // the connection's message.
    const ExecStatusType S = R ? PQresultStatus(R.get()) : PGRES_FATAL_ERROR;
    if (S != PGRES_COMMAND_OK && S != PGRES_TUPLES_OK && S != PGRES_EMPTY_QUERY &&
        S != PGRES_COPY_OUT && S != PGRES_COPY_IN)
      Raise(R.get(), Deleting);
    return R;
  }

  // Parameter types are left to the server, and results come back in text format, the only form
  // ReadValue reads.
  TResultPtr ExecParams(const std::string& SQL, int N, const char* const* Values,
                        const int* Lengths, const int* Formats, bool Deleting) {
    CheckAlive();
    TResultPtr R(PQexecParams(FConn.get(), SQL.c_str(), N, nullptr, Values, Lengths, Formats, 0));
    const ExecStatusType S = R ? PQresultStatus(R.get()) : PGRES_FATAL_ERROR;
    if (S != PGRES_COMMAND_OK && S != PGRES_TUPLES_OK) Raise(R.get(), Deleting);
    return R;
  }

  // Before a statement that is not a cursor read: a transaction the driver
  // began for its cursors ends, after those cursors have read their rows.
  void EndImplicit() {
    if (!FImplicit) return;
    // Cursors are drained first because committing closes every server cursor of the transaction.
    DrainCursors();
    FImplicit = false;
    Exec("COMMIT");
  }
  void DrainCursors() {
    // Iterates over a copy because each Drain calls Unregister, which erases from FCursors.
    for (TPgCursor* C : std::vector<TPgCursor*>(FCursors)) C->Drain();
  }
  // Also clears FImplicit: whatever transaction was begun for the cursors is treated as gone with
  // them.
  void LoseCursors() {
    for (TPgCursor* C : FCursors) C->Lose();
    FCursors.clear();
    FImplicit = false;
  }

  // A server cursor: begins the driver's own transaction when none is open.
  std::string DeclareCursor(TPgCursor* Cursor, const TPrepared& P, int N,
                            const char* const* Values, const int* Lengths, const int* Formats) {
    CheckAlive();
    // Inside the caller's transaction the cursor lives in that transaction and FImplicit stays
    // false.
    if (PQtransactionStatus(FConn.get()) == PQTRANS_IDLE) {
      Exec("BEGIN");
      FImplicit = true;
    }
    // FCounter numbers both statement and cursor names, so each name is unique within the
    // connection.
    std::string Name = "corvane_c" + std::to_string(++FCounter);
    try {
      ExecParams("DECLARE " + Name + " NO SCROLL CURSOR FOR " + P.SQL, N, Values, Lengths,
                 Formats, false);
    } catch (...) {
      // The transaction is rolled back only when it was begun for cursors and no other cursor is
      // reading in it.
      if (FImplicit && FCursors.empty() && PQstatus(FConn.get()) == CONNECTION_OK) {
        FImplicit = false;
        TResultPtr Rollback(PQexec(FConn.get(), "ROLLBACK"));
      }
      throw;
    }
    // Registered only after DECLARE succeeds, so a failed declare leaves nothing for CursorClosed
    // or Drain to find.
    FCursors.push_back(Cursor);
    return Name;
  }
  void Unregister(TPgCursor* Cursor) {
    // Does nothing when Cursor is not registered.
    FCursors.erase(std::remove(FCursors.begin(), FCursors.end(), Cursor), FCursors.end());
  }
  // Runs from TPgCursor's destructor, so it raises nothing and ignores the results of the commands
  // it sends.
  void CursorClosed(TPgCursor* Cursor, bool ServerOpen) {
    auto It = std::find(FCursors.begin(), FCursors.end(), Cursor);
    if (It == FCursors.end()) return;
    FCursors.erase(It);
    if (PQstatus(FConn.get()) != CONNECTION_OK) return;
    // Closing the last cursor of a driver-begun transaction commits that transaction.
    if (FImplicit && FCursors.empty()) {
      FImplicit = false;
      TResultPtr R(PQexec(FConn.get(), "COMMIT"));
    } else if (ServerOpen && PQtransactionStatus(FConn.get()) == PQTRANS_INTRANS) {
      TResultPtr R(PQexec(FConn.get(), ("CLOSE " + Cursor->Name()).c_str()));
    }
  }

  // Two Prepare calls with byte-identical text share one server statement and one description;
  // text that differs only in blanks or case is prepared again.
  std::shared_ptr<TPrepared> PrepareShared(std::string_view SQL) {
    CheckAlive();
    const std::string Text(SQL);
    auto It = FPrepared.find(Text);
    if (It != FPrepared.end()) return It->second;
    // Trimmed before the new entry is added, so the new statement is never one of those
    // deallocated.
    TrimCache();
    auto P = std::make_shared<TPrepared>();
    P->Name = "corvane_s" + std::to_string(++FCounter);
    P->SQL = Text;
    P->CanDeclare = CanDeclareCursor(Text);
    P->Deleting = FirstWord(Text) == "DELETE";
    // No parameter types are given, so the server infers each one from its use in the text.
    TResultPtr R(PQprepare(FConn.get(), P->Name.c_str(), P->SQL.c_str(), 0, nullptr));
    if (!R || PQresultStatus(R.get()) != PGRES_COMMAND_OK) Raise(R.get());
    // The description yields the parameter count and result columns. A statement without result
    // columns makes ReturnsRows false.
    TResultPtr D(PQdescribePrepared(FConn.get(), P->Name.c_str()));
    if (!D || PQresultStatus(D.get()) != PGRES_COMMAND_OK) Raise(D.get());
    P->ParamCount = PQnparams(D.get());
    DescribeColumns(D.get(), *P);
    FPrepared.emplace(Text, P);
    return P;
  }

  std::unique_ptr<IStatement> Prepare(std::string_view SQL) override {
    // Blank text is rejected before anything reaches the server.
    if (vcl::Trim(SQL).empty()) DbiError(DBIERR_QRYSYNTAX, consts::SNoRowsStatement);
    return std::make_unique<TPgStatement>(*this, PrepareShared(SQL));
  }

  int64_t ExecDirect(std::string_view SQL) override {
    EndImplicit();
    // Forgotten before the change runs, while the connection is still outside any failed state.
    if (IsSchemaChange(SQL)) ForgetStatements();
    TResultPtr R = Exec(std::string(SQL), FirstWord(SQL) == "DELETE");
    return RowsAffected(R.get());
  }

  // A "SELECT 5" command tag gives 0, since rows read are not rows affected. "UPDATE 3" gives 3.
  // Commands without a count have an empty tag count and give 0.
  static int64_t RowsAffected(const PGresult* R) {
    const char* Status = PQcmdStatus(const_cast<PGresult*>(R));
    if (Status && std::strncmp(Status, "SELECT", 6) == 0) return 0;
    const char* N = PQcmdTuples(const_cast<PGresult*>(R));
    return N && *N ? std::atoll(N) : 0;
  }

  void StartTransaction(TTransIsolation Isolation) override {
    // Only the caller's transaction counts here. A driver-begun one is committed by EndImplicit,
    // after its cursors are drained, before BEGIN.
    if (InTransaction()) DbiError(DBIERR_ACTIVETRAN, consts::SActiveTransaction);
    EndImplicit();
    // Every isolation level other than tiRepeatableRead runs as READ COMMITTED.
    Exec(Isolation == tiRepeatableRead ? "BEGIN ISOLATION LEVEL REPEATABLE READ"
                                       : "BEGIN ISOLATION LEVEL READ COMMITTED");
  }
  // A transaction in which a statement failed cannot commit: the server
  // answers COMMIT with ROLLBACK. Commit then raises after the rollback, so
  // that no caller takes lost changes for saved ones.
  void Commit() override {
    CheckAlive();
    const bool Aborted = PQtransactionStatus(FConn.get()) == PQTRANS_INERROR;
    TResultPtr R = EndTransaction(Aborted ? "ROLLBACK" : "COMMIT");
    const char* Status = R ? PQcmdStatus(R.get()) : nullptr;
    // Either the transaction was already failed before COMMIT was chosen, or the server answered
    // COMMIT with a ROLLBACK tag.
    if (Aborted || (Status && std::strcmp(Status, "ROLLBACK") == 0))
      DbiError(PgEngineCode("25P02", false), consts::STransactionRolledBack, EncodeSqlState("25P02"));
  }
  void Rollback() override { EndTransaction("ROLLBACK"); }
  bool InTransaction() const override {
    const PGTransactionStatusType S = PQtransactionStatus(FConn.get());
    // A driver-begun transaction is hidden from callers. PQTRANS_ACTIVE, a command still in
    // progress, counts as being in a transaction.
    return !FImplicit && (S == PQTRANS_INTRANS || S == PQTRANS_INERROR || S == PQTRANS_ACTIVE);
  }

  // The identifier quote character is the only property answered; every other one gives
  // DBIERR_NOTSUPPORTED.
  uint16_t GetProperty(uint32_t Property, void* Buffer, size_t Length) const override {
    if (Property == dbQUOTECHAR) {
      if (Length < 1) return DBIERR_INVALIDPARAM;
      *static_cast<char*>(Buffer) = '"';
      return 0;
    }
    return DBIERR_NOTSUPPORTED;
  }

  std::vector<std::string> GetTableNames(std::string_view Pattern, bool SystemTables) override {
    std::string SQL =
        "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
        "n.oid = c.relnamespace WHERE c.relkind IN ('r','v','m','p','f') AND "
        "pg_catalog.pg_table_is_visible(c.oid)";
    // Relation kinds r, v, m, p and f are ordinary, view, materialized view, partitioned and
    // foreign tables.
    if (!SystemTables) SQL += " AND n.nspname NOT IN ('pg_catalog','information_schema')";
    std::vector<std::string> Args;
    // Wildcards map to LIKE ones and LIKE's own specials are escaped with a backslash, LIKE's
    // default escape: "ord*_x" becomes "ord%\_x".
    if (!Pattern.empty()) {
      std::string Like;
      for (char C : Pattern) {
        if (C == '*') Like += '%';
        else if (C == '?') Like += '_';
        else if (C == '%' || C == '_' || C == '\\') { Like += '\\'; Like += C; }
        else Like += C;
      }
      SQL += " AND c.relname LIKE $1";
      Args.push_back(Like);
    }
    SQL += " ORDER BY 1";
    return Column0(SQL, Args);
  }

  // DISTINCT because overloads share one name.
  std::vector<std::string> GetStoredProcNames() override {
    return Column0(
        "SELECT DISTINCT p.proname FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON "
        "n.oid = p.pronamespace WHERE p.prokind IN ('f','p') AND "
        "pg_catalog.pg_function_is_visible(p.oid) AND "
        "n.nspname NOT IN ('pg_catalog','information_schema') ORDER BY 1",
        {});
  }

  std::vector<TProcParamDesc> DescribeStoredProc(std::string_view Name) override {
    return Proc(Name).Params;
  }

  // The description is the connection's own (DescribeStoredProc), which also
  // knows the OUT arguments a procedure's CALL takes.
  std::string StoredProcCall(std::string_view Name, const std::vector<TProcParamDesc>&) override {
    const TProcInfo& P = Proc(Name);
    std::string Args;
    int Marker = 0;
    // A procedure with modes i, o, b gives "$1, NULL, $2": OUT arguments take a NULL placeholder
    // in a CALL. For a function, OUT arguments are left out, and TABLE columns ('t') are always
    // left out.
    for (char Mode : P.Modes) {
      if (Mode == 't') continue;
      if (Mode == 'o' && !P.Procedure) continue;
      if (!Args.empty()) Args += ", ";
      Args += Mode == 'o' ? std::string("NULL") : ParamMarker(Marker++);
    }
    const std::string Call = QuoteIdentifier(Name) + "(" + Args + ")";
    if (P.Procedure) return "CALL " + Call;
    // The alias names the single column of a scalar function "Result", matching the ptResult
    // parameter Proc adds.
    return "SELECT * FROM " + Call + (P.HasResult ? " AS \"Result\"" : "");
  }

  std::vector<TColumnDesc> DescribeTable(std::string_view Table) override {
    // Columns in declared order, with a flag for membership in the primary key, the presence of a
    // default, and whether the value is generated by an identity or a nextval default.
    TResultPtr R = Query(
        "SELECT a.attname, a.atttypid, a.atttypmod, a.attnotnull, "
        "COALESCE(a.attnum = ANY(i.indkey::int2[]), false), a.atthasdef, "
        "a.attidentity <> '' OR COALESCE(pg_catalog.pg_get_expr(d.adbin, d.adrelid) LIKE "
        "'nextval(%', false) "
        "FROM pg_catalog.pg_attribute a "
        "LEFT JOIN pg_catalog.pg_index i ON i.indrelid = a.attrelid AND i.indisprimary "
        "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = " + RelationOf() + " AND a.attnum > 0 "
        "AND NOT a.attisdropped ORDER BY a.attnum",
        {std::string(Table), QuoteQualifiedName(Table)});
    std::vector<TColumnDesc> Result;
    for (int Row = 0; Row < PQntuples(R.get()); ++Row) {
      TColumnDesc C;
      C.Name = PQgetvalue(R.get(), Row, 0);
      MapPgType(static_cast<Oid>(std::atoll(PQgetvalue(R.get(), Row, 1))),
                std::atoi(PQgetvalue(R.get(), Row, 2)), C.DataType, C.Size, C.Precision);
      const bool NotNull = *PQgetvalue(R.get(), Row, 3) == 't';
      C.InKey = *PQgetvalue(R.get(), Row, 4) == 't';
      const bool HasDefault = *PQgetvalue(R.get(), Row, 5) == 't';
      C.AutoInc = *PQgetvalue(R.get(), Row, 6) == 't';
      // Only integer columns become ftAutoInc; a generated bigint stays ftLargeint.
      if (C.AutoInc && C.DataType == ftInteger) C.DataType = ftAutoInc;
      // A column is required only when the client itself must supply it: NOT NULL, with no default
      // and no generated value.
      C.Required = NotNull && !HasDefault && !C.AutoInc;
      C.BaseTable = std::string(Table);
      C.BaseColumn = C.Name;
      C.Origin = JoinQualifiedName({C.BaseTable, C.Name});
      Result.push_back(std::move(C));
    }
    // An unknown name makes the regclass null and the query return no rows, which is reported here
    // as a missing table.
    if (Result.empty())
      DbiError(DBIERR_NOSUCHTABLE, vcl::Format(consts::SNoSuchTable, std::string(Table)));
    return Result;
  }

  std::vector<TIndexDesc> GetIndexDescs(std::string_view Table) override {
    DescribeTable(Table);  // raises for a missing table
    TResultPtr R = Query(
        "SELECT ic.relname, i.indisprimary, i.indisunique, i.indexprs IS NOT NULL, "
        "(SELECT string_agg(a.attname, ';' ORDER BY k.n) FROM "
        "unnest(i.indkey::int2[]) WITH ORDINALITY k(attnum, n) JOIN pg_catalog.pg_attribute a "
        "ON a.attrelid = i.indrelid AND a.attnum = k.attnum), "
        "(SELECT bool_and(o & 1 = 1) FROM unnest(i.indoption::int2[]) o), "
        "pg_catalog.pg_get_indexdef(i.indexrelid) "
        "FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid "
        "WHERE i.indrelid = " + RelationOf() + " "
        "ORDER BY NOT i.indisprimary, ic.relname",
        {std::string(Table), QuoteQualifiedName(Table)});
    std::vector<TIndexDesc> Result;
    for (int Row = 0; Row < PQntuples(R.get()); ++Row) {
      TIndexDesc D;
      D.Name = PQgetvalue(R.get(), Row, 0);
      // A primary key index is also marked unique.
      if (*PQgetvalue(R.get(), Row, 1) == 't') D.Options |= ixPrimary | ixUnique;
      if (*PQgetvalue(R.get(), Row, 2) == 't') D.Options |= ixUnique;
      if (*PQgetvalue(R.get(), Row, 3) == 't') {
        D.Options |= ixExpression;
        // For an expression index, Expression takes the whole CREATE INDEX text from
        // pg_get_indexdef.
        D.Expression = PQgetvalue(R.get(), Row, 6);
      } else {
        // Key columns in key order, joined by ';': "last_name;first_name".
        D.Fields = PQgetvalue(R.get(), Row, 4);
      }
      if (*PQgetvalue(R.get(), Row, 5) == 't') D.Options |= ixDescending;
      Result.push_back(std::move(D));
    }
    return Result;
  }

  std::string ColumnTypeSQL(TFieldType Type, int Size, int Precision) const override {
    switch (Type) {
      case ftString:
      // Wide strings map to VARCHAR too, since the connection's client encoding is UTF8 unless it
      // is set otherwise.
      case ftWideString: return vcl::Format("VARCHAR(%d)", Size > 0 ? Size : kDefaultStringSize);
      case ftFixedChar: return vcl::Format("CHAR(%d)", Size > 0 ? Size : 1);
      case ftSmallint: return "SMALLINT";
      case ftInteger:
      case ftWord: return "INTEGER";
      case ftAutoInc: return "SERIAL";
      case ftLargeint: return "BIGINT";
      case ftBoolean: return "BOOLEAN";
      case ftFloat: return "DOUBLE PRECISION";
      case ftCurrency: return "MONEY";
      // Size is the scale; a missing precision becomes 18: ftBCD with Size 2 and no precision
      // gives "NUMERIC(18,2)".
      case ftBCD: return vcl::Format("NUMERIC(%d,%d)", Precision > 0 ? Precision : 18, Size);
      case ftDate: return "DATE";
      case ftTime: return "TIME";
      case ftDateTime: return "TIMESTAMP";
      case ftMemo:
      case ftFmtMemo: return "TEXT";
      // Every other type, blobs included, becomes BYTEA.
      default: return "BYTEA";
    }
  }

  // A read lock is LOCK TABLE IN SHARE MODE, a write lock IN EXCLUSIVE MODE
  // (others may still read). The server keeps table locks until the
  // transaction ends: outside a transaction the lock begins one (or takes
  // over the one begun for cursors), and the last unlock commits it; inside a transaction of the caller the lock lasts
  // until that transaction ends.
  void LockTable(std::string_view Table, TLockType Type) override {
    if (!InTransaction()) {
      // A transaction the driver began for its cursors becomes the lock's,
      // so that open cursors go on reading from the server.
      if (FImplicit) FImplicit = false;
      else Exec("BEGIN");
      // Marks the transaction as begun for locks, which FTableLocks uses to decide when an unlock
      // should commit.
      FTableLocks.MarkOwnTransaction();
    }
    Exec("LOCK TABLE " + QuoteIdentifier(Table) +
         (Type == ltWriteLock ? " IN EXCLUSIVE MODE" : " IN SHARE MODE"));
    FTableLocks.Add(Table, Type);
  }
  void UnlockTable(std::string_view Table, TLockType Type) override {
    // Commits when FTableLocks reports the removal of a lock held in a transaction it opened,
    // which also releases the server's locks.
    if (FTableLocks.Remove(Table, Type) && InTransaction()) Commit();
  }

  // No row id column and no last insert id are offered; callers get an empty name and 0.
  std::string RowIdColumn() const override { return std::string(); }
  int64_t LastInsertRowId() const override { return 0; }

 private:
  TResultPtr EndTransaction(const char* Command) {
    CheckAlive();
    if (!InTransaction()) DbiError(DBIERR_NOACTIVETRAN, consts::SNoActiveTransaction);
    // Open cursors die with the transaction: they read their rows first.
    if (PQtransactionStatus(FConn.get()) == PQTRANS_INTRANS) {
      DrainCursors();
    } else {
      for (TPgCursor* C : FCursors) C->Lose();
      FCursors.clear();
    }
    // The server releases every table lock when the transaction ends, so the lock list is emptied
    // first.
    FTableLocks.Clear();
    return Exec(Command);
  }

  // The relation named by $1 as one identifier (a table's own name), else by
  // $2, the same name read as qualified ("schema.table", the base table of a
  // query's column).
  static std::string RelationOf() {
    return "COALESCE(pg_catalog.to_regclass(pg_catalog.quote_ident($1)), "
           "pg_catalog.to_regclass($2))";
  }

  // All arguments go as text: null lengths and formats are what libpq expects for text parameters.
  TResultPtr Query(const std::string& SQL, const std::vector<std::string>& Args) {
    std::vector<const char*> Values;
    for (const std::string& A : Args) Values.push_back(A.c_str());
    return ExecParams(SQL, static_cast<int>(Values.size()), Values.data(), nullptr, nullptr, false);
  }

  std::vector<std::string> Column0(const std::string& SQL, const std::vector<std::string>& Args) {
    TResultPtr R = Query(SQL, Args);
    std::vector<std::string> Names;
    for (int Row = 0; Row < PQntuples(R.get()); ++Row) Names.push_back(PQgetvalue(R.get(), Row, 0));
    return Names;
  }

  // Cached by exact name until ForgetStatements. With overloads, the one with the lowest oid is
  // described.
  const TProcInfo& Proc(std::string_view Name) {
    const std::string Key(Name);
    auto It = FProcs.find(Key);
    if (It != FProcs.end()) return It->second;
    TResultPtr R = Query(
        "SELECT p.prokind, p.prorettype, "
        "COALESCE(p.proallargtypes, p.proargtypes::oid[])::text, "
        "COALESCE(p.proargmodes::text[], '{}')::text, COALESCE(p.proargnames, '{}')::text "
        "FROM pg_catalog.pg_proc p WHERE p.proname = $1 AND p.prokind IN ('f','p') AND "
        "pg_catalog.pg_function_is_visible(p.oid) ORDER BY p.oid LIMIT 1",
        {Key});
    if (PQntuples(R.get()) == 0)
      DbiError(DBIERR_OBJNOTFOUND, vcl::Format(consts::SUnknownProcedure, Key));
    // Reads array text: "{in,out}" gives two parts and "{}" gives none. Double quotes toggle and
    // are dropped, so "{\"a,b\",c}" gives "a,b" and "c".
    auto Split = [](std::string Text) {
      // "{a,b,c}" of simple elements.
      std::vector<std::string> Parts;
      if (Text.size() < 2) return Parts;
      Text = Text.substr(1, Text.size() - 2);
      std::string Cur;
      bool Quoted = false;
      for (char C : Text) {
        if (C == '"') { Quoted = !Quoted; continue; }
        if (C == ',' && !Quoted) { Parts.push_back(Cur); Cur.clear(); continue; }
        Cur += C;
      }
      if (!Text.empty()) Parts.push_back(Cur);
      return Parts;
    };
    TProcInfo Info;
    Info.Procedure = *PQgetvalue(R.get(), 0, 0) == 'p';
    const Oid RetType = static_cast<Oid>(std::atoll(PQgetvalue(R.get(), 0, 1)));
    const std::vector<std::string> Types = Split(PQgetvalue(R.get(), 0, 2));
    const std::vector<std::string> Modes = Split(PQgetvalue(R.get(), 0, 3));
    const std::vector<std::string> Names = Split(PQgetvalue(R.get(), 0, 4));
    bool HasOutput = false;
    for (size_t I = 0; I < Types.size(); ++I) {
      // A missing or empty mode counts as IN.
      const char Mode = I < Modes.size() && !Modes[I].empty() ? Modes[I][0] : 'i';
      Info.Modes.push_back(Mode);
      TProcParamDesc D;
      // Unnamed arguments are called by their position: the third is "$3".
      D.Name = I < Names.size() && !Names[I].empty() ? Names[I] : "$" + std::to_string(I + 1);
      int Size, Precision;
      // Declared lengths are not known here (modifier -1), so varchar arguments map to ftMemo and
      // numeric to the default precision.
      MapPgType(static_cast<Oid>(std::atoll(Types[I].c_str())), -1, D.DataType, Size, Precision);
      switch (Mode) {
        case 'o':
        case 't': D.ParamType = ptOutput; HasOutput = true; break;
        case 'b': D.ParamType = ptInputOutput; HasOutput = true; break;
        default: D.ParamType = ptInput; break;
      }
      Info.Params.push_back(std::move(D));
    }
    // Only a function with no OUT, INOUT or TABLE arguments and a scalar return type (not void or
    // record) gets a leading Result parameter.
    if (!Info.Procedure && !HasOutput && RetType != kVoidOid && RetType != kRecordOid) {
      TProcParamDesc D;
      D.Name = "Result";
      D.ParamType = ptResult;
      int Size, Precision;
      MapPgType(RetType, -1, D.DataType, Size, Precision);
      Info.Params.insert(Info.Params.begin(), std::move(D));
      Info.HasResult = true;
    }
    return FProcs.emplace(Key, std::move(Info)).first->second;
  }

  // Column descriptions of a prepared statement, with the table, key and
  // required state of columns that come straight from a table.
  void DescribeColumns(const PGresult* D, TPrepared& P) {
    // Columns that come from a table are grouped by that table's oid, so the catalog is queried
    // once per table rather than once per column.
    const int N = PQnfields(D);
    P.Columns.resize(static_cast<size_t>(N));
    P.Kinds.resize(static_cast<size_t>(N));
    std::map<Oid, std::vector<int>> Tables;
    for (int I = 0; I < N; ++I) {
      TColumnDesc& C = P.Columns[static_cast<size_t>(I)];
      C.Name = PQfname(D, I);
      MapPgType(PQftype(D, I), PQfmod(D, I), C.DataType, C.Size, C.Precision);
      P.Kinds[static_cast<size_t>(I)] = ValueKindOf(PQftype(D, I));
      const Oid Table = PQftable(D, I);
      // Computed columns have no table, or column 0, and are read-only.
      if (Table != InvalidOid && PQftablecol(D, I) > 0) Tables[Table].push_back(I);
      else C.ReadOnly = true;
    }
    for (const auto& [Table, Columns] : Tables) {
      TResultPtr R = Query(
          "SELECT n.nspname, c.relname, a.attnum, a.attname, a.attnotnull, a.atthasdef, "
          "COALESCE(a.attnum = ANY(i.indkey::int2[]), false), a.attidentity <> '' OR "
          "COALESCE(pg_catalog.pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%', false) "
          "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
          "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
          "LEFT JOIN pg_catalog.pg_index i ON i.indrelid = c.oid AND i.indisprimary "
          "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
          "WHERE c.oid = $1::oid AND a.attnum > 0",
          {std::to_string(Table)});
      for (int Row = 0; Row < PQntuples(R.get()); ++Row) {
        const char* Schema = PQgetvalue(R.get(), Row, 0);
        const char* Relation = PQgetvalue(R.get(), Row, 1);
        const int AttNum = std::atoi(PQgetvalue(R.get(), Row, 2));
        for (int I : Columns) {
          // Matches catalog rows to result columns by attribute number; one table column selected
          // twice fills both result columns.
          if (PQftablecol(D, I) != AttNum) continue;
          TColumnDesc& C = P.Columns[static_cast<size_t>(I)];
          // Qualified by the schema, so that writes go to this table and not
          // to one of the same name earlier on the search path.
          C.BaseTable = JoinQualifiedName({Schema, Relation});
          C.BaseColumn = PQgetvalue(R.get(), Row, 3);
          C.Origin = JoinQualifiedName({Schema, Relation, C.BaseColumn});
          C.InKey = *PQgetvalue(R.get(), Row, 6) == 't';
          C.AutoInc = *PQgetvalue(R.get(), Row, 7) == 't';
          if (C.AutoInc && C.DataType == ftInteger) C.DataType = ftAutoInc;
          // Required follows the same rule as DescribeTable: NOT NULL, no default and not
          // generated.
          C.Required = *PQgetvalue(R.get(), Row, 4) == 't' && *PQgetvalue(R.get(), Row, 5) != 't' &&
                       !C.AutoInc;
        }
      }
    }
  }

  // Drops cached statements nobody uses once the cache is full.
  void TrimCache() {
    // Trimming starts only at 64 entries. If every entry is in use, none is dropped and the cache
    // stays above the limit.
    if (FPrepared.size() < kStatementCacheSize) return;
    for (auto It = FPrepared.begin(); It != FPrepared.end();) {
      if (It->second.use_count() == 1) {
        Deallocate(It->second->Name);
        It = FPrepared.erase(It);
      } else {
        ++It;
      }
    }
  }
  // After a schema change, statements prepared before it may describe
  // columns that are gone: the unused ones are prepared again when needed.
  void ForgetStatements() {
    // Procedure descriptions are cleared too, since a schema change can alter their arguments.
    FProcs.clear();
    for (auto It = FPrepared.begin(); It != FPrepared.end();) {
      if (It->second.use_count() == 1) {
        Deallocate(It->second->Name);
        It = FPrepared.erase(It);
      } else {
        ++It;
      }
    }
  }
  void Deallocate(const std::string& Name) {
    // Nothing is sent on a broken connection or in a failed transaction, where the server would
    // reject DEALLOCATE.
    if (PQstatus(FConn.get()) != CONNECTION_OK ||
        PQtransactionStatus(FConn.get()) == PQTRANS_INERROR)
      return;
    TResultPtr R(PQexec(FConn.get(), ("DEALLOCATE " + Name).c_str()));
  }

  // Finished by TConnCloser when the connection is destroyed, after the destructor has marked the
  // remaining cursors lost.
  TConnPtr FConn;
  int FRowsetSize;
  // Shared counter behind both "_s" statement names and "_c" cursor names.
  int FCounter = 0;
  bool FImplicit = false;  // the open transaction was begun for cursors
  // Raw pointers, removed by Unregister, CursorClosed or LoseCursors before a cursor is gone.
  std::vector<TPgCursor*> FCursors;  // cursors open on the server
  std::unordered_map<std::string, std::shared_ptr<TPrepared>> FPrepared;
  std::map<std::string, TProcInfo> FProcs;
  TTableLocks FTableLocks;
};

// ---------------------------------------------------------------------------

TPgCursor::TPgCursor(TPgConnection& Conn, std::shared_ptr<TPrepared> Prepared, std::string Name,
                     TResultPtr R)
    : FConn(Conn), FPrepared(std::move(Prepared)), FName(std::move(Name)) {
  // An empty name means a client-only cursor over R; a named one is open on the server.
  FServerOpen = !FName.empty();
  if (R) {
    FRowCount = PQntuples(R.get());
    FBatches.push_back(std::move(R));
  }
}

TPgCursor::~TPgCursor() {
  // A name means the cursor is still registered with the connection. Drain, Lose and
  // CloseServerCursor clear it, so only those never closed call back here.
  if (!FName.empty()) FConn.CursorClosed(this, FServerOpen);
}

void TPgCursor::CloseServerCursor() {
  const bool WasOpen = FServerOpen;
  FServerOpen = false;
  // The flag is read before it is cleared so the connection knows whether a CLOSE is still needed.
  FConn.CursorClosed(this, WasOpen);
  FName.clear();
}

void TPgCursor::FetchBatch() {
  const int N = FConn.RowsetSize();
  // With 2000 rows per batch and 4500 rows, fetches return 2000, 2000 and 500, and the short third
  // one closes the cursor. With exactly 4000 rows, a third empty fetch is needed to see the end.
  TResultPtr R = FConn.Exec("FETCH FORWARD " + std::to_string(N) + " FROM " + FName);
  const int Rows = PQntuples(R.get());
  FBatches.push_back(std::move(R));
  if (Rows < N) CloseServerCursor();
}

void TPgCursor::Drain() {
  if (!FServerOpen) return;
  // One FETCH ALL brings every remaining row into client memory before the transaction ends.
  TResultPtr Rest = FConn.Exec("FETCH ALL FROM " + FName);
  FServerOpen = false;
  FName.clear();
  FConn.Unregister(this);
  // With nothing buffered, the new batch is at the front and FRowCount must describe it. Otherwise
  // Fetch sets FRowCount when it pops its way to the batch.
  if (FBatches.empty()) FRowCount = PQntuples(Rest.get());
  FBatches.push_back(std::move(Rest));
}

bool TPgCursor::Fetch(TDBValue* Row) {
  for (;;) {
    // Moves on to the next batch only once the current one is used up. An empty batch is popped
    // straight away.
    if (!FBatches.empty() && FRow < FRowCount) break;
    if (!FBatches.empty()) {
      FBatches.pop_front();
      FRow = 0;
      FRowCount = FBatches.empty() ? 0 : PQntuples(FBatches.front().get());
      continue;
    }
    // Loss is reported only after every buffered row has been read.
    if (FLost) DbiError(DBIERR_CONNECTIONLOST, consts::SCursorLost);
    if (!FServerOpen) return false;
    FetchBatch();
    // FetchBatch pushed onto an empty deque, so the front is the new batch. If it has no rows, the
    // next turn pops it and, with the cursor now closed, returns false.
    FRowCount = PQntuples(FBatches.front().get());
  }
  const PGresult* R = FBatches.front().get();
  const int Columns = static_cast<int>(FPrepared->Columns.size());
  // Row must hold one value per column of the description.
  for (int I = 0; I < Columns; ++I) {
    if (PQgetisnull(R, FRow, I)) {
      Row[I].SetNull();
      continue;
    }
    ReadValue(PQgetvalue(R, FRow, I), PQgetlength(R, FRow, I),
              FPrepared->Kinds[static_cast<size_t>(I)], Row[I]);
  }
  ++FRow;
  return true;
}

// ---------------------------------------------------------------------------

void TPgStatement::BindParam(int Index, const TDBValue& Value, TFieldType Type) {
  // Index is 0-based; the message shows it 1-based.
  if (Index < 0 || Index >= FPrepared->ParamCount)
    DbiError(DBIERR_INVALIDPARAM, vcl::Format(consts::SParamIndexOutOfRange, Index + 1));
  const size_t I = static_cast<size_t>(Index);
  FNull[I] = false;
  // Each bind resets the format to text, so a value once sent binary does not stay binary after
  // rebinding.
  FFormats[I] = 0;
  std::string& Out = FValues[I];
  switch (Value.Kind) {
    case TDBValue::vkNull: FNull[I] = true; break;
    case TDBValue::vkInteger:
      // ftBoolean integers go as "true" or "false", so the server reads them as booleans.
      Out = Type == ftBoolean ? (Value.Int ? "true" : "false") : std::to_string(Value.Int);
      break;
    case TDBValue::vkFloat:
      // Date and time floats become ISO text, which can raise EConvertError; floats of every other
      // type are written by FloatToText.
      if (Type == ftDate || Type == ftTime || Type == ftDateTime)
        Out = DateTimeToISO(Value.Float, Type);
      else
        Out = FloatToText(Value.Float);
      break;
    case TDBValue::vkText:
      Out = Value.Text;
      // Text bound to a byte blob type goes binary, as its raw bytes; memo types stay text.
      if (IsBlobType(Type) && Type != ftMemo && Type != ftFmtMemo) FFormats[I] = 1;
      break;
    case TDBValue::vkBlob:
      Out = Value.Text;
      FFormats[I] = 1;
      break;
  }
}

// The pointers point into FValues and stay valid only until the next BindParam.
void TPgStatement::Arrays(std::vector<const char*>& Values, std::vector<int>& Lengths) const {
  const size_t N = FValues.size();
  Values.resize(N);
  Lengths.resize(N);
  for (size_t I = 0; I < N; ++I) {
    Values[I] = FNull[I] ? nullptr : FValues[I].data();
    // libpq reads lengths only for binary parameters.
    Lengths[I] = static_cast<int>(FValues[I].size());
  }
}

std::unique_ptr<ICursor> TPgStatement::OpenCursor() {
  std::vector<const char*> Values;
  std::vector<int> Lengths;
  Arrays(Values, Lengths);
  const int N = static_cast<int>(Values.size());
  if (FPrepared->CanDeclare) {
    // Created before DECLARE so that DeclareCursor can register its address. If DECLARE raises,
    // the still-unnamed cursor is destroyed without calling back.
    auto Cursor = std::make_unique<TPgCursor>(FConn, FPrepared, std::string(), nullptr);
    Cursor->Attach(FConn.DeclareCursor(Cursor.get(), *FPrepared, N, Values.data(),
                                       Lengths.data(), FFormats.data()));
    return Cursor;
  }
  // A statement run whole is not a cursor read, so a driver-begun transaction is drained and
  // committed first.
  FConn.EndImplicit();
  FConn.CheckAlive();
  TResultPtr R(PQexecPrepared(FConn.Raw(), FPrepared->Name.c_str(), N, Values.data(),
                              Lengths.data(), FFormats.data(), 0));
  const ExecStatusType S = R ? PQresultStatus(R.get()) : PGRES_FATAL_ERROR;
  if (S != PGRES_TUPLES_OK && S != PGRES_COMMAND_OK) FConn.Raise(R.get(), FPrepared->Deleting);
  // The whole result is held in client memory and no server cursor is opened.
  return std::make_unique<TPgCursor>(FConn, FPrepared, std::string(), std::move(R));
}

int64_t TPgStatement::Execute() {
  std::vector<const char*> Values;
  std::vector<int> Lengths;
  Arrays(Values, Lengths);
  FConn.EndImplicit();
  FConn.CheckAlive();
  TResultPtr R(PQexecPrepared(FConn.Raw(), FPrepared->Name.c_str(), static_cast<int>(Values.size()),
                              Values.data(), Lengths.data(), FFormats.data(), 0));
  const ExecStatusType S = R ? PQresultStatus(R.get()) : PGRES_FATAL_ERROR;
  if (S != PGRES_TUPLES_OK && S != PGRES_COMMAND_OK) FConn.Raise(R.get(), FPrepared->Deleting);
  // A SELECT run through Execute reports 0 rows.
  return TPgConnection::RowsAffected(R.get());
}

// ---------------------------------------------------------------------------

void IgnoreNotice(void*, const char*) {}

class TPgDriver final : public IDriver {
 public:
  std::string Name() const override { return "POSTGRESQL"; }
  std::vector<std::string> DefaultParams() const override {
    // Empty values are left to libpq's own defaults, as Connect shows.
    return {"SERVER NAME=", "DATABASE NAME=", "USER NAME=", "PASSWORD=", "PORT=",
            "SSLMODE=prefer", "ROWSET SIZE=2000"};
  }

  std::unique_ptr<IConnection> Connect(
      const std::vector<std::pair<std::string, std::string>>& Params) override {
    // The engine's parameter names that differ from libpq's keywords.
    static const std::pair<const char*, const char*> Mapped[] = {
        {"SERVER NAME", "host"}, {"DATABASE NAME", "dbname"}, {"USER NAME", "user"},
        {"PASSWORD", "password"}, {"PORT", "port"}, {"SSLMODE", "sslmode"}};
    std::vector<std::string> Keys, Values;
    std::vector<std::string> Known = LibpqKeywords();
    for (const auto& [Name, Value] : Params) {
      if (Value.empty()) continue;  // libpq's default, environment or password file
      std::string Key;
      for (const auto& [Ours, Theirs] : Mapped)
        if (vcl::SameTextAscii(Name, Ours)) Key = Theirs;
      if (Key.empty()) {
        // Other names are lower-cased with blanks as underscores and kept only when libpq knows
        // them: "CONNECT TIMEOUT" becomes "connect_timeout".
        std::string Lower = vcl::LowerCaseAscii(Name);
        std::replace(Lower.begin(), Lower.end(), ' ', '_');
        if (std::find(Known.begin(), Known.end(), Lower) != Known.end()) Key = Lower;
      }
      if (Key.empty()) continue;  // a parameter of the engine or of another driver
      Keys.push_back(Key);
      Values.push_back(Value);
    }
    // UTF8 unless the caller gave its own client_encoding, so text values arrive in a known
    // encoding.
    if (std::find(Keys.begin(), Keys.end(), "client_encoding") == Keys.end()) {
      Keys.push_back("client_encoding");
      Values.push_back("UTF8");
    }
    // An application_name the caller gives takes precedence over this fallback.
    if (std::find(Keys.begin(), Keys.end(), "fallback_application_name") == Keys.end()) {
      Keys.push_back("fallback_application_name");
      Values.push_back("corvane");
    }
    std::vector<const char*> K, V;
    for (size_t I = 0; I < Keys.size(); ++I) {
      K.push_back(Keys[I].c_str());
      V.push_back(Values[I].c_str());
    }
    // libpq reads both keyword arrays up to a null entry.
    K.push_back(nullptr);
    V.push_back(nullptr);
    // The last argument 0 keeps a dbname value from being read as a whole connection string.
    TConnPtr Conn(PQconnectdbParams(K.data(), V.data(), 0));
    // libpq returns null only when it cannot allocate the connection object.
    if (!Conn) DbiError(DBIERR_NOMEMORY, consts::SConnectionLost);
    if (PQstatus(Conn.get()) != CONNECTION_OK) {
      const std::string Message = TrimMessage(PQerrorMessage(Conn.get()));
      // A failed login is told apart only by the word "password" in libpq's message.
      const bool Password = Message.find("password") != std::string::npos;
      throw EDBEngineError(Password ? DBIERR_INVALIDPASSWORD : DBIERR_CONNECTFAILED,
                           EncodeSqlState(Password ? "28P01" : "08001"),
                           vcl::Format(consts::SCannotConnect, Message));
    }
    // Server notices are discarded rather than printed by libpq's default handler.
    PQsetNoticeProcessor(Conn.get(), IgnoreNotice, nullptr);
    // A non-numeric or non-positive ROWSET SIZE falls back to the default.
    const int Rowset = vcl::StrToIntDef(ParamValue(Params, "ROWSET SIZE"), kDefaultRowsetSize);
    auto Connection =
        std::make_unique<TPgConnection>(std::move(Conn), Rowset > 0 ? Rowset : kDefaultRowsetSize);
    // Dates and times in the ISO form that the engine reads.
    Connection->Exec("SET DateStyle TO ISO, YMD");
    return Connection;
  }

 private:
  // Every connection keyword this libpq accepts, read from PQconndefaults and freed right after;
  // empty if that list cannot be allocated.
  static std::vector<std::string> LibpqKeywords() {
    std::vector<std::string> Result;
    PQconninfoOption* Options = PQconndefaults();
    if (!Options) return Result;
    for (PQconninfoOption* O = Options; O->keyword; ++O) Result.push_back(O->keyword);
    PQconninfoFree(Options);
    return Result;
  }
};

}  // namespace

// Each call returns a new driver object; it holds no connections itself.
std::unique_ptr<IDriver> CreatePostgreSQLDriver() { return std::make_unique<TPgDriver>(); }

}  // namespace engine::internal
