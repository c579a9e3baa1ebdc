// The driver contract run against both drivers, and the cases only the
// PostgreSQL driver has. PostgreSQL cases need a running cluster named by
// CORVANE_PG_HOST (socket directory), CORVANE_PG_PORT, CORVANE_PG_USER and
// CORVANE_PG_DATABASE, and skip themselves without it. Each test works in a
// schema of its own, so that tests may run in parallel on one cluster.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "engine_test_util.h"
#include "platform/engine/driver.h"
#include "platform/engine/engine.h"
#include "platform/engine/internal/pg_driver.h"

namespace engine::test {
namespace {

// Returns null for an unset or empty variable, so callers test the pointer instead of the text.
const char* Env(const char* Name) {
  const char* V = std::getenv(Name);
  return V && *V ? V : nullptr;
}

bool HavePostgres() { return Env("CORVANE_PG_HOST") != nullptr; }

// The connection parameters of the test cluster, in a schema of their own.
TParamLines PgParams(const std::string& Schema) {
  // Callers must check HavePostgres first, because the host entry is used without a null check.
  TParamLines L = {{"SERVER NAME", Env("CORVANE_PG_HOST")},
                   {"PORT", Env("CORVANE_PG_PORT") ? Env("CORVANE_PG_PORT") : ""},
                   {"USER NAME", Env("CORVANE_PG_USER") ? Env("CORVANE_PG_USER") : ""},
                   {"DATABASE NAME", Env("CORVANE_PG_DATABASE") ? Env("CORVANE_PG_DATABASE") : ""}};
  // With an empty schema the parameters are the plain cluster ones used by the admin connection.
  // Otherwise search_path makes unqualified names resolve in the test's own schema.
  if (!Schema.empty()) L.emplace_back("OPTIONS", "-c search_path=" + Schema);
  return L;
}

// A per-process counter; together with the pid it gives each fixture its own schema name, for
// example t4321_1, t4321_2.
int SchemaCounter = 0;

class DriverTest : public ::testing::Test {
 protected:
  // SQLite gets a file in the temporary directory, while PostgreSQL gets a fresh schema created
  // through a separate admin connection.
  void Init(const std::string& Driver) {
    FDriver = Driver;
    SetEngineHome(FDir.Path());
    ReloadConfig();
    if (FDriver == "SQLITE") {
      AddPersistentAlias(TAliasDef{"TESTDB", "SQLITE", {{"PATH", FDir.File("test.db")}, {"CREATE", "TRUE"}}});
      return;
    }
    // The schema is dropped first so that one left over with the same name does not make CREATE
    // SCHEMA fail.
    FSchema = "t" + std::to_string(getpid()) + "_" + std::to_string(++SchemaCounter);
    {
      TDatabase Admin(nullptr);
      Admin.SetDatabaseName("PgAdmin");
      Admin.SetDriverName("POSTGRESQL");
      for (const auto& [N, V] : PgParams("")) Admin.Params()->Add(N + "=" + V);
      Admin.Open();
      Admin.Execute("DROP SCHEMA IF EXISTS " + FSchema + " CASCADE; CREATE SCHEMA " + FSchema);
    }
    AddPersistentAlias(TAliasDef{"TESTDB", "POSTGRESQL", PgParams(FSchema)});
  }
  void TearDown() override {
    // Releases the query before its schema and alias are removed.
    FQuery.reset();
    // FSchema is set only on PostgreSQL runs. Cleanup errors are swallowed so that
    // DeletePersistentAlias is still reached.
    if (!FSchema.empty()) {
      try {
        TDatabase Admin(nullptr);
        Admin.SetDatabaseName("PgAdmin");
        Admin.SetDriverName("POSTGRESQL");
        for (const auto& [N, V] : PgParams("")) Admin.Params()->Add(N + "=" + V);
        Admin.Open();
        Admin.Execute("DROP SCHEMA IF EXISTS " + FSchema + " CASCADE");
      } catch (...) {
      }
    }
    DeletePersistentAlias("TESTDB");
    SetCurrentSession(nullptr);
  }
  bool IsPg() const { return FDriver == "POSTGRESQL"; }

