// The POSTGRESQL driver against the test run's cluster.
#include <unistd.h>

#include <cstdlib>

#include "engine_test_util.h"
#include "platform/engine/engine.h"

namespace engine::test {
namespace {

using com::Variant;

// The cluster of the test run (scripts/pg-test-cluster, started by scripts/run-tests).
struct TCluster {
  // Returns an empty string for an unset variable, so a missing setting shows up as an empty
  // parameter value rather than a null pointer.
  static std::string Env(const char* Name) {
    const char* V = std::getenv(Name);
    return V ? V : "";
  }
  // Only the host variable decides whether the tests run; port, database and user may still be
  // empty.
  static bool Available() { return !Env("CORVANE_PG_HOST").empty(); }
  // Names the schema after the process id, so a process with pid 4242 works in engine_test_4242
  // and parallel test processes never share tables.
  static std::string Schema() { return "engine_test_" + std::to_string(getpid()); }
};

// Fills the driver parameters from the environment; used both for the fixture's connection and for
// the second admin connection in the lost-connection test.
void AddConnectionParams(vcl::TStrings& P) {
  P.Add("SERVER NAME=" + TCluster::Env("CORVANE_PG_HOST"));
  P.Add("PORT=" + TCluster::Env("CORVANE_PG_PORT"));
  P.Add("DATABASE NAME=" + TCluster::Env("CORVANE_PG_DATABASE"));
  P.Add("USER NAME=" + TCluster::Env("CORVANE_PG_USER"));
  // Tests run as parallel processes on one database: each works in a schema of its own.
  P.Add("OPTIONS=-csearch_path=" + TCluster::Schema());
}

class PgTest : public ::testing::Test {
 protected:
  // Rebuilds the schema and tables before every test, so each test starts from the same rows: one
  // master, one detail pointing at it, and two items, the second with NULL in every nullable
  // column.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so Db stays null when the cluster is absent; TearDown checks
    // Db for that reason.
    if (!TCluster::Available()) GTEST_SKIP() << "CORVANE_PG_HOST is not set";
    Db = std::make_unique<TDatabase>(nullptr);
    Db->SetDatabaseName("PG");
    Db->SetDriverName("POSTGRESQL");
    AddConnectionParams(*Db->Params());
    Db->Open();
    // Dropping the schema first clears anything left behind by an earlier process that had the
    // same pid; the tables below are created in it through the search_path option.
    Db->Execute("DROP SCHEMA IF EXISTS " + TCluster::Schema() + " CASCADE; CREATE SCHEMA " +
                TCluster::Schema());
    Db->Execute(
        "DROP TABLE IF EXISTS detail, master, item CASCADE;"
        "CREATE TABLE master(id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL UNIQUE, "
        "qty INTEGER CHECK (qty >= 0));"
        "CREATE TABLE detail(id SERIAL PRIMARY KEY, master_id INTEGER REFERENCES master(id));"
        "CREATE TABLE item(id INTEGER PRIMARY KEY, name VARCHAR(30), price DOUBLE PRECISION, "
        "big BIGINT, active BOOLEAN, born DATE, note TEXT, pic BYTEA, amount NUMERIC(10,2));"
        "INSERT INTO master VALUES (1, 'a', 1);"
        "INSERT INTO detail(master_id) VALUES (1);"
        "INSERT INTO item VALUES (1, 'apple', 1.5, 5000000000, true, '2024-02-29', 'red', "
        "'\\x00ff', 12.34), (2, 'banana', NULL, NULL, false, NULL, NULL, NULL, NULL)");
  }
  void TearDown() override {
    // Skips the cleanup when the connection is already closed, so executing on a dead connection
    // cannot throw out of TearDown.
    if (Db && Db->Connected()) Db->Execute("DROP SCHEMA IF EXISTS " + TCluster::Schema() + " CASCADE");
    Db.reset();
  }
  std::unique_ptr<TDatabase> Db;
};

TEST_F(PgTest, ServerRoleAndQuoteCharacter) {
  EXPECT_TRUE(Db->IsSQLBased());
  char Quote = 0;
  // A return of 0 means the property was read; one byte is enough for the quote character.
  EXPECT_EQ(Db->GetProperty(dbQUOTECHAR, &Quote, 1), 0);
  EXPECT_EQ(Quote, '"');
  vcl::TStringList Names;
  Db->Execute("CREATE OR REPLACE FUNCTION add_one(x INTEGER) RETURNS INTEGER AS 'SELECT x + 1' "
              "LANGUAGE SQL");
  // The two false flags leave system tables out, which is why pg_class must not appear while the
  // test's own item table must.
  Session()->GetTableNames("PG", "", false, false, Names);
  EXPECT_GE(Names.IndexOf("item"), 0);
  EXPECT_LT(Names.IndexOf("pg_class"), 0);
  Session()->GetStoredProcNames("PG", Names);
  EXPECT_GE(Names.IndexOf("add_one"), 0);
}

TEST_F(PgTest, ReadsTypedValuesWithParameters) {
  TQuery Q(nullptr);
  Q.SetDatabaseName("PG");
  Q.SQL()->SetText("SELECT * FROM item WHERE id >= :low ORDER BY id");
  Q.ParamByName("low")->SetAsInteger(1);
  Q.Open();
  struct TCase {
    const char* Name;
    TFieldType Type;
  } Cases[] = {{"id", ftInteger}, {"name", ftString},  {"price", ftFloat}, {"big", ftLargeint},
               {"active", ftBoolean}, {"born", ftDate}, {"note", ftMemo},  {"pic", ftBlob},
               {"amount", ftBCD}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Q.FieldByName(C.Name)->DataType(), C.Type);
  }
  // The size comes from VARCHAR(30) in the table definition, not from the length of the stored
  // value.
  EXPECT_EQ(Q.FieldByName("name")->Size(), 30);
  EXPECT_TRUE(Q.FieldByName("id")->ProviderFlags() & pfInKey);
  // The origin carries the per-process schema as well as the table and column.
  EXPECT_EQ(Q.FieldByName("name")->Origin(), TCluster::Schema() + ".item.name");
  EXPECT_EQ(Q.FieldByName("name")->AsString(), "apple");
  EXPECT_EQ(Q.FieldByName("big")->AsLargeInt(), 5000000000LL);
  EXPECT_TRUE(Q.FieldByName("active")->AsBoolean());
  // Pins the serial date value read for the leap day 2024-02-29 stored in born.
  EXPECT_DOUBLE_EQ(Q.FieldByName("born")->AsDateTime(), 45351.0);
  // The bytea literal holds two bytes, a zero and 0xff; the explicit length keeps the embedded
  // zero in the expected string.
  EXPECT_EQ(Q.FieldByName("pic")->AsString(), std::string("\x00\xff", 2));
  EXPECT_DOUBLE_EQ(Q.FieldByName("amount")->AsFloat(), 12.34);
  // The second row is banana, whose nullable columns are all NULL; its active column is false, not
  // NULL.
  Q.Next();
  EXPECT_TRUE(Q.FieldByName("price")->IsNull());
  EXPECT_FALSE(Q.FieldByName("active")->AsBoolean());
  Q.Next();
  EXPECT_TRUE(Q.Eof());
}

