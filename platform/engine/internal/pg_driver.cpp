#include "platform/engine/internal/pg_driver.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/convert.h"
#include "platform/vcl/sysutils.h"

namespace engine::internal {

namespace {

struct TConnCloser {
  void operator()(PGconn* C) const { PQfinish(C); }
};
struct TResultClear {
  void operator()(PGresult* R) const { PQclear(R); }
};
using TConnPtr = std::unique_ptr<PGconn, TConnCloser>;
using TResultPtr = std::unique_ptr<PGresult, TResultClear>;

// Type OIDs of the built-in types.
enum : unsigned {
  oidBool = 16, oidBytea = 17, oidInt8 = 20, oidInt2 = 21, oidInt4 = 23, oidText = 25,
  oidOid = 26, oidFloat4 = 700, oidFloat8 = 701, oidMoney = 790, oidBpchar = 1042,
  oidVarchar = 1043, oidDate = 1082, oidTime = 1083, oidTimestamp = 1114,
  oidTimestamptz = 1184, oidNumeric = 1700
};

uint16_t EngineCodeOf(std::string_view State, bool Delete) {
  if (State == "23505") return DBIERR_KEYVIOL;
  if (State == "23502") return DBIERR_REQDERR;
  if (State == "23503") return Delete ? DBIERR_DETAILRECORDSEXIST : DBIERR_FORIEGNKEYERR;
  if (State.substr(0, 2) == "23") return DBIERR_INTEGRITYVIOL;
  if (State == "40001") return DBIERR_SERIALIZATION;
  if (State == "40P01") return DBIERR_DEADLOCK;
  if (State == "55P03") return DBIERR_LOCKED;
  if (State.substr(0, 2) == "08" || State.substr(0, 2) == "57") return DBIERR_CONNECTIONLOST;
  if (State == "42P01") return DBIERR_NOSUCHTABLE;
  if (State.substr(0, 2) == "28") return DBIERR_INVALIDPASSWORD;
  if (State == "0A000") return DBIERR_NOTSUPPORTED;
  if (State.substr(0, 2) == "42") return DBIERR_QRYSYNTAX;
  if (State.substr(0, 2) == "22") return DBIERR_INVALIDPARAM;
  return DBIERR_DRIVERERROR;
}

std::string TrimMessage(const char* Text) {
  std::string S = Text ? Text : "";
  while (!S.empty() && (S.back() == '\n' || S.back() == ' ')) S.pop_back();
  return S;
}

[[noreturn]] void RaisePG(PGconn* Conn, const PGresult* R, bool Delete = false) {
  const char* State = R ? PQresultErrorField(R, PG_DIAG_SQLSTATE) : nullptr;
  std::string Message = TrimMessage(R ? PQresultErrorMessage(R) : PQerrorMessage(Conn));
  if (Message.empty()) Message = TrimMessage(PQerrorMessage(Conn));
  if (!State && PQstatus(Conn) == CONNECTION_BAD) State = "08006";
  const std::string S = State ? State : "XX000";
  throw EDBEngineError(EngineCodeOf(S, Delete), EncodeSqlState(S), std::move(Message));
}

bool IsDelete(std::string_view SQL) {
  size_t I = 0;
  while (I < SQL.size() && static_cast<unsigned char>(SQL[I]) <= ' ') ++I;
  return vcl::SameTextAscii(SQL.substr(I, 6), "DELETE");
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return 0;
}

// A text-format value of a column of type Oid into V.
void ReadValue(const char* P, int Len, unsigned Oid, TDBValue& V) {
  switch (Oid) {
    case oidInt2: case oidInt4: case oidInt8: case oidOid:
      V.SetInteger(std::strtoll(P, nullptr, 10));
      break;
    case oidBool:
      V.SetInteger(P[0] == 't' ? 1 : 0);
      break;
    case oidFloat4: case oidFloat8: case oidNumeric:
      V.SetFloat(std::strtod(P, nullptr));
      break;
    case oidMoney: {
      std::string Digits;
      for (int I = 0; I < Len; ++I)
        if ((P[I] >= '0' && P[I] <= '9') || P[I] == '.' || P[I] == '-') Digits += P[I];
      V.SetFloat(std::strtod(Digits.c_str(), nullptr));
      break;
    }
    case oidBytea: {
      V.Kind = TDBValue::vkBlob;
      V.Text.clear();
      if (Len >= 2 && P[0] == '\\' && P[1] == 'x') {
        for (int I = 2; I + 1 < Len; I += 2)
          V.Text += static_cast<char>(HexValue(P[I]) * 16 + HexValue(P[I + 1]));
      } else {
        V.Text.assign(P, static_cast<size_t>(Len));
      }
      break;
    }
    default:
      V.SetText(P, static_cast<size_t>(Len));
      break;
  }
}

class TPGConnection;

class TPGCursor final : public ICursor {
 public:
  TPGCursor(TPGConnection& Owner, PGconn* Conn, std::vector<TColumnDesc> Columns,
            std::vector<unsigned> Types, bool Delete);
  ~TPGCursor() override;
  const std::vector<TColumnDesc>& Columns() const override { return FColumns; }
  bool Fetch(TDBValue* Row) override;
  // Reads every remaining row into client memory, freeing the connection.
  void Buffer();