  // Runs SQL through a database of its own.
  void Exec(const std::string& SQL) {
    TDatabase Db(nullptr);
    Db.SetDatabaseName("ExecHelper");
    Db.SetAliasName("TESTDB");
    Db.Open();
    Db.Execute(SQL);
  }
  // The first column of the first row of SQL, as text.
  std::string Scalar(TDatabase* Db, const std::string& SQL) {
    TQuery Q(nullptr);
    Q.SetDatabaseName(Db ? Db->DatabaseName() : "TESTDB");
    Q.SQL()->SetText(SQL);
    Q.Open();
    return Q.Fields(0)->AsString();
  }
  // Each call destroys the previous FQuery, so a reference returned earlier must not be used after
  // the next call.
  TQuery& Query(const std::string& SQL) {
    FQuery = std::make_unique<TQuery>(nullptr);
    FQuery->SetDatabaseName("TESTDB");
    FQuery->SQL()->SetText(SQL);
    return *FQuery;
  }

  TTempDir FDir;
  std::string FDriver;
  std::string FSchema;
  std::unique_ptr<TQuery> FQuery;
};

// ---------------------------------------------------------------------------
// The contract of both drivers.

class DriverContractTest : public DriverTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "POSTGRESQL" && !HavePostgres())
      GTEST_SKIP() << "no PostgreSQL test cluster (CORVANE_PG_HOST)";
    Init(GetParam());
    // Three items: banana has a NULL born and is inactive, while apple and cherry are active.
    Exec("CREATE TABLE item(id INTEGER PRIMARY KEY, name VARCHAR(30) NOT NULL, "
         "price DOUBLE PRECISION, born DATE, active BOOLEAN)");
    Exec("INSERT INTO item VALUES (1, 'apple', 1.5, '2024-02-29', TRUE)");
    Exec("INSERT INTO item VALUES (2, 'banana', 0.25, NULL, FALSE)");
    Exec("INSERT INTO item VALUES (3, 'cherry', 3.0, '1999-12-31', TRUE)");
  }
};

// The parameter text becomes the test name suffix, for example SQLITE or POSTGRESQL.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverContractTest, ::testing::Values("SQLITE", "POSTGRESQL"),
                         [](const auto& Info) { return std::string(Info.param); });

TEST_P(DriverContractTest, QueryReadsTypedRowsWithParameters) {
  TQuery& Q = Query("SELECT id, name, price, born, active FROM item WHERE id >= :low ORDER BY id");
  Q.ParamByName("low")->SetAsInteger(2);
  Q.Open();
  EXPECT_EQ(Q.FieldByName("id")->DataType(), ftInteger);
  EXPECT_EQ(Q.FieldByName("name")->DataType(), ftString);
  // Size comes from VARCHAR(30), Required from NOT NULL, and pfInKey from the primary key.
  EXPECT_EQ(Q.FieldByName("name")->Size(), 30);
  EXPECT_EQ(Q.FieldByName("price")->DataType(), ftFloat);
  EXPECT_EQ(Q.FieldByName("born")->DataType(), ftDate);
  EXPECT_EQ(Q.FieldByName("active")->DataType(), ftBoolean);
  EXPECT_TRUE(Q.FieldByName("name")->Required());
  EXPECT_TRUE(Q.FieldByName("id")->ProviderFlags() & pfInKey);
  // PostgreSQL names the table with its schema.
  EXPECT_EQ(Q.FieldByName("name")->Origin(),
            GetParam() == std::string("POSTGRESQL") ? FSchema + ".item.name" : "item.name");
  EXPECT_EQ(Q.FieldByName("id")->AsInteger(), 2);
  EXPECT_EQ(Q.FieldByName("price")->AsFloat(), 0.25);
  EXPECT_TRUE(Q.FieldByName("born")->IsNull());
  EXPECT_FALSE(Q.FieldByName("active")->AsBoolean());
  Q.Next();
  EXPECT_EQ(Q.FieldByName("name")->AsString(), "cherry");
  EXPECT_EQ(Q.FieldByName("born")->AsString(), "1999-12-31");
  EXPECT_TRUE(Q.FieldByName("active")->AsBoolean());
  Q.Next();
  EXPECT_TRUE(Q.Eof());
  Q.Close();
  // The statement runs again with another value.
  Q.ParamByName("low")->SetAsInteger(3);
  Q.Open();
  EXPECT_EQ(Q.RecordCount(), 1);
}