TEST_F(PgTest, SqlStatesMapOntoEngineCodes) {
  struct TCase {
    const char* SQL;
    uint16_t Code;
    const char* State;
  } Cases[] = {
      {"INSERT INTO master VALUES (1, 'b', 1)", DBIERR_KEYVIOL, "23505"},
      {"INSERT INTO master VALUES (2, NULL, 1)", DBIERR_REQDERR, "23502"},
      {"INSERT INTO master VALUES (2, 'b', -1)", DBIERR_INTEGRITYVIOL, "23514"},
      {"INSERT INTO detail(master_id) VALUES (99)", DBIERR_FORIEGNKEYERR, "23503"},
      {"DELETE FROM master WHERE id = 1", DBIERR_DETAILRECORDSEXIST, "23503"},
      {"SELECT * FROM missing_table", DBIERR_NOSUCHTABLE, "42P01"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.SQL);
    try {
      Db->Execute(C.SQL);
      ADD_FAILURE() << "no error";
    } catch (const EDBEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), C.Code);
      // The native error carries the server's SQLSTATE; 23503 appears twice because the engine
      // code depends on whether the insert of a child or the delete of a parent broke the foreign
      // key.
      EXPECT_EQ(DecodeSqlState(E.NativeError()), C.State);
      EXPECT_FALSE(E.Message().empty());
    }
  }
}