 private:
  // The next single-row result from the server, or nullptr at the end.
  TResultPtr Next();
  void Finish();

  TPGConnection& FOwner;
  PGconn* FConn;
  std::vector<TColumnDesc> FColumns;
  std::vector<unsigned> FTypes;
  bool FDelete;
  bool FStreaming = true;
  std::deque<TResultPtr> FBuffered;
};

class TPGStatement final : public IStatement {
 public:
  TPGStatement(TPGConnection& Owner, PGconn* Conn, std::string Name, bool Delete,
               std::vector<TColumnDesc> Columns, std::vector<unsigned> Types, int ParamCount)
      : FOwner(Owner), FConn(Conn), FName(std::move(Name)), FDelete(Delete),
        FColumns(std::move(Columns)), FTypes(std::move(Types)),
        FValues(static_cast<size_t>(ParamCount)), FNull(static_cast<size_t>(ParamCount), true),
        FBinary(static_cast<size_t>(ParamCount), 0) {}
  ~TPGStatement() override;
  int ParamCount() const override { return static_cast<int>(FValues.size()); }
  void BindParam(int Index, const TDBValue& Value, TFieldType Type) override {
    const size_t I = static_cast<size_t>(Index);
    if (I >= FValues.size()) DbiError(DBIERR_INVALIDPARAM, vcl::Format(consts::SParameterNotFound, std::to_string(Index + 1)));
    FNull[I] = Value.IsNull();
    FBinary[I] = Value.Kind == TDBValue::vkBlob ? 1 : 0;
    switch (Value.Kind) {
      case TDBValue::vkNull: FValues[I].clear(); break;
      case TDBValue::vkInteger:
        FValues[I] = Type == ftBoolean ? (Value.Int ? "true" : "false") : std::to_string(Value.Int);
        break;
      case TDBValue::vkFloat:
        FValues[I] = (Type == ftDate || Type == ftTime || Type == ftDateTime)
                         ? DateTimeToISO(Value.Float, Type)
                         : FloatToText(Value.Float);
        break;
      default: FValues[I] = Value.Text; break;
    }
  }
  void ClearBindings() override {
    for (size_t I = 0; I < FValues.size(); ++I) {
      FNull[I] = true;
      FValues[I].clear();
    }
  }
  bool ReturnsRows() const override { return !FColumns.empty(); }
  std::unique_ptr<ICursor> OpenCursor() override;
  int64_t Execute() override;

 private:
  void Arrays(std::vector<const char*>& Values, std::vector<int>& Lengths) const {
    for (size_t I = 0; I < FValues.size(); ++I) {
      Values.push_back(FNull[I] ? nullptr : FValues[I].c_str());
      Lengths.push_back(static_cast<int>(FValues[I].size()));
    }
  }
  TPGConnection& FOwner;
  PGconn* FConn;
  std::string FName;
  bool FDelete;
  std::vector<TColumnDesc> FColumns;
  std::vector<unsigned> FTypes;
  std::vector<std::string> FValues;
  std::vector<bool> FNull;
  std::vector<int> FBinary;
};

class TPGConnection final : public IConnection {
 public:
  explicit TPGConnection(TConnPtr Conn) : FConn(std::move(Conn)) {}
  ~TPGConnection() override {
    if (FStreaming) FStreaming->Buffer();
  }