TEST_P(DriverContractTest, ExecSQLReportsRowsAffected) {
  // Two active rows, ids 1 and 3, are updated; cherry's 3.0 doubles to 6, which reads back as '6'.
  // A SELECT run through ExecSQL reports 0 rows affected.
  TQuery& Q = Query("UPDATE item SET price = price * 2 WHERE active = :a");
  Q.ParamByName("a")->SetAsBoolean(true);
  Q.ExecSQL();
  EXPECT_EQ(Q.RowsAffected(), 2);
  TQuery& D = Query("DELETE FROM item WHERE id = 2");
  D.ExecSQL();
  EXPECT_EQ(D.RowsAffected(), 1);
  TQuery& S = Query("SELECT * FROM item");
  S.ExecSQL();
  EXPECT_EQ(S.RowsAffected(), 0);
  EXPECT_EQ(Scalar(nullptr, "SELECT price FROM item WHERE id = 3"), "6");
}

TEST_P(DriverContractTest, TransactionsCommitAndRollBack) {
  TDatabase Db(nullptr);
  Db.SetDatabaseName("TESTDB");
  // A nested StartTransaction raises ACTIVETRAN, and a Commit with no transaction open raises
  // NOACTIVETRAN.
  Db.SetTransIsolation(tiDirtyRead);
  Db.Open();
  EXPECT_FALSE(Db.InTransaction());
  Db.StartTransaction();
  EXPECT_TRUE(Db.InTransaction());
  EXPECT_EQ(EngineErrorCode([&] { Db.StartTransaction(); }), DBIERR_ACTIVETRAN);
  Db.Execute("DELETE FROM item WHERE id = 1");
  Db.Rollback();
  EXPECT_FALSE(Db.InTransaction());
  // Naming Db makes the count run on the same connection that rolled back.
  EXPECT_EQ(Scalar(&Db, "SELECT count(*) FROM item"), "3");
  Db.StartTransaction();
  Db.Execute("DELETE FROM item WHERE id = 1");
  Db.Commit();
  EXPECT_EQ(Scalar(&Db, "SELECT count(*) FROM item"), "2");
  EXPECT_EQ(EngineErrorCode([&] { Db.Commit(); }), DBIERR_NOACTIVETRAN);
}

TEST_P(DriverContractTest, TableEditsWriteThroughGeneratedStatements) {
  TTable T(nullptr);
  T.SetDatabaseName("TESTDB");
  T.SetTableName("item");
  T.Open();
  EXPECT_EQ(T.RecordCount(), 3);
  T.Append();
  T.FieldByName("id")->SetAsInteger(4);
  T.FieldByName("name")->SetAsString("date");
  T.FieldByName("price")->SetAsFloat(9.5);
  T.FieldByName("born")->SetAsString("2020-01-02");
  T.Post();
  // Locate takes a vector of keys; the lambda builds the integer TDBValue inline.
  ASSERT_TRUE(T.Locate("id", std::vector<TDBValue>{[] { TDBValue V; V.SetInteger(2); return V; }()}, 0));
  T.Edit();
  T.FieldByName("name")->SetAsString("blueberry");
  T.Post();
  ASSERT_TRUE(T.Locate("id", std::vector<TDBValue>{[] { TDBValue V; V.SetInteger(1); return V; }()}, 0));
  T.Delete();
  EXPECT_EQ(Scalar(nullptr, "SELECT name FROM item WHERE id = 2"), "blueberry");
  EXPECT_EQ(Scalar(nullptr, "SELECT born FROM item WHERE id = 4"), "2020-01-02");
  EXPECT_EQ(Scalar(nullptr, "SELECT count(*) FROM item"), "3");

  // Another writer changed the row: the edit finds it no more.
  Exec("UPDATE item SET name = 'changed' WHERE id = 3");
  ASSERT_TRUE(T.Locate("id", std::vector<TDBValue>{[] { TDBValue V; V.SetInteger(3); return V; }()}, 0));
  // With upWhereAll, the outside change to row 3's name leaves the update matching no row, which
  // is reported as OPTRECLOCKFAILED.
  T.SetUpdateMode(upWhereAll);
  T.Edit();
  T.FieldByName("price")->SetAsFloat(1);
  EXPECT_EQ(EngineErrorCode([&] { T.Post(); }), DBIERR_OPTRECLOCKFAILED);
  // Cancel discards the failed edit so the table can close cleanly.
  T.Cancel();
}

