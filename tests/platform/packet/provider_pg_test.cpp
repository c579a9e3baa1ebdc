// The standard resolver against the test run's PostgreSQL cluster.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/engine/database.h"
#include "platform/engine/dbtables.h"
#include "tests/platform/engine/engine_test_util.h"
#include "platform/packet/provider.h"

namespace packet {
namespace {

// The process id in the schema name gives each test process its own schema on a shared cluster.
// SetUp recreates that schema and TearDown drops it.
std::string Schema() { return "provider_test_" + std::to_string(getpid()); }

class ProviderPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the cluster is not configured the test is skipped before Db is created. TearDown
    // therefore checks Db before using it.
    if (!engine::test::PgClusterAvailable()) GTEST_SKIP() << "CORVANE_PG_HOST is not set";
    Db = std::make_unique<engine::TDatabase>(nullptr);
    Db->SetDatabaseName("PG");
    Db->SetDriverName("POSTGRESQL");
    // The search_path option makes unqualified names such as person resolve to this process's
    // schema for the whole connection.
    engine::test::AddPgClusterParams(*Db->Params(), "-csearch_path=" + Schema());
    Db->Open();
    // SERIAL numbers the seed rows 1 to 3, and the UNIQUE constraint on name is what the first
    // test breaks. Dropping the schema first clears any schema left behind by an earlier run with
    // the same pid.
    Db->Execute("DROP SCHEMA IF EXISTS " + Schema() + " CASCADE; CREATE SCHEMA " + Schema() + ";" +
                "CREATE TABLE person(id SERIAL PRIMARY KEY, name VARCHAR(20) NOT NULL UNIQUE, "
                "qty INTEGER NOT NULL DEFAULT 5);"
                "INSERT INTO person(name, qty) VALUES ('ann', 1), ('bob', 2), ('cid', 3)");
    Query = std::make_unique<engine::TQuery>(nullptr);
    Query->SetDatabaseName("PG");
    // Ordering by id lets the client dataset's First and Next walk ann, bob and cid in that order.
    Query->SQL()->SetText("SELECT id, name, qty FROM person ORDER BY id");
    Prov = std::make_unique<TProvider>(nullptr);
    Prov->SetDataSet(Query.get());
  }
  // Objects are released in reverse order of creation: the provider refers to the query and the
  // query to the database.
  void TearDown() override {
    Prov.reset();
    Query.reset();
    if (Db && Db->Connected()) Db->Execute("DROP SCHEMA IF EXISTS " + Schema() + " CASCADE");
    Db.reset();
  }
  // Each row becomes its field texts joined by ":", so (2, 'bob', 20) reads "2:bob:20".
  std::vector<std::string> Rows(const std::string& SQL = "SELECT id, name, qty FROM person ORDER BY id") {
    engine::TQuery Q(nullptr);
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
  std::unique_ptr<TClientDataSet> Client() {
    auto DS = std::make_unique<TClientDataSet>(nullptr);
    DS->SetData(Prov->Get_Data());
    return DS;
  }

  std::unique_ptr<engine::TDatabase> Db;
  std::unique_ptr<engine::TQuery> Query;
  std::unique_ptr<TProvider> Prov;
};

// Record 1 renamed to bob violates UNIQUE and fails. The later edit of record 2 and the delete of
// record 3 still apply. With a limit of -1 the failure is only counted, and the table ends as ann
// unchanged, bob at 20, and no cid.
TEST_F(ProviderPgTest, AFailedRowLeavesTheRowsAfterItToApplyAndCommit) {
  auto DS = Client();
  DS->First();
  DS->Edit();
  DS->FieldByName("name")->SetAsString("bob");  // a duplicate: fails
  DS->Post();
  DS->Next();
  DS->Edit();
  DS->FieldByName("qty")->SetAsInteger(20);
  DS->Post();
  DS->Next();
  DS->Delete();
  int32_t Errors = -1;
  Prov->ApplyUpdates(DS->Delta(), -1, Errors);
  EXPECT_EQ(Errors, 1);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:ann:1", "2:bob:20"}));
}

// Only name is assigned, so the insert leaves id and qty out. SERIAL then gives 4 and DEFAULT
// gives 5.
TEST_F(ProviderPgTest, AnInsertLeavesTheSerialKeyAndDefaultsToTheTable) {
  auto DS = Client();
  DS->Append();
  DS->FieldByName("name")->SetAsString("dan");
  DS->Post();
  int32_t Errors = -1;
  EXPECT_TRUE(Prov->ApplyUpdates(DS->Delta(), -1, Errors).IsNull());
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(Rows().back(), "4:dan:5");
}

TEST_F(ProviderPgTest, AQueryOnAnotherSchemaWritesToThatSchemasTable) {
  const std::string Other = Schema() + "_other";
  Db->Execute("DROP SCHEMA IF EXISTS " + Other + " CASCADE; CREATE SCHEMA " + Other + ";" +
              "CREATE TABLE " + Other + ".person(id INTEGER PRIMARY KEY, name VARCHAR(20), qty INTEGER);" +
              "INSERT INTO " + Other + ".person VALUES (1, 'other ann', 10)");
  // The SQL is replaced before Client() calls Get_Data, so the provider serves the
  // schema-qualified table. The update must reach that table, not person on the search path.
  Query->SQL()->SetText("SELECT id, name, qty FROM " + Other + ".person");
  auto DS = Client();
  DS->Edit();
  DS->FieldByName("qty")->SetAsInteger(11);
  DS->Post();
  int32_t Errors = -1;
  EXPECT_TRUE(Prov->ApplyUpdates(DS->Delta(), -1, Errors).IsNull());
  EXPECT_EQ(Rows("SELECT id, name, qty FROM " + Other + ".person"), (std::vector<std::string>{"1:other ann:11"}));
  // The same-named table in the test schema keeps its seed value.
  EXPECT_EQ(Rows().front(), "1:ann:1");
  Db->Execute("DROP SCHEMA " + Other + " CASCADE");
}

}  // namespace
}  // namespace packet