  // Any command first frees the connection from a streaming cursor.
  void Drain() {
    if (FStreaming) FStreaming->Buffer();
  }
  void SetStreaming(TPGCursor* Cursor) { FStreaming = Cursor; }
  TPGCursor* Streaming() const { return FStreaming; }
  PGconn* Conn() const { return FConn.get(); }

  TResultPtr Exec(const std::string& SQL, bool Delete = false) {
    Drain();
    TResultPtr R(PQexec(FConn.get(), SQL.c_str()));
    const ExecStatusType S = R ? PQresultStatus(R.get()) : PGRES_FATAL_ERROR;
    if (S != PGRES_COMMAND_OK && S != PGRES_TUPLES_OK) RaisePG(FConn.get(), R.get(), Delete);
    return R;
  }
  TResultPtr Query(const std::string& SQL, const std::vector<std::string>& Params) {
    Drain();
    std::vector<const char*> Values;
    for (const std::string& P : Params) Values.push_back(P.c_str());
    TResultPtr R(PQexecParams(FConn.get(), SQL.c_str(), static_cast<int>(Values.size()), nullptr,
                              Values.data(), nullptr, nullptr, 0));
    if (!R || PQresultStatus(R.get()) != PGRES_TUPLES_OK) RaisePG(FConn.get(), R.get());
    return R;
  }

  std::string DriverName() const override { return "POSTGRESQL"; }
  bool IsSQLBased() const override { return true; }
  std::string ParamMarker(int Index) const override { return "$" + std::to_string(Index + 1); }

  std::unique_ptr<IStatement> Prepare(std::string_view SQL) override {
    Drain();
    const std::string Name = "corvane_" + std::to_string(++FStatementCount);
    const std::string Text(SQL);
    TResultPtr R(PQprepare(FConn.get(), Name.c_str(), Text.c_str(), 0, nullptr));
    if (!R || PQresultStatus(R.get()) != PGRES_COMMAND_OK) RaisePG(FConn.get(), R.get());
    TResultPtr D(PQdescribePrepared(FConn.get(), Name.c_str()));
    if (!D || PQresultStatus(D.get()) != PGRES_COMMAND_OK) RaisePG(FConn.get(), D.get());
    std::vector<TColumnDesc> Columns;
    std::vector<unsigned> Types;
    for (int I = 0; I < PQnfields(D.get()); ++I) {
      TColumnDesc C;
      C.Name = PQfname(D.get(), I);
      const unsigned Oid = PQftype(D.get(), I);
      MapPGType(Oid, PQfmod(D.get(), I), C.DataType, C.Size, C.Precision);
      Types.push_back(Oid);
      const unsigned Table = PQftable(D.get(), I);
      const int Column = PQftablecol(D.get(), I);
      if (Table != 0 && Column > 0) DescribeOrigin(Table, Column, C);
      else C.ReadOnly = true;
      Columns.push_back(std::move(C));
    }
    return std::make_unique<TPGStatement>(*this, FConn.get(), Name, IsDelete(SQL),
                                          std::move(Columns), std::move(Types),
                                          PQnparams(D.get()));
  }

  int64_t ExecDirect(std::string_view SQL) override {
    TResultPtr R = Exec(std::string(SQL), IsDelete(SQL));
    const char* N = PQcmdTuples(R.get());
    return N && *N ? std::atoll(N) : 0;
  }

  void StartTransaction(TTransIsolation Isolation) override {
    if (InTransaction()) DbiError(DBIERR_ACTIVETRAN, consts::SActiveTransaction);
    Exec(Isolation == tiRepeatableRead ? "BEGIN ISOLATION LEVEL REPEATABLE READ"
                                       : "BEGIN ISOLATION LEVEL READ COMMITTED");
  }
  void Commit() override {
    if (!InTransaction()) DbiError(DBIERR_NOACTIVETRAN, consts::SNoActiveTransaction);
    Exec("COMMIT");
    FLockTransaction = false;
  }
  void Rollback() override {
    if (!InTransaction()) DbiError(DBIERR_NOACTIVETRAN, consts::SNoActiveTransaction);
    Exec("ROLLBACK");
    FLockTransaction = false;
  }
  bool InTransaction() const override {
    const PGTransactionStatusType S = PQtransactionStatus(FConn.get());
    if (S == PQTRANS_INTRANS || S == PQTRANS_INERROR) return true;
    // While a cursor streams, the state of the transaction around it is
    // only known from before it started.
    return S == PQTRANS_ACTIVE && FStreamingInTransaction;
  }
  void NoteStreamStart() { FStreamingInTransaction = InTransactionIdle(); }