TEST_P(DriverContractTest, ConstraintFailuresMapOntoEngineCodes) {
  Exec("CREATE TABLE detail(id INTEGER PRIMARY KEY, item_id INTEGER REFERENCES item(id), "
       "qty INTEGER CHECK (qty > 0))");
  Exec("INSERT INTO detail VALUES (1, 1, 5)");
  struct TCase {
    const char* SQL;
    uint16_t Code;
  } Cases[] = {
      {"INSERT INTO item VALUES (1, 'again', 1, NULL, TRUE)", DBIERR_KEYVIOL},
      {"INSERT INTO item (id) VALUES (9)", DBIERR_REQDERR},
      {"INSERT INTO detail VALUES (2, 42, 1)", DBIERR_FORIEGNKEYERR},
      {"DELETE FROM item WHERE id = 1", DBIERR_DETAILRECORDSEXIST},
      {"INSERT INTO detail VALUES (3, 2, 0)", DBIERR_INTEGRITYVIOL},
  };
  TDatabase Db(nullptr);
  Db.SetDatabaseName("TESTDB");
  Db.Open();
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.SQL);
    EXPECT_EQ(EngineErrorCode([&] { Db.Execute(C.SQL); }), C.Code);
    TQuery Q(nullptr);
    Q.SetDatabaseName("TESTDB");
    Q.SQL()->SetText(C.SQL);
    EXPECT_EQ(EngineErrorCode([&] { Q.ExecSQL(); }), C.Code);
  }
  // The connection goes on working after the failures.
  EXPECT_EQ(Scalar(&Db, "SELECT count(*) FROM detail"), "1");
}

TEST_P(DriverContractTest, TableOperations) {
  TTable T(nullptr);
  T.SetDatabaseName("TESTDB");
  T.SetTableName("made");
  // The table is made from these definitions, with code as a required ten-character primary key.
  T.FieldDefs()->Add("code", ftString, 10, true);
  T.FieldDefs()->Add("amount", ftInteger, 0, false);
  T.FieldDefs()->Add("note", ftMemo, 0, false);
  T.IndexDefs()->Add("pk_made", "code", ixPrimary);
  T.CreateTable();
  T.AddIndex("made_amount", "amount", 0);
  Exec("INSERT INTO made VALUES ('a', 1, 'x')");

  vcl::TStringList Names;
  Session()->GetTableNames("TESTDB", "", false, false, Names);
  EXPECT_GE(Names.IndexOf("made"), 0);
  EXPECT_GE(Names.IndexOf("item"), 0);
  Names.Clear();
  // The 'ma*' pattern matches only made, because item does not start with 'ma'.
  Session()->GetTableNames("TESTDB", "ma*", false, false, Names);
  EXPECT_EQ(Names.Count(), 1);

  T.Open();
  EXPECT_EQ(T.FieldByName("code")->DataType(), ftString);
  EXPECT_TRUE(T.FieldByName("code")->Required());
  EXPECT_EQ(T.FieldByName("note")->DataType(), ftMemo);
  T.Close();
  vcl::TStringList Indexes;
  T.GetIndexNames(Indexes);
  EXPECT_GE(Indexes.IndexOf("made_amount"), 0);
  // Opening an index file is not supported by either driver.
  EXPECT_EQ(EngineErrorCode([&] { T.OpenIndexFile("x.ndx"); }), DBIERR_NOTSUPPORTED);
  T.DeleteIndex("made_amount");

  T.EmptyTable();
  EXPECT_EQ(Scalar(nullptr, "SELECT count(*) FROM made"), "0");
  T.RenameTable("made2");
  EXPECT_EQ(T.TableName(), "made2");
  EXPECT_EQ(Scalar(nullptr, "SELECT count(*) FROM made2"), "0");
  T.DeleteTable();
  // Once DeleteTable has run, reading the table gives NOSUCHTABLE.
  EXPECT_EQ(EngineErrorCode([&] { Exec("SELECT * FROM made2"); }), DBIERR_NOSUCHTABLE);
}

TEST_P(DriverContractTest, OpenQueriesInterleaveWithWrites) {
  Exec("CREATE TABLE num(n INTEGER PRIMARY KEY)");
  std::string Insert = "INSERT INTO num VALUES (1)";
  // 5000 rows, so each query is only halfway through its rows when the other connection deletes.
  for (int I = 2; I <= 5000; ++I) Insert += ", (" + std::to_string(I) + ")";
  Exec(Insert);
  TDatabase Db(nullptr);
  Db.SetDatabaseName("TESTDB");
  Db.Open();
  TQuery A(nullptr), B(nullptr);
  for (TQuery* Q : {&A, &B}) {
    Q->SetDatabaseName("TESTDB");
    Q->SetUniDirectional(true);
    Q->SQL()->SetText("SELECT n FROM num ORDER BY n");
    Q->Open();
  }
  int64_t SumA = 0, SumB = 0;
  // Both cursors read the first 2500 rows before the outside write.
  for (int I = 0; I < 2500; ++I) {
    SumA += A.Fields(0)->AsLargeInt();
    SumB += B.Fields(0)->AsLargeInt();
    A.Next();
    B.Next();
  }
  // A write of another connection while both are open: each keeps its rows.
  Exec("DELETE FROM num WHERE n > 10");
  EXPECT_FALSE(Db.InTransaction());
  while (!A.Eof()) {
    SumA += A.Fields(0)->AsLargeInt();
    A.Next();
  }
  while (!B.Eof()) {
    SumB += B.Fields(0)->AsLargeInt();
    B.Next();
  }
  // Each cursor still sums all of 1..5000 = 5000 × 5001 / 2 = 12502500, even though the table now
  // holds 10 rows.
  EXPECT_EQ(SumA, 5000LL * 5001 / 2);
  EXPECT_EQ(SumB, SumA);
  EXPECT_EQ(Scalar(&Db, "SELECT count(*) FROM num"), "10");
}