TEST_F(PgTest, IsolationLevelsAndTransactionState) {
  struct TCase {
    TTransIsolation Level;
    const char* Expected;
  } Cases[] = {{tiDirtyRead, "read committed"},
               {tiReadCommitted, "read committed"},
               {tiRepeatableRead, "repeatable read"}};
  // tiDirtyRead is expected to report read committed, the lowest level the server reports back.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Expected);
    Db->SetTransIsolation(C.Level);
    Db->StartTransaction();
    EXPECT_TRUE(Db->InTransaction());
    TQuery Q(nullptr);
    Q.SetDatabaseName("PG");
    Q.SQL()->SetText("SHOW transaction_isolation");
    Q.Open();
    EXPECT_EQ(Q.Fields(0)->AsString(), C.Expected);
    Q.Close();
    // Rolling back ends the transaction, so the next case can set a new isolation level before
    // starting again.
    Db->Rollback();
    EXPECT_FALSE(Db->InTransaction());
  }
}

TEST_F(PgTest, StreamingCursorGivesWayToOtherStatements) {
  Db->Execute("DROP TABLE IF EXISTS many; CREATE TABLE many AS SELECT g AS n FROM "
              "generate_series(1, 20000) g");
  TQuery Q(nullptr);
  Q.SetDatabaseName("PG");
  // A unidirectional query lets the driver stream rows instead of reading all 20000 before the
  // first one.
  Q.SetUniDirectional(true);
  Q.SQL()->SetText("SELECT n FROM many ORDER BY n");
  Q.Open();
  int64_t Sum = 0;
  int Rows = 0;
  while (!Q.Eof()) {
    Sum += Q.Fields(0)->AsLargeInt();
    // Runs another statement on the same connection while the cursor is half read; the count and
    // sum below show the cursor loses no rows because of it.
    if (++Rows == 100) Db->Execute("UPDATE master SET qty = qty + 1");  // mid-stream
    Q.Next();
  }
  EXPECT_EQ(Rows, 20000);
  // The sum of 1 to 20000 is 20000 * 20001 / 2 = 200010000, so a skipped or repeated row changes
  // the result.
  EXPECT_EQ(Sum, 20000LL * 20001 / 2);
  Q.Close();
  // A cursor closed early leaves the connection usable.
  Q.Open();
  Q.Next();
  Q.Close();
  EXPECT_EQ(Db->Execute("UPDATE master SET qty = 0"), 1);
}

TEST_F(PgTest, TableEditingAndConflicts) {
  TTable T(nullptr);
  T.SetDatabaseName("PG");
  T.SetTableName("master");
  T.Open();
  T.AppendRecord({Variant(2), Variant("b"), Variant(5)});
  T.Append();
  T.FieldByName("id")->SetAsInteger(3);
  T.FieldByName("name")->SetAsString("a");
  // Id 3 is new, but name 'a' already belongs to row 1 and the column is UNIQUE, which maps to a
  // key violation.
  EXPECT_EQ(EngineErrorCode([&] { T.Post(); }), DBIERR_KEYVIOL);
  T.Cancel();
  T.First();
  T.Edit();
  T.FieldByName("qty")->SetAsInteger(7);
  // Changes row 1 behind the table's back while it is in edit mode, so the post finds the row no
  // longer matching what was read.
  Db->Execute("UPDATE master SET qty = 8 WHERE id = 1");
  EXPECT_EQ(EngineErrorCode([&] { T.Post(); }), DBIERR_OPTRECLOCKFAILED);
  T.Cancel();
  T.Last();
  // Last is row 2, appended above, so the count ends at 1 and the sum at 8, the qty written by the
  // outside update.
  T.Delete();
  T.Close();
  TQuery Q(nullptr);
  Q.SetDatabaseName("PG");
  Q.SQL()->SetText("SELECT count(*), sum(qty) FROM master");
  Q.Open();
  EXPECT_EQ(Q.Fields(0)->AsInteger(), 1);
  EXPECT_EQ(Q.Fields(1)->AsInteger(), 8);
}

// The rows of SQL as "a:b:..." texts.
std::vector<std::string> Select(const std::string& SQL) {
  // Fields are joined with ':' and NULLs come out as whatever AsString gives for them.
  TQuery Q(nullptr);
  Q.SetDatabaseName("PG");
  Q.SQL()->SetText(SQL);
  Q.Open();
  std::vector<std::string> Out;
  for (; !Q.Eof(); Q.Next()) {
    std::string Row;
    for (int I = 0; I < Q.FieldCount(); ++I) Row += (I ? ":" : "") + Q.Fields(I)->AsString();
    Out.push_back(Row);
  }
  return Out;
}