  uint16_t GetProperty(uint32_t Property, void* Buffer, size_t Length) const override {
    if (Property == dbQUOTECHAR) {
      if (Length < 1) return DBIERR_INVALIDPARAM;
      *static_cast<char*>(Buffer) = '"';
      return 0;
    }
    return DBIERR_NOTSUPPORTED;
  }

  std::vector<std::string> GetTableNames(std::string_view Pattern, bool SystemTables) override {
    std::string SQL = "SELECT table_name FROM information_schema.tables WHERE true";
    if (!SystemTables) SQL += " AND table_schema NOT IN ('pg_catalog', 'information_schema')";
    std::vector<std::string> Params;
    if (!Pattern.empty()) {
      std::string Like;
      for (char C : Pattern) {
        if (C == '*') Like += '%';
        else if (C == '?') Like += '_';
        else if (C == '%' || C == '_' || C == '\\') { Like += '\\'; Like += C; }
        else Like += C;
      }
      SQL += " AND table_name LIKE $1";
      Params.push_back(Like);
    }
    SQL += " ORDER BY 1";
    return Column(Query(SQL, Params));
  }

  std::vector<std::string> GetStoredProcNames() override {
    return Column(Query("SELECT DISTINCT p.proname FROM pg_proc p JOIN pg_namespace n ON "
                        "n.oid = p.pronamespace WHERE n.nspname NOT IN ('pg_catalog', "
                        "'information_schema') ORDER BY 1", {}));
  }

  // Functions and procedures of the user's schemas. A function without
  // output parameters gives its value as the parameter "Result".
  std::vector<TProcParamDesc> DescribeStoredProc(std::string_view Name) override {
    TResultPtr R = Query(
        "SELECT p.prokind, p.prorettype, "
        "array_to_string(coalesce(p.proallargtypes, p.proargtypes::oid[]), ','), "
        "array_to_string(coalesce(p.proargmodes, '{}'::\"char\"[]), ','), "
        "array_to_string(coalesce(p.proargnames, '{}'::text[]), ',', '') "
        "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
        "WHERE p.proname = $1 AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "ORDER BY p.oid LIMIT 1",
        {std::string(Name)});
    if (PQntuples(R.get()) < 1)
      DbiError(DBIERR_OBJNOTFOUND, vcl::Format(consts::SUnknownProcedure, Name));
    const bool Procedure = PQgetvalue(R.get(), 0, 0)[0] == 'p';
    const unsigned ReturnType = static_cast<unsigned>(std::atoll(PQgetvalue(R.get(), 0, 1)));
    const std::vector<std::string> Types = Split(PQgetvalue(R.get(), 0, 2));
    const std::vector<std::string> Modes = Split(PQgetvalue(R.get(), 0, 3));
    const std::vector<std::string> Names = Split(PQgetvalue(R.get(), 0, 4));
    std::vector<TProcParamDesc> Result;
    bool AnyOutput = false;
    for (size_t I = 0; I < Types.size(); ++I) {
      TProcParamDesc D;
      D.Name = I < Names.size() && !Names[I].empty() ? Names[I] : vcl::Format("Param%d", static_cast<int>(I + 1));
      int Size = 0, Precision = 0;
      MapPGType(static_cast<unsigned>(std::atoll(Types[I].c_str())), -1, D.DataType, Size, Precision);
      const char Mode = I < Modes.size() && !Modes[I].empty() ? Modes[I][0] : 'i';
      D.ParamType = Mode == 'o' || Mode == 't' ? ptOutput : Mode == 'b' ? ptInputOutput : ptInput;
      AnyOutput = AnyOutput || D.ParamType != ptInput;
      Result.push_back(std::move(D));
    }
    constexpr unsigned oidVoid = 2278;
    if (!Procedure && !AnyOutput && ReturnType != oidVoid) {
      TProcParamDesc D;
      D.Name = "Result";
      int Size = 0, Precision = 0;
      MapPGType(ReturnType, -1, D.DataType, Size, Precision);
      D.ParamType = ptResult;
      Result.push_back(std::move(D));
    }
    FProcedureKinds[std::string(Name)] = Procedure;
    return Result;
  }