// ---------------------------------------------------------------------------
// PostgreSQL only.

class PgDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL test cluster (CORVANE_PG_HOST)";
    Init("POSTGRESQL");
    // The database is named TESTDB like the alias, so queries that name TESTDB run on FDb's
    // connection, while Exec's ExecHelper is a separate one.
    FDb = std::make_unique<TDatabase>(nullptr);
    FDb->SetDatabaseName("TESTDB");
    FDb->Open();
  }
  void TearDown() override {
    FDb.reset();
    DriverTest::TearDown();
  }
  std::unique_ptr<TDatabase> FDb;
};

// The mapping uses the SQLSTATE alone, except for 23503, which gives DETAILRECORDSEXIST when the
// failing statement was a delete.
TEST(PgEngineCodeTest, SqlStatesMapOntoEngineCodes) {
  struct TCase {
    const char* State;
    bool Deleting;
    uint16_t Code;
  } Cases[] = {
      {"23505", false, DBIERR_KEYVIOL},        {"23502", false, DBIERR_REQDERR},
      {"23503", false, DBIERR_FORIEGNKEYERR},  {"23503", true, DBIERR_DETAILRECORDSEXIST},
      {"23514", false, DBIERR_INTEGRITYVIOL},  {"23P01", false, DBIERR_INTEGRITYVIOL},
      {"40001", false, DBIERR_SERIALIZATION},  {"40P01", false, DBIERR_DEADLOCK},
      {"55P03", false, DBIERR_LOCKED},         {"08006", false, DBIERR_CONNECTIONLOST},
      {"08001", false, DBIERR_CONNECTFAILED},  {"57P01", false, DBIERR_CONNECTIONLOST},
      {"42P01", false, DBIERR_NOSUCHTABLE},    {"42601", false, DBIERR_QRYSYNTAX},
      {"28P01", false, DBIERR_INVALIDPASSWORD}, {"XX000", false, DBIERR_DRIVERERROR},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.State);
    EXPECT_EQ(internal::PgEngineCode(C.State, C.Deleting), C.Code);
  }
  // A serialization failure and a lock that is not available both fall in the lock-conflict
  // category.
  EXPECT_EQ(ErrCat(internal::PgEngineCode("40001", false)), ERRCAT_LOCKCONFLICT);
  EXPECT_EQ(ErrCat(internal::PgEngineCode("55P03", false)), ERRCAT_LOCKCONFLICT);
}

TEST_F(PgDriverTest, SQLBasedWithTheDriversQuoteCharacter) {
  EXPECT_TRUE(FDb->IsSQLBased());
  char Quote = 0;
  // GetProperty returns 0 and writes the quote character into the one-byte buffer.
  EXPECT_EQ(FDb->GetProperty(dbQUOTECHAR, &Quote, 1), 0);
  EXPECT_EQ(Quote, '"');
  // Quoted names keep their letter case.
  Exec("CREATE TABLE \"MixedCase\"(\"Id\" INTEGER PRIMARY KEY, \"Some \"\"Name\" TEXT)");
  TTable T(nullptr);
  T.SetDatabaseName("TESTDB");
  T.SetTableName("MixedCase");
  T.Open();
  T.Append();
  T.FieldByName("Id")->SetAsInteger(1);
  // The field name keeps its embedded double quote, written once rather than doubled.
  T.FieldByName("Some \"Name")->SetAsString("x");
  T.Post();
  EXPECT_EQ(Scalar(FDb.get(), "SELECT \"Some \"\"Name\" FROM \"MixedCase\""), "x");
}

