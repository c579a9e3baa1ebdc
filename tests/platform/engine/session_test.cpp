/*
 * Checks the session layer: naming TSession objects and looking them up in Sessions(), the
 * per-thread current session, alias configuration, table name lists, and reference-counted
 * databases opened through a session. Two tests use threads. One shows that a connect held open by
 * a silent loopback server in one session does not block another session's open. The other races
 * OpenDatabase and CloseDatabase on one name. A final test shows that closing or freeing a session
 * closes its datasets and frees its temporary databases.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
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
  // An empty name finds the default session, and lookup ignores case.
  EXPECT_EQ(Sessions().FindSession(""), Default);
  EXPECT_EQ(Sessions().FindSession("dEfAuLt"), Default);

  TSession Named(nullptr);
  Named.SetSessionName("Reports");
  // Naming a session registers it, and it is found under any case.
  EXPECT_EQ(Sessions().FindSession("REPORTS"), &Named);
  EXPECT_EQ(Sessions().FindSession("nobody"), nullptr);

  TSession Other(nullptr);
  // Names must be unique ignoring case. The rename is refused, and Other keeps its empty name and
  // so cannot be activated.
  EXPECT_EQ(ErrorMessage([&] { Other.SetSessionName("reports"); }),
            "Duplicate session name 'reports'");
  EXPECT_EQ(Other.SessionName(), "");
  EXPECT_EQ(ErrorMessage([&] { Other.SetActive(true); }), consts::SSessionNameMissing);
}

TEST_F(SessionTest, AutoSessionNamesAreUnique) {
  TSession A(nullptr), B(nullptr);
  // Each auto-named session gets a distinct, non-empty name and can be found by it.
  A.SetAutoSessionName(true);
  B.SetAutoSessionName(true);
  EXPECT_FALSE(A.SessionName().empty());
  EXPECT_NE(A.SessionName(), B.SessionName());
  EXPECT_EQ(Sessions().FindSession(B.SessionName()), &B);
  A.SetActive(true);
  EXPECT_TRUE(A.Active());
  // An active session's name cannot change.
  EXPECT_EQ(ErrorMessage([&] { A.SetSessionName("Renamed"); }), consts::SSessionActive);
  // A tag with the top bit set must survive the signed 32-bit round trip unchanged.
  A.SetTag(static_cast<int32_t>(0x80000001u));
  EXPECT_EQ(static_cast<uint32_t>(A.Tag()), 0x80000001u);
}

TEST_F(SessionTest, FreedSessionLeavesTheList) {
  const int Before = Sessions().Count();
  auto* S = new TSession(nullptr);
  // After naming, the list holds one more session. Deleting it removes the entry, so FindSession
  // no longer returns it.
  S->SetSessionName("Transient");
  EXPECT_EQ(Sessions().Count(), Before + 1);
  delete S;
  EXPECT_EQ(Sessions().Count(), Before);
  EXPECT_EQ(Sessions().FindSession("Transient"), nullptr);
}

TEST_F(SessionTest, CurrentSessionIsPerThreadAndRestorable) {
  TSession Mine(nullptr);
  Mine.SetSessionName("MineSession");
  // Setting null falls back to the default, so GetCurrentSession returns Session().
  SetCurrentSession(nullptr);
  EXPECT_EQ(GetCurrentSession(), Session());
  TSession* Saved = GetCurrentSession();
  SetCurrentSession(&Mine);
  EXPECT_EQ(GetCurrentSession(), &Mine);
  TSession* SeenByOther = nullptr;
  // The current session is per thread: a new thread sees the default, not Mine.
  std::thread T([&] { SeenByOther = GetCurrentSession(); });
  T.join();
  EXPECT_EQ(SeenByOther, Session());
  // The saved value is restored so later code on this thread sees the default session.
  SetCurrentSession(Saved);
  EXPECT_EQ(GetCurrentSession(), Session());
}

TEST_F(SessionTest, AliasNamesByConfigurationMode) {
  {
    // The inner block closes the stream, which flushes engine.ini before ReloadConfig reads it.
    std::ofstream Ini(FDir.File("engine.ini"));
    Ini << "[PERSIST]\nDRIVER=SQLITE\nPATH=persist.db\nCREATE=TRUE\n";
  }
  ReloadConfig();
  TSession* S = Session();
  vcl::TStringList SessionParams;
  SessionParams.Add("PATH=" + DbFile());
  // SESSIONONLY exists only in this session, not in the configuration file.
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
  // Opening through the alias is expected to create persist.db in the engine's home directory.
  Db.Open();
  EXPECT_TRUE(vcl::FileExists(FDir.File("persist.db")));
}

TEST_F(SessionTest, PersistentAliasesAreSaved) {
  // Saving and reloading means the alias must come back from the written configuration, and the
  // lookup below ignores case.
  AddPersistentAlias(TAliasDef{"SAVED", "SQLITE", {{"PATH", "/tmp/x.db"}}});
  SaveConfig();
  ReloadConfig();
  TAliasDef A;
  ASSERT_TRUE(FindPersistentAlias("saved", A));
  EXPECT_EQ(A.Driver, "SQLITE");
  ASSERT_EQ(A.Params.size(), 1u);
  EXPECT_EQ(A.Params[0].second, "/tmp/x.db");
  // The alias is removed and saved again so the configuration is left as it was.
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

  // With no pattern, all tables and views are listed, sorted by name.
  S->GetTableNames("TESTDB", "", false, false, Names);
  EXPECT_EQ(Names.CommaText(), "big_orders,customer,orders");
  // Patterns use the * and ? wildcards.
  S->GetTableNames("TESTDB", "*ord*", false, false, Names);
  EXPECT_EQ(Names.CommaText(), "big_orders,orders");
  S->GetTableNames("TESTDB", "c?stomer", false, false, Names);
  EXPECT_EQ(Names.CommaText(), "customer");
  // Setting the last flag to true adds system tables such as sqlite_schema.
  S->GetTableNames("TESTDB", "", false, true, Names);
  EXPECT_GE(Names.IndexOf("sqlite_schema"), 0);

  // The list is cleared before it is filled. SQLite has no stored procedures, so the stale entry
  // goes and the list stays empty.
  Names.Add("stale");
  S->GetStoredProcNames("TESTDB", Names);
  EXPECT_EQ(Names.Count(), 0);
  // The temporary database made for the lists is gone again.
  EXPECT_EQ(S->FindDatabase("TESTDB"), nullptr);
}

TEST_F(SessionTest, OpenDatabaseCountsReferences) {
  TSession* S = Session();
  // OpenDatabase on this name returns a connected, temporary database.
  TDatabase* D = S->OpenDatabase("TESTDB");
  EXPECT_TRUE(D->Connected());
  EXPECT_TRUE(D->Temporary());
  // A second open, under any case, returns the same object and raises its count to 2.
  EXPECT_EQ(S->OpenDatabase("testdb"), D);
  EXPECT_EQ(D->RefCount(), 2);
  S->CloseDatabase(D);
  EXPECT_EQ(S->FindDatabase("TESTDB"), D);
  // Only the last close frees the database.
  S->CloseDatabase(D);
  EXPECT_EQ(S->FindDatabase("TESTDB"), nullptr);
}

// A loopback TCP server that accepts one connection and never answers: a
// database server that is slow to let a client in.
class TSilentServer {
 public:
  TSilentServer() {
    // The zeroed address leaves port 0, so the system picks a free port, which getsockname reads
    // back below.
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof(A);
    // Any failing step throws, so a test never runs against a half-built server.
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&A), Len) != 0 ||
        ::listen(FListen, 1) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    FPort = ntohs(A.sin_port);
  }
  ~TSilentServer() {
    // Any accepted client is closed before the listener.
    Hangup();
    ::close(FListen);
  }
  int Port() const { return FPort; }
  // Waits for the client to connect.
  void Accept() { FClient = ::accept(FListen, nullptr, nullptr); }
  // Closes the client's connection: its connect fails.
  void Hangup() {
    // The guard lets Hangup run twice, once in the test and once in the destructor, while closing
    // the socket only once.
    if (FClient >= 0) ::close(FClient);
    FClient = -1;
  }

 private:
  int FListen = -1;
  int FClient = -1;
  int FPort = 0;
};

TEST_F(SessionTest, SlowConnectOfOneSessionDoesNotStallAnother) {
  TSilentServer Server;
  TSession Slow(nullptr), Other(nullptr);
  Slow.SetSessionName("SlowSession");
  Other.SetSessionName("OtherSession");
  TDatabase Far(nullptr);
  Far.SetSessionName("SlowSession");
  Far.SetDatabaseName("Far");
  Far.SetDriverName("POSTGRESQL");
  Far.Params()->Add("SERVER NAME=127.0.0.1");
  Far.Params()->Add("PORT=" + std::to_string(Server.Port()));
  Far.Params()->Add("SSLMODE=disable");
  Far.Params()->Add("USER NAME=nobody");
  // The slow open runs on its own thread. It cannot finish until Hangup, because the server never
  // answers.
  auto Connecting = std::async(std::launch::async, [&] {
    return EngineErrorCode([&] { Slow.OpenDatabase("Far"); });
  });
  Server.Accept();  // the slow session is inside its connect now
  // Meanwhile another session opens the local database. It must finish while the slow connect is
  // still waiting.
  auto Opening = std::async(std::launch::async, [&] {
    TDatabase* D = Other.OpenDatabase("TESTDB");
    const bool Connected = D->Connected();
    Other.CloseDatabase(D);
    return Connected;
  });
  // Generous: the open takes milliseconds unless it waits for the slow connect.
  const bool OpenedMeanwhile = Opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Hanging up after the wait lets the slow connect fail, so both futures can be collected.
  Server.Hangup();
  EXPECT_TRUE(OpenedMeanwhile) << "the open waited for another session's connect";
  EXPECT_TRUE(Opening.get());
  // The failed connect leaves Far closed with no references.
  EXPECT_EQ(Connecting.get(), DBIERR_CONNECTFAILED);
  EXPECT_FALSE(Far.Connected());
  EXPECT_EQ(Far.RefCount(), 0);
}

TEST_F(SessionTest, ThreadsOpeningOneNameShareOneDatabaseAndConnection) {
  TSession S(nullptr);
  S.SetSessionName("RacingSession");
  std::atomic<int> Opened{0}, Closed{0};
  // Events arrive from several threads, so the counters are atomic.
  S.OnDBNotify = [&](TDatabaseEvent E, TDatabase*) { ++(E == dbOpen ? Opened : Closed); };
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<bool> Same{true};
  std::vector<std::thread> Threads;
  std::atomic<int> Ready{0};
  for (int T = 0; T < kThreads; ++T) {
    Threads.emplace_back([&] {
      // Each thread waits until all have started, so their rounds overlap.
      ++Ready;
      while (Ready < kThreads) std::this_thread::yield();
      for (int R = 0; R < kRounds; ++R) {
        TDatabase* D = S.OpenDatabase("TESTDB");
        // In every round the database must be connected and be the one the session finds by name.
        // Any mismatch clears Same.
        if (!D->Connected() || S.FindDatabase("TESTDB") != D) Same = false;
        S.CloseDatabase(D);
      }
    });
  }
  for (auto& T : Threads) T.join();
  EXPECT_TRUE(Same);
  // Once every thread has closed its reference, no database of that name remains.
  EXPECT_EQ(S.FindDatabase("TESTDB"), nullptr);
  // Every database made was opened once and closed once.
  EXPECT_EQ(Opened.load(), Closed.load());
  EXPECT_GE(Opened.load(), 1);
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
  // Opening the query through session Closing created this temporary TESTDB there.
  TDatabase* Temp = S->FindDatabase("TESTDB");
  ASSERT_NE(Temp, nullptr);
  EXPECT_TRUE(Temp->Temporary());
  // Closing the temporary database itself detaches the query first.
  Temp->Close();
  EXPECT_FALSE(Q.Active());
  Q.Open();
  // Closing the session closes the query and frees the temporary database.
  S->Close();
  EXPECT_FALSE(Q.Active());
  EXPECT_EQ(S->FindDatabase("TESTDB"), nullptr);
  Q.Open();
  S.reset();  // the session goes while the query is open
  EXPECT_FALSE(Q.Active());
  // The query no longer refers to the freed database.
  EXPECT_EQ(Q.Database(), nullptr);
}

}  // namespace
}  // namespace engine::test