  std::string StoredProcCall(std::string_view Name,
                             const std::vector<TProcParamDesc>& Params) override {
    const auto Kind = FProcedureKinds.find(std::string(Name));
    const bool Procedure = Kind != FProcedureKinds.end() && Kind->second;
    std::string Args;
    int Marker = 0;
    bool Scalar = false;
    for (const TProcParamDesc& P : Params) {
      if (P.ParamType == ptResult) {
        Scalar = true;
        continue;
      }
      if (P.ParamType == ptOutput) {
        // A procedure takes its output arguments as nulls; a function omits them.
        if (Procedure) Args += std::string(Args.empty() ? "" : ", ") + "NULL";
        continue;
      }
      Args += std::string(Args.empty() ? "" : ", ") + ParamMarker(Marker++);
    }
    const std::string Call = QuoteIdentifier(Name) + "(" + Args + ")";
    if (Procedure) return "CALL " + Call;
    if (Scalar) return "SELECT " + Call + " AS \"Result\"";
    return "SELECT * FROM " + Call;
  }

  std::vector<TColumnDesc> DescribeTable(std::string_view Table) override {
    TResultPtr R = Query(
        "SELECT a.attname, a.atttypid, a.atttypmod, a.attnotnull AND NOT a.atthasdef, "
        "coalesce(a.attnum = ANY (i.indkey), false) FROM pg_attribute a "
        "LEFT JOIN pg_index i ON i.indrelid = a.attrelid AND i.indisprimary "
        "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped "
        "ORDER BY a.attnum",
        {QuoteIdentifier(Table)});
    std::vector<TColumnDesc> Result;
    for (int I = 0; I < PQntuples(R.get()); ++I) {
      TColumnDesc C;
      C.Name = PQgetvalue(R.get(), I, 0);
      MapPGType(static_cast<unsigned>(std::atoll(PQgetvalue(R.get(), I, 1))),
                std::atoi(PQgetvalue(R.get(), I, 2)), C.DataType, C.Size, C.Precision);
      C.Required = PQgetvalue(R.get(), I, 3)[0] == 't';
      C.InKey = PQgetvalue(R.get(), I, 4)[0] == 't';
      C.BaseTable = std::string(Table);
      C.BaseColumn = C.Name;
      C.Origin = C.BaseTable + "." + C.Name;
      Result.push_back(std::move(C));
    }
    if (Result.empty()) DbiError(DBIERR_NOSUCHTABLE, vcl::Format(consts::SNoSuchTable, Table));
    return Result;
  }

  std::vector<TIndexDesc> GetIndexDescs(std::string_view Table) override {
    TResultPtr R = Query(
        "SELECT ic.relname, i.indisprimary, i.indisunique, i.indexprs IS NOT NULL, "
        "coalesce((SELECT string_agg(a.attname, ';' ORDER BY k.n) FROM unnest(i.indkey) "
        "WITH ORDINALITY k(attnum, n) JOIN pg_attribute a ON a.attrelid = i.indrelid AND "
        "a.attnum = k.attnum), ''), pg_get_indexdef(i.indexrelid) "
        "FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid "
        "WHERE i.indrelid = to_regclass($1) ORDER BY i.indisprimary DESC, ic.relname",
        {QuoteIdentifier(Table)});
    std::vector<TIndexDesc> Result;
    for (int I = 0; I < PQntuples(R.get()); ++I) {
      TIndexDesc D;
      D.Name = PQgetvalue(R.get(), I, 0);
      if (PQgetvalue(R.get(), I, 1)[0] == 't') D.Options |= ixPrimary;
      if (PQgetvalue(R.get(), I, 2)[0] == 't') D.Options |= ixUnique;
      if (PQgetvalue(R.get(), I, 3)[0] == 't') {
        D.Options |= ixExpression;
        D.Expression = PQgetvalue(R.get(), I, 5);
      } else {
        D.Fields = PQgetvalue(R.get(), I, 4);
      }
      const std::string Def = PQgetvalue(R.get(), I, 5);
      if (Def.find(" DESC") != std::string::npos) D.Options |= ixDescending;
      Result.push_back(std::move(D));
    }
    return Result;
  }