TEST_F(PgDriverTest, IsolationLevelsMapOntoTheServers) {
  struct TCase {
    TTransIsolation Isolation;
    const char* Level;
  } Cases[] = {{tiDirtyRead, "read committed"},
               {tiReadCommitted, "read committed"},
               {tiRepeatableRead, "repeatable read"}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Level);
    FDb->SetTransIsolation(C.Isolation);
    FDb->StartTransaction();
    EXPECT_TRUE(FDb->InTransaction());
    // SHOW runs on FDb's connection, so it reports the isolation of the open transaction.
    EXPECT_EQ(Scalar(FDb.get(), "SHOW transaction_isolation"), C.Level);
    FDb->Commit();
    EXPECT_FALSE(FDb->InTransaction());
  }
  // A repeatable-read transaction does not see a commit made after its start.
  Exec("CREATE TABLE t(n INTEGER)");
  FDb->SetTransIsolation(tiRepeatableRead);
  FDb->StartTransaction();
  EXPECT_EQ(Scalar(FDb.get(), "SELECT count(*) FROM t"), "0");
  // The insert commits on another connection after the snapshot was taken, so the repeatable-read
  // count stays 0 until Commit.
  Exec("INSERT INTO t VALUES (1)");
  EXPECT_EQ(Scalar(FDb.get(), "SELECT count(*) FROM t"), "0");
  FDb->Commit();
  EXPECT_EQ(Scalar(FDb.get(), "SELECT count(*) FROM t"), "1");
}

TEST_F(PgDriverTest, StoredProceduresWithOutputParameters) {
  Exec("CREATE FUNCTION add_one(a INTEGER) RETURNS INTEGER LANGUAGE sql AS 'SELECT a + 1'");
  Exec("CREATE FUNCTION split_sum(a INTEGER, b INTEGER, OUT total INTEGER, OUT product INTEGER) "
       "LANGUAGE sql AS 'SELECT a + b, a * b'");
  Exec("CREATE PROCEDURE bump(INOUT counter INTEGER, step INTEGER, OUT note TEXT) LANGUAGE plpgsql "
       "AS $$ BEGIN counter := counter + step; note := 'bumped'; END $$");
  Exec("CREATE FUNCTION series(n INTEGER) RETURNS TABLE(k INTEGER) LANGUAGE sql AS "
       "'SELECT generate_series(1, n)'");

  vcl::TStringList Names;
  Session()->GetStoredProcNames("TESTDB", Names);
  for (const char* N : {"add_one", "split_sum", "bump", "series"}) {
    SCOPED_TRACE(N);
    EXPECT_GE(Names.IndexOf(N), 0);
  }

  TStoredProc P(nullptr);
  P.SetDatabaseName("TESTDB");
  P.SetStoredProcName("split_sum");
  P.Prepare();
  // split_sum has four parameters: a and b are inputs, total and product are outputs.
  ASSERT_EQ(P.ParamCount(), 4);
  EXPECT_EQ(P.ParamByName("a")->ParamType(), ptInput);
  EXPECT_EQ(P.ParamByName("total")->ParamType(), ptOutput);
  EXPECT_EQ(P.ParamByName("total")->DataType(), ftInteger);
  P.ParamByName("a")->SetAsInteger(3);
  P.ParamByName("b")->SetAsInteger(4);
  P.ExecProc();
  EXPECT_EQ(P.ParamByName("total")->AsInteger(), 7);
  EXPECT_EQ(P.ParamByName("product")->AsInteger(), 12);

  TStoredProc R(nullptr);
  R.SetDatabaseName("TESTDB");
  R.SetStoredProcName("add_one");
  R.Prepare();
  // A function with a return value gets a leading ptResult parameter named Result, followed by its
  // argument a.
  ASSERT_EQ(R.ParamCount(), 2);
  EXPECT_EQ(R.Params()->Items(0)->ParamType(), ptResult);
  R.ParamByName("a")->SetAsInteger(41);
  R.ExecProc();
  EXPECT_EQ(R.ParamByName("Result")->AsInteger(), 42);

  TStoredProc B(nullptr);
  B.SetDatabaseName("TESTDB");
  B.SetStoredProcName("bump");
  B.Prepare();
  // The INOUT argument counter becomes ptInputOutput, so the 10 sent in comes back as 15.
  EXPECT_EQ(B.ParamByName("counter")->ParamType(), ptInputOutput);
  EXPECT_EQ(B.ParamByName("note")->ParamType(), ptOutput);
  B.ParamByName("counter")->SetAsInteger(10);
  B.ParamByName("step")->SetAsInteger(5);
  B.ExecProc();
  EXPECT_EQ(B.ParamByName("counter")->AsInteger(), 15);
  EXPECT_EQ(B.ParamByName("note")->AsString(), "bumped");

  TStoredProc S(nullptr);
  S.SetDatabaseName("TESTDB");
  S.SetStoredProcName("series");
  S.Prepare();
  S.ParamByName("n")->SetAsInteger(4);
  // A set-returning function opens as a dataset: n = 4 yields four rows.
  S.Open();
  EXPECT_EQ(S.RecordCount(), 4);
  S.Close();

  TStoredProc Missing(nullptr);
  Missing.SetDatabaseName("TESTDB");
  Missing.SetStoredProcName("nothing_here");
  // An unknown procedure is reported at Prepare with OBJNOTFOUND.
  EXPECT_EQ(EngineErrorCode([&] { Missing.Prepare(); }), DBIERR_OBJNOTFOUND);
}