TEST_F(PgTest, CommitOfATransactionWithAFailedStatementRaises) {
  Db->StartTransaction();
  Db->Execute("UPDATE master SET qty = 5");
  // The failed insert leaves the server transaction aborted; later statements in it cannot
  // succeed.
  EXPECT_EQ(EngineErrorCode([&] { Db->Execute("INSERT INTO master VALUES (1, 'again', 1)"); }),
            DBIERR_KEYVIOL);
  // The server rolls back whatever the commit asks: the commit says so.
  EXPECT_EQ(EngineErrorCode([&] { Db->Commit(); }), DBIERR_DRIVERERROR);
  // Even though the commit raised, the transaction is over, and qty is back to 1 because the
  // update was discarded with it.
  EXPECT_FALSE(Db->InTransaction());
  EXPECT_EQ(Select("SELECT qty FROM master"), (std::vector<std::string>{"1"}));
}

TEST_F(PgTest, ASerialKeyIsReadBackAfterAnInsertSoTheRowCanBeEdited) {
  Db->Execute("INSERT INTO master VALUES (2, 'b', 2)");
  TTable T(nullptr);
  T.SetDatabaseName("PG");
  T.SetTableName("detail");
  T.Open();
  T.Append();
  T.FieldByName("master_id")->SetAsInteger(1);
  T.Post();
  // SetUp already inserted detail row 1, so the serial hands out 2; the edit that follows can
  // locate the row only because this value was read back.
  EXPECT_EQ(T.FieldByName("id")->AsInteger(), 2);
  T.Edit();
  T.FieldByName("master_id")->SetAsInteger(2);
  T.Post();
  EXPECT_EQ(Select("SELECT id, master_id FROM detail ORDER BY id"),
            (std::vector<std::string>{"1:1", "2:2"}));
}

TEST_F(PgTest, AnEditMatchingSeveralRowsFailsAndChangesNothing) {
  // The table has no key and two identical rows, so any row-matching update or delete hits both.
  Db->Execute("CREATE TABLE loose(a VARCHAR(5), b INTEGER); INSERT INTO loose VALUES ('x', 1), ('x', 1)");
  for (bool InTransaction : {false, true}) {
    SCOPED_TRACE(InTransaction);
    TTable T(nullptr);
    T.SetDatabaseName("PG");
    T.SetTableName("loose");
    T.Open();
    if (InTransaction) Db->StartTransaction();
    T.Edit();
    T.FieldByName("b")->SetAsInteger(9);
    // The driver refuses a change that would touch more than one row, in either mode.
    EXPECT_EQ(EngineErrorCode([&] { T.Post(); }), DBIERR_OPTRECLOCKFAILED);
    T.Cancel();
    EXPECT_EQ(EngineErrorCode([&] { T.Delete(); }), DBIERR_OPTRECLOCKFAILED);
    // Committing after the two refused writes must succeed, showing the refusals did not abort the
    // transaction.
    if (InTransaction) Db->Commit();  // the transaction is still usable
    EXPECT_EQ(Select("SELECT a, b FROM loose"), (std::vector<std::string>{"x:1", "x:1"}));
  }
}

TEST_F(PgTest, ALiveQueryWritesToTheTableOfItsSchema) {
  // The other schema also holds a master table, so a write that followed the search_path instead
  // of the query's own schema would land in the wrong table.
  const std::string Other = TCluster::Schema() + "_other";
  Db->Execute("DROP SCHEMA IF EXISTS " + Other + " CASCADE; CREATE SCHEMA " + Other + ";" +
              "CREATE TABLE " + Other + ".master(id INTEGER PRIMARY KEY, name VARCHAR(20));" +
              "INSERT INTO " + Other + ".master VALUES (1, 'elsewhere')");
  TQuery Q(nullptr);
  Q.SetDatabaseName("PG");
  Q.SetRequestLive(true);
  Q.SQL()->SetText("SELECT id, name FROM " + Other + ".master");
  Q.Open();
  // ASSERT stops the test here, since editing a read-only result would fail with an unrelated
  // error.
  ASSERT_TRUE(Q.CanModify());
  Q.Edit();
  Q.FieldByName("name")->SetAsString("there");
  Q.Post();
  Q.Close();
  EXPECT_EQ(Select("SELECT name FROM " + Other + ".master"), (std::vector<std::string>{"there"}));
  // The search_path master keeps its SetUp value 'a', proving it was not touched.
  EXPECT_EQ(Select("SELECT name FROM master"), (std::vector<std::string>{"a"}));
  Db->Execute("DROP SCHEMA " + Other + " CASCADE");
}