  std::string ColumnTypeSQL(TFieldType Type, int Size, int Precision) const override {
    switch (Type) {
      case ftString: case ftWideString: return vcl::Format("VARCHAR(%d)", Size > 0 ? Size : 255);
      case ftFixedChar: return vcl::Format("CHAR(%d)", Size > 0 ? Size : 1);
      case ftSmallint: return "SMALLINT";
      case ftInteger: case ftWord: return "INTEGER";
      case ftAutoInc: return "SERIAL";
      case ftLargeint: return "BIGINT";
      case ftBoolean: return "BOOLEAN";
      case ftFloat: return "DOUBLE PRECISION";
      case ftCurrency: return "NUMERIC(19,4)";
      case ftBCD: return vcl::Format("NUMERIC(%d,%d)", Precision > 0 ? Precision : 18, Size);
      case ftDate: return "DATE";
      case ftTime: return "TIME";
      case ftDateTime: return "TIMESTAMP";
      case ftMemo: case ftFmtMemo: return "TEXT";
      default: return "BYTEA";
    }
  }

  // A lock lives until the end of its transaction: outside one, the lock
  // starts a transaction that the last unlock commits.
  void LockTable(std::string_view Table, TLockType Type) override {
    if (!InTransaction()) {
      Exec("BEGIN");
      FLockTransaction = true;
    }
    Exec("LOCK TABLE " + QuoteIdentifier(Table) +
         (Type == ltWriteLock ? " IN EXCLUSIVE MODE" : " IN SHARE MODE"));
    ++FLocks;
  }
  void UnlockTable(std::string_view, TLockType) override {
    if (FLocks > 0) --FLocks;
    if (FLocks == 0 && FLockTransaction && InTransaction()) {
      FLockTransaction = false;
      Exec("COMMIT");
    }
  }

  std::string RowIdColumn() const override { return std::string(); }
  int64_t LastInsertRowId() const override { return 0; }

 private:
  bool InTransactionIdle() const {
    const PGTransactionStatusType S = PQtransactionStatus(FConn.get());
    return S == PQTRANS_INTRANS || S == PQTRANS_INERROR;
  }
  static std::vector<std::string> Split(const std::string& Text) {
    std::vector<std::string> Parts;
    if (Text.empty()) return Parts;
    size_t Start = 0;
    for (;;) {
      const size_t Comma = Text.find(',', Start);
      Parts.push_back(Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start));
      if (Comma == std::string::npos) break;
      Start = Comma + 1;
    }
    return Parts;
  }
  static std::vector<std::string> Column(const TResultPtr& R) {
    std::vector<std::string> Names;
    for (int I = 0; I < PQntuples(R.get()); ++I) Names.push_back(PQgetvalue(R.get(), I, 0));
    return Names;
  }
  void DescribeOrigin(unsigned Table, int Column, TColumnDesc& C) {
    TResultPtr R = Query(
        "SELECT c.relname, a.attname, a.attnotnull AND NOT a.atthasdef, "
        "coalesce(a.attnum = ANY (i.indkey), false), "
        "coalesce(pg_get_serial_sequence(quote_ident(c.relname), a.attname) IS NOT NULL, false) "
        "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
        "LEFT JOIN pg_index i ON i.indrelid = a.attrelid AND i.indisprimary "
        "WHERE a.attrelid = $1 AND a.attnum = $2",
        {std::to_string(Table), std::to_string(Column)});
    if (PQntuples(R.get()) < 1) return;
    C.BaseTable = PQgetvalue(R.get(), 0, 0);
    C.BaseColumn = PQgetvalue(R.get(), 0, 1);
    C.Origin = C.BaseTable + "." + C.BaseColumn;
    C.Required = PQgetvalue(R.get(), 0, 2)[0] == 't';
    C.InKey = PQgetvalue(R.get(), 0, 3)[0] == 't';
    C.AutoInc = PQgetvalue(R.get(), 0, 4)[0] == 't';
    if (C.AutoInc && C.DataType == ftInteger) C.DataType = ftAutoInc;
  }