TEST_F(PgDriverTest, ServerErrorKeepsSqlStateAndText) {
  Exec("CREATE TABLE k(id INTEGER PRIMARY KEY)");
  Exec("INSERT INTO k VALUES (1)");
  try {
    FDb->Execute("INSERT INTO k VALUES (1)");
    FAIL() << "no error";
  } catch (const EDBEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), DBIERR_KEYVIOL);
    // NativeError holds the SQLSTATE encoded by EncodeSqlState, and the message keeps the server's
    // text.
    EXPECT_EQ(DecodeSqlState(E.NativeError()), "23505");
    EXPECT_NE(E.Message().find("duplicate key"), std::string::npos) << E.Message();
  }
  // Inside a transaction a serialization conflict is a lock conflict.
  FDb->SetTransIsolation(tiRepeatableRead);
  FDb->StartTransaction();
  EXPECT_EQ(Scalar(FDb.get(), "SELECT count(*) FROM k"), "1");
  // Another connection changes the row after this transaction's snapshot, so the same row's update
  // here fails with a serialization error.
  Exec("UPDATE k SET id = 2");
  const uint16_t Code = EngineErrorCode([&] { FDb->Execute("UPDATE k SET id = 3"); });
  EXPECT_EQ(Code, DBIERR_SERIALIZATION);
  EXPECT_EQ(ErrCat(Code), ERRCAT_LOCKCONFLICT);
  // Rollback ends the failed transaction before teardown closes FDb.
  FDb->Rollback();
}

TEST_F(PgDriverTest, UnidirectionalReadHoldsFewRowsInMemory) {
  constexpr int kRows = 300000;
  // 300000 rows with 100 padding characters each come to over 30 MB in all.
  TQuery& Q = Query("SELECT g AS n, repeat('x', 100) AS pad FROM generate_series(1, " +
                    std::to_string(kRows) + ") g");
  Q.SetUniDirectional(true);
  Q.Open();
  // The rows come through a cursor on the server.
  EXPECT_EQ(Scalar(nullptr, "SELECT 1"), "1");
  // uordblks is the heap memory malloc has in use; the peak is sampled every 10000 rows.
  const size_t Before = mallinfo2().uordblks;
  size_t Peak = Before;
  int64_t Sum = 0;
  int Count = 0;
  while (!Q.Eof()) {
    Sum += Q.Fields(0)->AsLargeInt();
    if (++Count % 10000 == 0) Peak = std::max(Peak, mallinfo2().uordblks);
    Q.Next();
  }
  EXPECT_EQ(Count, kRows);
  EXPECT_EQ(Sum, static_cast<int64_t>(kRows) * (kRows + 1) / 2);
  // All rows would be more than 30 MB; a batch of the cursor is well under 4 MB.
  EXPECT_LT(Peak - Before, 8u << 20);
}

TEST_F(PgDriverTest, WriteOnTheSameConnectionKeepsTheRowsOfOpenCursors) {
  Exec("CREATE TABLE n(v INTEGER)");
  Exec("INSERT INTO n SELECT generate_series(1, 10000)");
  TQuery& Q = Query("SELECT v FROM n ORDER BY v");
  Q.SetUniDirectional(true);
  Q.Open();
  EXPECT_FALSE(FDb->InTransaction());
  // Autocommit: the write is committed at once, the cursor keeps its rows.
  EXPECT_EQ(FDb->Execute("DELETE FROM n WHERE v > 10"), 9990);
  EXPECT_FALSE(FDb->InTransaction());
  int Count = 0;
  while (!Q.Eof()) {
    ++Count;
    Q.Next();
  }
  // The open cursor still delivers all 10000 rows after the delete.
  EXPECT_EQ(Count, 10000);
  Q.Close();
  TDatabase Other(nullptr);
  Other.SetDatabaseName("Other");
  Other.SetAliasName("TESTDB");
  Other.Open();
  // A separate connection sees the committed delete, leaving 10 rows.
  EXPECT_EQ(Scalar(&Other, "SELECT count(*) FROM n"), "10");
}

