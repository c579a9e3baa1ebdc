#include <fstream>
#include <thread>

#include "engine_test_util.h"
#include "platform/engine/dbconsts.h"
#include "platform/engine/engine.h"

namespace engine::test {
namespace {

class SessionTest : public EngineTest {};

TEST_F(SessionTest, DefaultSessionAndLookupIgnoringCase) {
  TSession* Default = Session();
  EXPECT_EQ(Default->SessionName(), "Default");
  EXPECT_EQ(Sessions().FindSession(""), Default);
  EXPECT_EQ(Sessions().FindSession("dEfAuLt"), Default);

  TSession Named(nullptr);
  Named.SetSessionName("Reports");
  EXPECT_EQ(Sessions().FindSession("REPORTS"), &Named);
  EXPECT_EQ(Sessions().FindSession("nobody"), nullptr);

  TSession Other(nullptr);
  EXPECT_EQ(ErrorMessage([&] { Other.SetSessionName("reports"); }),
            "Duplicate session name 'reports'");
  EXPECT_EQ(Other.SessionName(), "");
  EXPECT_EQ(ErrorMessage([&] { Other.SetActive(true); }), consts::SSessionNameMissing);
}

TEST_F(SessionTest, AutoSessionNamesAreUnique) {
  TSession A(nullptr), B(nullptr);
  A.SetAutoSessionName(true);
  B.SetAutoSessionName(true);
  EXPECT_FALSE(A.SessionName().empty());
  EXPECT_NE(A.SessionName(), B.SessionName());
  EXPECT_EQ(Sessions().FindSession(B.SessionName()), &B);
  A.SetActive(true);
  EXPECT_TRUE(A.Active());
  EXPECT_EQ(ErrorMessage([&] { A.SetSessionName("Renamed"); }), consts::SSessionActive);
  A.SetTag(static_cast<int32_t>(0x80000001u));
  EXPECT_EQ(static_cast<uint32_t>(A.Tag()), 0x80000001u);
}

TEST_F(SessionTest, FreedSessionLeavesTheList) {
  const int Before = Sessions().Count();
  auto* S = new TSession(nullptr);
  S->SetSessionName("Transient");
  EXPECT_EQ(Sessions().Count(), Before + 1);
  delete S;
  EXPECT_EQ(Sessions().Count(), Before);
  EXPECT_EQ(Sessions().FindSession("Transient"), nullptr);
}

TEST_F(SessionTest, CurrentSessionIsPerThreadAndRestorable) {
  TSession Mine(nullptr);
  Mine.SetSessionName("MineSession");
  SetCurrentSession(nullptr);
  EXPECT_EQ(GetCurrentSession(), Session());
  TSession* Saved = GetCurrentSession();
  SetCurrentSession(&Mine);
  EXPECT_EQ(GetCurrentSession(), &Mine);
  TSession* SeenByOther = nullptr;
  std::thread T([&] { SeenByOther = GetCurrentSession(); });
  T.join();
  EXPECT_EQ(SeenByOther, Session());
  SetCurrentSession(Saved);
  EXPECT_EQ(GetCurrentSession(), Session());
}

TEST_F(SessionTest, AliasNamesByConfigurationMode) {
  {
    std::ofstream Ini(FDir.File("engine.ini"));
    Ini << "[PERSIST]\nDRIVER=SQLITE\nPATH=persist.db\nCREATE=TRUE\n";
  }
  ReloadConfig();
  TSession* S = Session();
  vcl::TStringList SessionParams;
  SessionParams.Add("PATH=" + DbFile());
  S->AddAlias("SESSIONONLY", "SQLITE", SessionParams);
  vcl::TStringList Names;
  struct TCase {
    TConfigMode Mode;
    bool Persist, Session;
  } Cases[] = {{cfmPersistent, true, false}, {cfmSession, false, true}, {cfmAll, true, true}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Mode));
    S->SetConfigMode(C.Mode);
    S->GetAliasNames(Names);
    EXPECT_EQ(Names.IndexOf("PERSIST") >= 0, C.Persist);
    EXPECT_EQ(Names.IndexOf("SESSIONONLY") >= 0, C.Session);
    EXPECT_EQ(S->IsAlias("SessionOnly"), C.Session);
  }
  S->DeleteAlias("SESSIONONLY");
  S->SetConfigMode(cfmAll);
  // A relative PATH lies in the engine's home directory.
  vcl::TStringList Params;
  S->GetAliasParams("persist", Params);
  EXPECT_EQ(Params.Values("PATH"), FDir.File("persist.db"));
  EXPECT_EQ(S->GetAliasDriverName("PERSIST"), "SQLITE");