  TConnPtr FConn;
  int FStatementCount = 0;
  TPGCursor* FStreaming = nullptr;
  bool FStreamingInTransaction = false;
  bool FLockTransaction = false;
  int FLocks = 0;
  std::map<std::string, bool> FProcedureKinds;  // name -> is a procedure (not a function)
};

TPGCursor::TPGCursor(TPGConnection& Owner, PGconn* Conn, std::vector<TColumnDesc> Columns,
                     std::vector<unsigned> Types, bool Delete)
    : FOwner(Owner), FConn(Conn), FColumns(std::move(Columns)), FTypes(std::move(Types)),
      FDelete(Delete) {
  FOwner.SetStreaming(this);
  // The first result tells at once whether the statement failed.
  TResultPtr First = Next();
  if (First) FBuffered.push_back(std::move(First));
}

TPGCursor::~TPGCursor() {
  if (!FStreaming) return;
  // Stops the server sending the rest, then reads what is on its way.
  if (PGcancel* Cancel = PQgetCancel(FConn)) {
    char Error[256];
    PQcancel(Cancel, Error, sizeof Error);
    PQfreeCancel(Cancel);
  }
  while (PGresult* R = PQgetResult(FConn)) PQclear(R);
  FStreaming = false;
  if (FOwner.Streaming() == this) FOwner.SetStreaming(nullptr);
}

void TPGCursor::Finish() {
  while (PGresult* R = PQgetResult(FConn)) PQclear(R);
  FStreaming = false;
  if (FOwner.Streaming() == this) FOwner.SetStreaming(nullptr);
}

TResultPtr TPGCursor::Next() {
  if (!FStreaming) return nullptr;
  TResultPtr R(PQgetResult(FConn));
  if (!R) {
    Finish();
    return nullptr;
  }
  switch (PQresultStatus(R.get())) {
    case PGRES_SINGLE_TUPLE:
      return R;
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
      Finish();
      return nullptr;
    default: {
      // Keeps the error, frees the connection, then raises.
      TResultPtr Error = std::move(R);
      Finish();
      RaisePG(FConn, Error.get(), FDelete);
    }
  }
}

void TPGCursor::Buffer() {
  while (FStreaming) {
    TResultPtr R = Next();
    if (R) FBuffered.push_back(std::move(R));
  }
}

bool TPGCursor::Fetch(TDBValue* Row) {
  TResultPtr R;
  if (!FBuffered.empty()) {
    R = std::move(FBuffered.front());
    FBuffered.pop_front();
  } else {
    R = Next();
  }
  if (!R) return false;
  const int N = static_cast<int>(FColumns.size());
  for (int I = 0; I < N; ++I) {
    if (PQgetisnull(R.get(), 0, I)) {
      Row[I].SetNull();
      continue;
    }
    ReadValue(PQgetvalue(R.get(), 0, I), PQgetlength(R.get(), 0, I), FTypes[static_cast<size_t>(I)],
              Row[I]);
  }
  return true;
}

TPGStatement::~TPGStatement() {
  try {
    FOwner.Drain();
    if (PQstatus(FConn) == CONNECTION_OK) {
      const std::string SQL = "DEALLOCATE " + FName;
      PQclear(PQexec(FConn, SQL.c_str()));
    }
  } catch (...) {
  }
}

std::unique_ptr<ICursor> TPGStatement::OpenCursor() {
  FOwner.Drain();
  std::vector<const char*> Values;
  std::vector<int> Lengths;
  Arrays(Values, Lengths);
  FOwner.NoteStreamStart();
  if (!PQsendQueryPrepared(FConn, FName.c_str(), static_cast<int>(Values.size()), Values.data(),
                           Lengths.data(), FBinary.data(), 0))
    RaisePG(FConn, nullptr);
  PQsetSingleRowMode(FConn);
  return std::make_unique<TPGCursor>(FOwner, FConn, FColumns, FTypes, FDelete);
}

int64_t TPGStatement::Execute() {
  FOwner.Drain();
  std::vector<const char*> Values;
  std::vector<int> Lengths;
  Arrays(Values, Lengths);
  TResultPtr R(PQexecPrepared(FConn, FName.c_str(), static_cast<int>(Values.size()), Values.data(),
                              Lengths.data(), FBinary.data(), 0));
  const ExecStatusType S = R ? PQresultStatus(R.get()) : PGRES_FATAL_ERROR;
  if (S != PGRES_COMMAND_OK && S != PGRES_TUPLES_OK) RaisePG(FConn, R.get(), FDelete);
  const char* N = PQcmdTuples(R.get());
  return N && *N ? std::atoll(N) : 0;
}

class TPGDriver final : public IDriver {
 public:
  std::string Name() const override { return "POSTGRESQL"; }
  std::vector<std::string> DefaultParams() const override {
    return {"SERVER NAME=", "DATABASE NAME=", "USER NAME=", "PASSWORD=", "PORT=", "SSLMODE="};
  }
  std::unique_ptr<IConnection> Connect(
      const std::vector<std::pair<std::string, std::string>>& Params) override {
    std::vector<std::string> Keys, Values;
    for (const auto& [N, V] : Params) {
      if (V.empty()) continue;
      std::string Key;
      if (vcl::SameTextAscii(N, "SERVER NAME")) Key = "host";
      else if (vcl::SameTextAscii(N, "DATABASE NAME")) Key = "dbname";
      else if (vcl::SameTextAscii(N, "USER NAME")) Key = "user";
      else Key = vcl::LowerCaseAscii(N);  // PASSWORD, PORT, SSLMODE and libpq's own keywords
      if (Key.find(' ') != std::string::npos) continue;  // not a libpq keyword
      Keys.push_back(Key);
      Values.push_back(V);
    }
    std::vector<const char*> K, V;
    for (size_t I = 0; I < Keys.size(); ++I) {
      K.push_back(Keys[I].c_str());
      V.push_back(Values[I].c_str());
    }
    K.push_back(nullptr);
    V.push_back(nullptr);
    TConnPtr Conn(PQconnectdbParams(K.data(), V.data(), 0));
    if (!Conn || PQstatus(Conn.get()) != CONNECTION_OK) {
      std::string Message = Conn ? TrimMessage(PQerrorMessage(Conn.get())) : std::string();
      throw EDBEngineError(DBIERR_CONNECTFAILED, EncodeSqlState("08001"), std::move(Message));
    }
    PQsetClientEncoding(Conn.get(), "UTF8");
    // Server notices are not errors; they are not printed either.
    PQsetNoticeProcessor(Conn.get(), [](void*, const char*) {}, nullptr);
    return std::make_unique<TPGConnection>(std::move(Conn));
  }
};

}  // namespace