TEST_F(PgDriverTest, CursorInsideTransactionSurvivesCommit) {
  Exec("CREATE TABLE n(v INTEGER)");
  Exec("INSERT INTO n SELECT generate_series(1, 10000)");
  FDb->StartTransaction();
  TQuery& Q = Query("SELECT v FROM n ORDER BY v");
  Q.SetUniDirectional(true);
  Q.Open();
  // While Q is open inside the transaction, two cursors with the driver's name prefix must exist
  // on the server.
  EXPECT_EQ(Scalar(FDb.get(),
                   "SELECT count(*) FROM pg_cursors WHERE name LIKE 'corvane%'"), "2");
  FDb->Execute("DELETE FROM n");
  // Deleting and committing on the same connection does not take Q's rows away.
  FDb->Commit();
  int Count = 0;
  while (!Q.Eof()) {
    ++Count;
    Q.Next();
  }
  EXPECT_EQ(Count, 10000);
}

TEST_F(PgDriverTest, LostConnectionGivesEngineErrorAndReopens) {
  const std::string Pid = Scalar(FDb.get(), "SELECT pg_backend_pid()");
  {
    TDatabase Other(nullptr);
    Other.SetDatabaseName("Killer");
    Other.SetAliasName("TESTDB");
    Other.Open();
    // A second connection ends FDb's backend by its pid.
    Other.Execute("SELECT pg_terminate_backend(" + Pid + ")");
  }
  // The server ends the backend on its own time: a few tries at most.
  uint16_t Code = 0;
  // Up to 50 tries 20 ms apart (about one second), stopping at the first engine error.
  for (int I = 0; I < 50 && Code == 0; ++I) {
    try {
      FDb->Execute("SELECT 1");
      usleep(20000);
    } catch (const EDBEngineError& E) {
      Code = E.ErrorCode();
    }
  }
  EXPECT_EQ(ErrCat(Code), ERRCAT_NETWORK);
  // Once lost, each further statement gives CONNECTIONLOST until Close and Open reconnect.
  EXPECT_EQ(EngineErrorCode([&] { FDb->Execute("SELECT 1"); }), DBIERR_CONNECTIONLOST);
  FDb->Close();
  FDb->Open();
  EXPECT_EQ(Scalar(FDb.get(), "SELECT 2"), "2");
}

TEST_F(PgDriverTest, TableLocksHoldUntilUnlocked) {
  Exec("CREATE TABLE locked(id INTEGER PRIMARY KEY)");
  TTable T(nullptr);
  T.SetDatabaseName("TESTDB");
  T.SetTableName("locked");
  T.Open();
  // A write lock shows up as ExclusiveLock held by this session's own backend.
  T.LockTable(ltWriteLock);
  EXPECT_EQ(Scalar(FDb.get(),
                   "SELECT mode FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                   "WHERE c.relname = 'locked' AND l.pid = pg_backend_pid()"),
            "ExclusiveLock");
  T.UnlockTable(ltWriteLock);
  // UnlockTable leaves no transaction open, and no backend holds a lock on the table afterwards.
  EXPECT_FALSE(FDb->InTransaction());
  EXPECT_EQ(Scalar(FDb.get(),
                   "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                   "WHERE c.relname = 'locked'"),
            "0");
}

TEST_F(PgDriverTest, ConnectionFailureHasItsCategory) {
  TDatabase Db(nullptr);
  Db.SetDatabaseName("Nowhere");
  Db.SetDriverName("POSTGRESQL");
  Db.Params()->Add(std::string("SERVER NAME=") + Env("CORVANE_PG_HOST"));
  // Port 1 on the cluster's host, so the connection attempt is refused and reported in the network
  // category.
  Db.Params()->Add("PORT=1");
  const uint16_t Code = EngineErrorCode([&] { Db.Open(); });
  EXPECT_EQ(ErrCat(Code), ERRCAT_NETWORK);
}

}  // namespace
}  // namespace engine::test