  TDatabase Db(nullptr);
  Db.SetDatabaseName("P");
  Db.SetAliasName("PERSIST");
  Db.Open();
  EXPECT_TRUE(vcl::FileExists(FDir.File("persist.db")));
}

TEST_F(SessionTest, PersistentAliasesAreSaved) {
  AddPersistentAlias(TAliasDef{"SAVED", "SQLITE", {{"PATH", "/tmp/x.db"}}});
  SaveConfig();
  ReloadConfig();
  TAliasDef A;
  ASSERT_TRUE(FindPersistentAlias("saved", A));
  EXPECT_EQ(A.Driver, "SQLITE");
  ASSERT_EQ(A.Params.size(), 1u);
  EXPECT_EQ(A.Params[0].second, "/tmp/x.db");
  DeletePersistentAlias("SAVED");
  SaveConfig();
}

TEST_F(SessionTest, DriverTableAndProcedureNames) {
  Exec("CREATE TABLE customer(id INTEGER PRIMARY KEY); CREATE TABLE orders(id INTEGER);"
       "CREATE VIEW big_orders AS SELECT * FROM orders");
  TSession* S = Session();
  vcl::TStringList Names;
  S->GetDriverNames(Names);
  EXPECT_GE(Names.IndexOf("SQLITE"), 0);

  S->GetTableNames("TESTDB", "", false, false, Names);
  EXPECT_EQ(Names.CommaText(), "big_orders,customer,orders");
  S->GetTableNames("TESTDB", "*ord*", false, false, Names);
  EXPECT_EQ(Names.CommaText(), "big_orders,orders");
  S->GetTableNames("TESTDB", "c?stomer", false, false, Names);
  EXPECT_EQ(Names.CommaText(), "customer");
  S->GetTableNames("TESTDB", "", false, true, Names);
  EXPECT_GE(Names.IndexOf("sqlite_schema"), 0);

  Names.Add("stale");
  S->GetStoredProcNames("TESTDB", Names);
  EXPECT_EQ(Names.Count(), 0);
  // The temporary database made for the lists is gone again.
  EXPECT_EQ(S->FindDatabase("TESTDB"), nullptr);
}

TEST_F(SessionTest, OpenDatabaseCountsReferences) {
  TSession* S = Session();
  TDatabase* D = S->OpenDatabase("TESTDB");
  EXPECT_TRUE(D->Connected());
  EXPECT_TRUE(D->Temporary());
  EXPECT_EQ(S->OpenDatabase("testdb"), D);
  EXPECT_EQ(D->RefCount(), 2);
  S->CloseDatabase(D);
  EXPECT_EQ(S->FindDatabase("TESTDB"), D);
  S->CloseDatabase(D);
  EXPECT_EQ(S->FindDatabase("TESTDB"), nullptr);
}

}  // namespace
}  // namespace engine::test

namespace engine::test {
namespace {

TEST_F(SessionTest, ClosingASessionClosesDataSetsAndFreesTemporaryDatabases) {
  Exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1)");
  auto S = std::make_unique<TSession>(nullptr);
  S->SetSessionName("Closing");
  TQuery Q(nullptr);
  Q.SetSessionName("Closing");
  Q.SetDatabaseName("TESTDB");
  Q.SQL()->SetText("SELECT x FROM t");
  Q.Open();
  TDatabase* Temp = S->FindDatabase("TESTDB");
  ASSERT_NE(Temp, nullptr);
  EXPECT_TRUE(Temp->Temporary());
  // Closing the temporary database itself detaches the query first.
  Temp->Close();
  EXPECT_FALSE(Q.Active());
  Q.Open();
  S->Close();
  EXPECT_FALSE(Q.Active());
  EXPECT_EQ(S->FindDatabase("TESTDB"), nullptr);
  Q.Open();
  S.reset();  // the session goes while the query is open
  EXPECT_FALSE(Q.Active());
  EXPECT_EQ(Q.Database(), nullptr);
}

}  // namespace
}  // namespace engine::test