TEST_F(PgTest, LostConnectionGivesACleanErrorAndReopens) {
  // A second, independent connection is needed because a backend cannot be terminated from a
  // statement whose own connection then dies mid-reply.
  TDatabase Admin(nullptr);
  Admin.SetDatabaseName("PGADMIN");
  Admin.SetDriverName("POSTGRESQL");
  AddConnectionParams(*Admin.Params());
  Admin.Open();
  TQuery Pid(nullptr);
  Pid.SetDatabaseName("PG");
  Pid.SQL()->SetText("SELECT pg_backend_pid()");
  Pid.Open();
  const std::string Backend = Pid.Fields(0)->AsString();
  Pid.Close();
  // Kills the server process behind the fixture's connection, so its next statement meets a broken
  // link.
  Admin.Execute("SELECT pg_terminate_backend(" + Backend + ")");
  try {
    Db->Execute("SELECT 1");
    ADD_FAILURE() << "no error";
  } catch (const EDBEngineError& E) {
    EXPECT_EQ(ErrCat(E.ErrorCode()), ERRCAT_NETWORK);
  }
  // Close and Open build a fresh connection; the schema and its one master row survive because
  // they live on the server.
  Db->Close();
  Db->Open();
  EXPECT_EQ(Db->Execute("UPDATE master SET qty = 3"), 1);
}

TEST_F(PgTest, PreparedQueryRunsOnTheConnectionOfTheReopenedDatabase) {
  Db->Execute("CREATE TABLE reopened(x INTEGER)");
  TQuery Ins(nullptr);
  Ins.SetDatabaseName("PG");
  Ins.SQL()->SetText("INSERT INTO reopened VALUES (1)");
  Ins.Prepare();
  TStoredProc Proc(nullptr);
  Proc.SetDatabaseName("PG");
  Db->Execute("CREATE OR REPLACE FUNCTION add_one(x INTEGER) RETURNS INTEGER AS 'SELECT x + 1' "
              "LANGUAGE SQL");
  Proc.SetStoredProcName("add_one");
  Proc.Prepare();

  // The closed connection takes its statements along ...
  Db->Close();
  // Closing the database drops the prepared state of every dataset bound to it.
  EXPECT_FALSE(Ins.Prepared());
  EXPECT_FALSE(Proc.Prepared());
  // ... and the next run prepares them on the new one, inside its transaction.
  Db->Open();
  Db->StartTransaction();
  Ins.ExecSQL();
  // ExecSQL prepares again on demand, on the reopened connection and inside the transaction just
  // started.
  EXPECT_TRUE(Ins.Prepared());
  Db->Rollback();
  TQuery Count(nullptr);
  Count.SetDatabaseName("PG");
  Count.SQL()->SetText("SELECT count(*) FROM reopened");
  Count.Open();
  // The rollback discarded the insert made inside the transaction, so the table is still empty;
  // the next insert runs outside a transaction and stays.
  EXPECT_EQ(Count.Fields(0)->AsInteger(), 0);
  Count.Close();
  Ins.ExecSQL();
  Count.Open();
  EXPECT_EQ(Count.Fields(0)->AsInteger(), 1);
  Proc.ParamByName("x")->SetAsInteger(41);
  Proc.ExecProc();
  // The procedure was prepared before the reopen and still returns 41 + 1 = 42 through its Result
  // parameter.
  EXPECT_EQ(Proc.ParamByName("Result")->AsInteger(), 42);
}

TEST_F(PgTest, FailedCreateTableKeepsTheOldTableAndItsRows) {
  struct TCase {
    const char* What;
    const char* Key;
    const char* IndexExpression;
  } Cases[] = {{"key on no column", "missing", "lower(name)"},
               {"index the database refuses", "id", "no_such_function(name)"}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TTable N(nullptr);
    N.SetDatabaseName("PG");
    N.SetTableName("item");
    N.FieldDefs()->Add("id", ftInteger, 0, true);
    N.FieldDefs()->Add("name", ftString, 20);
    N.IndexDefs()->Add("PRIMARY", C.Key, ixPrimary | ixUnique);
    N.IndexDefs()->Add("by_name", "", ixExpression)->Expression = C.IndexExpression;
    // Any non-zero engine code counts; the test cares only that creation failed.
    EXPECT_NE(EngineErrorCode([&] { N.CreateTable(); }), 0);
    // A failed create must not leave an open transaction behind on the connection.
    EXPECT_FALSE(Db->InTransaction());
    TQuery Q(nullptr);
    Q.SetDatabaseName("PG");
    Q.SQL()->SetText("SELECT count(*), min(name) FROM item");
    Q.Open();
    // Both original item rows are still there, and 'apple' sorts before 'banana' as the minimum
    // name.
    EXPECT_EQ(Q.Fields(0)->AsInteger(), 2);
    EXPECT_EQ(Q.Fields(1)->AsString(), "apple");
  }
}