void MapPGType(unsigned Oid, int TypMod, TFieldType& Type, int& Size, int& Precision) {
  Size = 0;
  Precision = 0;
  switch (Oid) {
    case oidBool: Type = ftBoolean; break;
    case oidInt2: Type = ftSmallint; break;
    case oidInt4: case oidOid: Type = ftInteger; break;
    case oidInt8: Type = ftLargeint; break;
    case oidFloat4: case oidFloat8: Type = ftFloat; break;
    case oidMoney: Type = ftCurrency; break;
    case oidNumeric:
      Type = ftBCD;
      if (TypMod >= 4) {
        Precision = ((TypMod - 4) >> 16) & 0xFFFF;
        Size = (TypMod - 4) & 0xFFFF;
      } else {
        Precision = 32;
        Size = 8;
      }
      break;
    case oidVarchar: Type = ftString; Size = TypMod >= 4 ? TypMod - 4 : 255; break;
    case oidBpchar: Type = ftFixedChar; Size = TypMod >= 4 ? TypMod - 4 : 1; break;
    case oidText: Type = ftMemo; break;
    case oidBytea: Type = ftBlob; break;
    case oidDate: Type = ftDate; break;
    case oidTime: Type = ftTime; break;
    case oidTimestamp: case oidTimestamptz: Type = ftDateTime; break;
    default: Type = ftString; Size = 255; break;
  }
}

std::unique_ptr<IDriver> CreatePostgreSQLDriver() { return std::make_unique<TPGDriver>(); }

}  // namespace engine::internal