TEST_F(PgTest, ConnectionFailureIsAnEngineError) {
  TDatabase Bad(nullptr);
  Bad.SetDatabaseName("BAD");
  Bad.SetDriverName("POSTGRESQL");
  Bad.Params()->Add("SERVER NAME=" + TCluster::Env("CORVANE_PG_HOST"));
  // Only host and port are given; the open must fail with the engine's connect-failure code rather
  // than a raw driver error.
  Bad.Params()->Add("PORT=1");
  EXPECT_EQ(EngineErrorCode([&] { Bad.Open(); }), DBIERR_CONNECTFAILED);
}

}  // namespace
}  // namespace engine::test

namespace engine::test {
namespace {

TEST_F(PgTest, StoredProceduresWithOutputParameters) {
  Db->Execute(
      "CREATE OR REPLACE FUNCTION add_one(x INTEGER) RETURNS INTEGER AS 'SELECT x + 1' LANGUAGE SQL;"
      "CREATE OR REPLACE FUNCTION split_name(full_name TEXT, OUT first TEXT, OUT rest TEXT) AS "
      "$$ SELECT split_part(full_name, ' ', 1), substr(full_name, strpos(full_name, ' ') + 1) $$ "
      "LANGUAGE SQL;"
      "CREATE OR REPLACE PROCEDURE bump(INOUT n INTEGER) LANGUAGE plpgsql AS $$ BEGIN n := n * 2; END $$;");
  struct TCase {
    const char* Proc;
    std::vector<std::pair<std::string, TParamType>> Params;
  } Cases[] = {
      {"add_one", {{"Result", ptResult}, {"x", ptInput}}},
      {"split_name", {{"full_name", ptInput}, {"first", ptOutput}, {"rest", ptOutput}}},
      {"bump", {{"n", ptInputOutput}}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Proc);
    TStoredProc P(nullptr);
    P.SetDatabaseName("PG");
    P.SetStoredProcName(C.Proc);
    P.Prepare();
    // ASSERT stops before indexing C.Params past the actual parameter count.
    ASSERT_EQ(P.ParamCount(), static_cast<int>(C.Params.size()));
    for (size_t I = 0; I < C.Params.size(); ++I) {
      EXPECT_EQ(P.Params()->Items(static_cast<int>(I))->Name(), C.Params[I].first);
      EXPECT_EQ(P.Params()->Items(static_cast<int>(I))->ParamType(), C.Params[I].second);
    }
  }
  TStoredProc Add(nullptr);
  Add.SetDatabaseName("PG");
  Add.SetStoredProcName("add_one");
  Add.Prepare();
  Add.ParamByName("x")->SetAsInteger(41);
  Add.ExecProc();
  EXPECT_EQ(Add.ParamByName("Result")->AsInteger(), 42);

  TStoredProc Split(nullptr);
  Split.SetDatabaseName("PG");
  Split.SetStoredProcName("split_name");
  Split.Prepare();
  // split_part takes the text before the first space and substr the text after it, giving one word
  // and the remaining two.
  Split.ParamByName("full_name")->SetAsString("Ada King Lovelace");
  Split.ExecProc();
  EXPECT_EQ(Split.ParamByName("first")->AsString(), "Ada");
  EXPECT_EQ(Split.ParamByName("rest")->AsString(), "King Lovelace");

  TStoredProc Bump(nullptr);
  Bump.SetDatabaseName("PG");
  Bump.SetStoredProcName("bump");
  Bump.Prepare();
  // The INOUT parameter is both read and overwritten: 21 goes in and 21 * 2 = 42 comes back in the
  // same parameter.
  Bump.ParamByName("n")->SetAsInteger(21);
  Bump.ExecProc();
  EXPECT_EQ(Bump.ParamByName("n")->AsInteger(), 42);

  TStoredProc Missing(nullptr);
  Missing.SetDatabaseName("PG");
  Missing.SetStoredProcName("no_such_proc");
  // The lookup fails at Prepare, before any execution, and maps to object-not-found.
  EXPECT_EQ(EngineErrorCode([&] { Missing.Prepare(); }), DBIERR_OBJNOTFOUND);
}

}  // namespace
}  // namespace engine::test
