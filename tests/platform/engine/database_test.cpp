/*
 * Tests TDatabase against the engine: alias and driver settings, settings locked while connected,
 * unique database names per session, connection handles shared by several databases and threads,
 * transaction rules of the local database, session notifications, prepared queries that outlive a
 * reconnect, and how closing orders the release of a handle's lock. The EngineTest fixture
 * supplies DbFile, Exec and the helpers that turn a thrown error into its message or engine code.
 * TProbedDriver registers the SQLITE driver under another name and wraps each connection, so a
 * test can see when a connection is destroyed and whether the handle's lock is free at that
 * moment.
 */
#include <atomic>
#include <thread>

#include "engine_test_util.h"
#include "platform/engine/dbconsts.h"
#include "platform/engine/engine.h"

namespace engine::test {
namespace {

class DatabaseTest : public EngineTest {};

// Setting either the alias or the driver clears the other, so a database names exactly one way to
// connect.
TEST_F(DatabaseTest, AliasAndDriverAreOneSetting) {
  TDatabase Db(nullptr);
  Db.SetAliasName("TESTDB");
  EXPECT_EQ(Db.AliasName(), "TESTDB");
  EXPECT_EQ(Db.DriverName(), "");
  Db.SetDriverName("SQLITE");
  EXPECT_EQ(Db.AliasName(), "");
  EXPECT_EQ(Db.DriverName(), "SQLITE");
  Db.SetAliasName("TESTDB");
  EXPECT_EQ(Db.DriverName(), "");
}

// While connected, every change below throws the same error and leaves the settings as they were;
// after Close the same changes succeed.
TEST_F(DatabaseTest, SettingsRefusedWhileConnected) {
  TDatabase Db(nullptr);
  Db.SetDatabaseName("Conn");
  Db.SetAliasName("TESTDB");
  Db.Params()->Add("USER NAME=someone");
  Db.Params()->Add("PASSWORD=secret");
  Db.SetConnected(true);
  ASSERT_TRUE(Db.Connected());
  EXPECT_EQ(Db.Params()->Values("USER NAME"), "someone");
  struct TCase {
    const char* What;
    std::function<void()> Change;
  } Cases[] = {
      {"alias", [&] { Db.SetAliasName("OTHER"); }},
      {"driver", [&] { Db.SetDriverName("SQLITE"); }},
      {"add param", [&] { Db.Params()->Add("PATH=/elsewhere"); }},
      {"set param", [&] { Db.Params()->SetValue("USER NAME", "x"); }},
      {"clear params", [&] { Db.Params()->Clear(); }},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(ErrorMessage(C.Change), "Cannot perform this operation on an open database");
  }
  EXPECT_EQ(Db.AliasName(), "TESTDB");
  EXPECT_EQ(Db.Params()->Count(), 2);
  Db.Close();
  Db.SetDriverName("SQLITE");
  Db.Params()->SetValue("PATH", DbFile());
  Db.Open();
  EXPECT_TRUE(Db.Connected());
}

TEST_F(DatabaseTest, DuplicateNamesInOneSession) {
  TDatabase A(nullptr), B(nullptr);
  A.SetDatabaseName("Same");
  // Names are compared case-insensitively within one session, so "SAME" clashes with "Same".
  EXPECT_EQ(ErrorMessage([&] { B.SetDatabaseName("SAME"); }), "Duplicate database name 'SAME'");

  // Another session may use the name.
  TSession Other(nullptr);
  Other.SetSessionName("OtherSession");
  B.SetSessionName("OtherSession");
  B.SetDatabaseName("Same");
  // Moving B back to the default session would put two databases named "Same" there, so the move
  // is refused.
  EXPECT_EQ(ErrorMessage([&] { B.SetSessionName(""); }), "Duplicate database name 'Same'");

  // Both shared: allowed; only one shared: refused.
  TDatabase C(nullptr), D(nullptr);
  C.SetSessionName("OtherSession");
  D.SetSessionName("OtherSession");
  C.SetHandleShared(true);
  D.SetHandleShared(true);
  C.SetDatabaseName("Shared");
  D.SetDatabaseName("Shared");
  // A shared name is allowed only while every database using it is shared; turning one off, or
  // adding an unshared one, is refused.
  EXPECT_EQ(ErrorMessage([&] { D.SetHandleShared(false); }), "Duplicate database name 'Shared'");
  TDatabase E(nullptr);
  E.SetSessionName("OtherSession");
  EXPECT_EQ(ErrorMessage([&] { E.SetDatabaseName("Shared"); }), "Duplicate database name 'Shared'");
}

TEST_F(DatabaseTest, SharedHandleIsSharedForReal) {
  TSession S(nullptr);
  S.SetSessionName("ShareSession");
  TDatabase A(nullptr), B(nullptr);
  for (TDatabase* D : {&A, &B}) {
    D->SetSessionName("ShareSession");
    D->SetHandleShared(true);
    D->SetDatabaseName("ShareDb");
    D->SetAliasName("TESTDB");
    D->SetTransIsolation(tiDirtyRead);
  }
  A.Open();
  B.Open();
  ASSERT_NE(A.Handle(), nullptr);
  // Shared databases with one name get the same handle, and so one connection.
  EXPECT_EQ(A.Handle(), B.Handle());
  A.Execute("CREATE TABLE t(x INTEGER)");
  A.StartTransaction();
  // One connection: the transaction is B's too.
  EXPECT_TRUE(B.InTransaction());
  B.Execute("INSERT INTO t VALUES (1)");
  // B's rollback ends the transaction A started, and row 1 goes with it.
  B.Rollback();
  EXPECT_FALSE(A.InTransaction());
  A.Close();
  // Closing A leaves the handle open for B.
  EXPECT_TRUE(B.Connected());
  B.Execute("INSERT INTO t VALUES (2)");
  B.Close();
  A.Open();
  TQuery Q(nullptr);
  Q.SetSessionName("ShareSession");
  Q.SetDatabaseName("ShareDb");
  Q.SQL()->SetText("SELECT count(*) FROM t");
  Q.Open();
  // Only row 2, inserted outside any transaction, remains.
  EXPECT_EQ(Q.Fields(0)->AsInteger(), 1);
}

TEST_F(DatabaseTest, SharedHandleSerialisesCallsFromThreads) {
  Exec("CREATE TABLE counter(n INTEGER)");
  TSession S(nullptr);
  S.SetSessionName("ThreadSession");
  constexpr int kThreads = 4, kInserts = 200;
  std::vector<std::unique_ptr<TDatabase>> Dbs;
  // All four databases share one handle; each thread gets its own TDatabase and its own TParams,
  // so only the handle is common to them.
  for (int I = 0; I < kThreads; ++I) {
    auto D = std::make_unique<TDatabase>(nullptr);
    D->SetSessionName("ThreadSession");
    D->SetHandleShared(true);
    D->SetDatabaseName("Counter");
    D->SetAliasName("TESTDB");
    D->Open();
    Dbs.push_back(std::move(D));
  }
  Dbs[0]->Execute("PRAGMA synchronous = OFF");  // the test is about locking, not the disk
  std::atomic<int> Failures{0};
  std::vector<std::thread> Threads;
  for (int I = 0; I < kThreads; ++I) {
    Threads.emplace_back([&, I] {
      try {
        TParams P;
        P.CreateParam(ftInteger, "n", ptInput)->SetAsInteger(I);
        for (int K = 0; K < kInserts; ++K) Dbs[static_cast<size_t>(I)]->Execute("INSERT INTO counter VALUES (:n)", &P);
      } catch (...) {
        // Any exception is counted, so a thread never ends the test by throwing.
        ++Failures;
      }
    });
  }
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Failures.load(), 0);
  TQuery Q(nullptr);
  Q.SetSessionName("ThreadSession");
  Q.SetDatabaseName("Counter");
  Q.SQL()->SetText("SELECT count(*), count(DISTINCT n) FROM counter");
  Q.Open();
  // 4 × 200 = 800 rows and four distinct values show that no insert was lost or failed.
  EXPECT_EQ(Q.Fields(0)->AsInteger(), kThreads * kInserts);
  EXPECT_EQ(Q.Fields(1)->AsInteger(), kThreads);
}

TEST_F(DatabaseTest, LocalDatabaseStartsTransactionsOnlyAtDirtyRead) {
  TDatabase Db(nullptr);
  Db.SetDatabaseName("Tx");
  Db.SetAliasName("TESTDB");
  Db.Open();
  // The local database is not SQL-based, and it accepts only dirty read; the default, read
  // committed, is refused.
  EXPECT_FALSE(Db.IsSQLBased());
  Db.Execute("CREATE TABLE t(x INTEGER)");
  EXPECT_EQ(Db.TransIsolation(), tiReadCommitted);
  for (TTransIsolation Level : {tiReadCommitted, tiRepeatableRead}) {
    SCOPED_TRACE(static_cast<int>(Level));
    Db.SetTransIsolation(Level);
    EXPECT_EQ(EngineErrorCode([&] { Db.StartTransaction(); }), DBIERR_INVALIDISOLATION);
    EXPECT_FALSE(Db.InTransaction());
  }
  Db.SetTransIsolation(tiDirtyRead);
  Db.StartTransaction();
  EXPECT_TRUE(Db.InTransaction());
  // A second start while one is active, and a commit with none active, each raise their own engine
  // code.
  EXPECT_EQ(EngineErrorCode([&] { Db.StartTransaction(); }), DBIERR_ACTIVETRAN);
  Db.Execute("INSERT INTO t VALUES (1)");
  Db.Rollback();
  EXPECT_FALSE(Db.InTransaction());
  EXPECT_EQ(EngineErrorCode([&] { Db.Commit(); }), DBIERR_NOACTIVETRAN);
  Db.StartTransaction();
  Db.Execute("INSERT INTO t VALUES (2)");
  Db.Commit();
  TQuery Q(nullptr);
  Q.SetDatabaseName("Tx");
  Q.SQL()->SetText("SELECT x FROM t");
  Q.Open();
  // The rolled-back row 1 is gone, and the committed row 2 remains.
  EXPECT_EQ(Q.RecordCount(), 1);
  EXPECT_EQ(Q.Fields(0)->AsInteger(), 2);

  char Quote = 0;
  // A return of 0 means the property was read; the quote character is a double quote.
  EXPECT_EQ(Db.GetProperty(dbQUOTECHAR, &Quote, 1), 0);
  EXPECT_EQ(Quote, '"');
}

TEST_F(DatabaseTest, NotificationsAndAttachedDataSets) {
  TSession S(nullptr);
  S.SetSessionName("NotifySession");
  std::vector<std::pair<TDatabaseEvent, TDatabase*>> Events;
  S.OnDBNotify = [&](TDatabaseEvent E, TDatabase* D) { Events.emplace_back(E, D); };
  TDatabase Db(nullptr);
  Db.SetSessionName("NotifySession");
  Db.SetDatabaseName("Notified");
  Db.SetAliasName("TESTDB");
  // The session finds its databases by name case-insensitively.
  EXPECT_EQ(S.FindDatabase("notified"), &Db);
  EXPECT_EQ(Db.Session(), &S);
  Db.Open();
  Db.Execute("CREATE TABLE IF NOT EXISTS t(x INTEGER)");
  {
    TQuery Q(nullptr);
    Q.SetSessionName("NotifySession");
    Q.SetDatabaseName("Notified");
    Q.SQL()->SetText("SELECT * FROM t");
    Q.Open();
    ASSERT_EQ(Db.DataSetCount(), 1);
    EXPECT_EQ(Db.DataSets(0), &Q);
    EXPECT_EQ(Q.Database(), &Db);
    // Closing the database closes and detaches its datasets before the connection goes.
    Db.Close();  // closes the attached dataset first
    EXPECT_FALSE(Q.Active());
    EXPECT_EQ(Db.DataSetCount(), 0);
  }
  // One open and one close event; the dataset causes none.
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].first, dbOpen);
  EXPECT_EQ(Events[1].first, dbClose);
  EXPECT_EQ(Events[1].second, &Db);
}

// Counts the rows of a table through a query of the named database.
int CountRows(const std::string& DatabaseName, const std::string& Table) {
  // The query finds its database by name in the default session.
  TQuery Q(nullptr);
  Q.SetDatabaseName(DatabaseName);
  Q.SQL()->SetText("SELECT count(*) FROM " + Table);
  Q.Open();
  return Q.Fields(0)->AsInteger();
}

// Closing the database drops each prepared statement with its connection; the next ExecSQL
// prepares again on the new connection, inside that connection's transaction.
TEST_F(DatabaseTest, PreparedQueryRunsOnTheConnectionOfTheReopenedDatabase) {
  TDatabase Db(nullptr);
  Db.SetDatabaseName("Reopened");
  Db.SetAliasName("TESTDB");
  Db.SetTransIsolation(tiDirtyRead);
  Db.Open();
  Db.Execute("CREATE TABLE t(x INTEGER)");
  TQuery Ins(nullptr);
  Ins.SetDatabaseName("Reopened");
  Ins.SQL()->SetText("INSERT INTO t VALUES (1)");
  Ins.Prepare();
  ASSERT_TRUE(Ins.Prepared());

  // The statement goes with its connection ...
  Db.Close();
  EXPECT_FALSE(Ins.Prepared());
  EXPECT_EQ(Db.DataSetCount(), 0);
  // ... and the next run prepares it on the new one, inside its transaction.
  Db.Open();
  Db.StartTransaction();
  Ins.ExecSQL();
  EXPECT_TRUE(Ins.Prepared());
  EXPECT_EQ(CountRows("Reopened", "t"), 1);
  Db.Rollback();
  // The rollback removes the row that the re-prepared statement inserted, so it ran in the new
  // transaction.
  EXPECT_EQ(CountRows("Reopened", "t"), 0);
  Ins.ExecSQL();
  EXPECT_EQ(CountRows("Reopened", "t"), 1);

  // A query opened on a statement of the closed connection reads through the new one.
  TQuery Sel(nullptr);
  Sel.SetDatabaseName("Reopened");
  Sel.SQL()->SetText("SELECT x FROM t");
  Sel.Prepare();
  Db.Close();
  Db.Open();
  Db.Execute("INSERT INTO t VALUES (2)");
  Sel.Open();
  // Two rows: one from the last ExecSQL and one inserted after the reconnect.
  EXPECT_EQ(Sel.RecordCount(), 2);
  Sel.Close();
  EXPECT_TRUE(Sel.Prepared());
}

// A SQLite connection that, when it closes, looks from another thread whether
// the lock of the handle it belongs to is free.
class TProbedConnection final : public IConnection {
 public:
  // Forwards every call to Inner; OnClose runs from the destructor, which is where the connection
  // is closed.
  TProbedConnection(std::unique_ptr<IConnection> Inner, std::function<void()> OnClose)
      : FInner(std::move(Inner)), FOnClose(std::move(OnClose)) {}
  ~TProbedConnection() override { FOnClose(); }
  std::string DriverName() const override { return FInner->DriverName(); }
  bool IsSQLBased() const override { return FInner->IsSQLBased(); }
  std::string ParamMarker(int Index) const override { return FInner->ParamMarker(Index); }
  std::unique_ptr<IStatement> Prepare(std::string_view SQL) override { return FInner->Prepare(SQL); }
  int64_t ExecDirect(std::string_view SQL) override { return FInner->ExecDirect(SQL); }
  void StartTransaction(TTransIsolation Isolation) override { FInner->StartTransaction(Isolation); }
  void Commit() override { FInner->Commit(); }
  void Rollback() override { FInner->Rollback(); }
  bool InTransaction() const override { return FInner->InTransaction(); }
  uint16_t GetProperty(uint32_t Property, void* Buffer, size_t Length) const override {
    return FInner->GetProperty(Property, Buffer, Length);
  }
  std::vector<std::string> GetTableNames(std::string_view Pattern, bool SystemTables) override {
    return FInner->GetTableNames(Pattern, SystemTables);
  }
  std::vector<std::string> GetStoredProcNames() override { return FInner->GetStoredProcNames(); }
  std::vector<TProcParamDesc> DescribeStoredProc(std::string_view Name) override {
    return FInner->DescribeStoredProc(Name);
  }
  std::string StoredProcCall(std::string_view Name, const std::vector<TProcParamDesc>& Params) override {
    return FInner->StoredProcCall(Name, Params);
  }
  std::vector<TColumnDesc> DescribeTable(std::string_view Table) override {
    return FInner->DescribeTable(Table);
  }
  std::vector<TIndexDesc> GetIndexDescs(std::string_view Table) override {
    return FInner->GetIndexDescs(Table);
  }
  std::string ColumnTypeSQL(TFieldType Type, int Size, int Precision) const override {
    return FInner->ColumnTypeSQL(Type, Size, Precision);
  }
  void LockTable(std::string_view Table, TLockType Type) override { FInner->LockTable(Table, Type); }
  void UnlockTable(std::string_view Table, TLockType Type) override { FInner->UnlockTable(Table, Type); }
  std::string RowIdColumn() const override { return FInner->RowIdColumn(); }
  int64_t LastInsertRowId() const override { return FInner->LastInsertRowId(); }

 private:
  std::unique_ptr<IConnection> FInner;
  std::function<void()> FOnClose;
};

// The SQLITE driver under another name, its connections probed when they close.
class TProbedDriver final : public IDriver {
 public:
  std::string Name() const override { return "PROBED_SQLITE"; }
  std::vector<std::string> DefaultParams() const override { return {}; }
  std::unique_ptr<IConnection> Connect(
      const std::vector<std::pair<std::string, std::string>>& Params) override {
    // Each connection comes from the registered SQLITE driver and is wrapped so that its
    // destruction runs the probe.
    return std::make_unique<TProbedConnection>(FindDriver("SQLITE")->Connect(Params), [this] {
      if (!Handle) return;
      // Another thread, since the lock is re-entrant for its holder.
      std::thread([&] {
        // TryEnter succeeds only when no thread holds the lock, and the lock is left at once.
        if (Handle->Lock().TryEnter()) {
          LockFreeAtClose = true;
          Handle->Lock().Leave();
        }
      }).join();
      ++Closed;
    });
  }
  // Null makes the probe do nothing, so connections closed outside the checks are ignored.
  TDBHandle* Handle = nullptr;  // the handle whose lock the next close looks at
  bool LockFreeAtClose = false;
  int Closed = 0;
};

TEST_F(DatabaseTest, LastUserClosesTheConnectionOutsideTheHandlesLockAndFreesTheHandleAfter) {
  // The handle (lock included) is freed only after its lock was left; the
  // connection closes, a talk with the server for a server driver, with the
  // lock free again once calls in progress returned.
  auto Owned = std::make_unique<TProbedDriver>();
  TProbedDriver* Driver = Owned.get();
  // The driver is registered as an owned object; the raw pointer is kept only to read and reset
  // its fields.
  RegisterDriver(std::move(Owned));
  for (bool Shared : {false, true}) {
    SCOPED_TRACE(Shared);
    TDatabase A(nullptr), B(nullptr);
    for (TDatabase* D : {&A, &B}) {
      D->SetHandleShared(Shared);
      D->SetDatabaseName(Shared ? "LastUser" : (D == &A ? "LastUserA" : "LastUserB"));
      D->SetDriverName("PROBED_SQLITE");
      D->Params()->Add("PATH=" + DbFile());
      D->Params()->Add("CREATE=TRUE");
      D->SetTransIsolation(tiDirtyRead);
      D->Open();
    }
    EXPECT_EQ(A.Handle() == B.Handle(), Shared);
    A.Execute("CREATE TABLE IF NOT EXISTS last_user(x INTEGER)");
    A.StartTransaction();
    A.Execute("INSERT INTO last_user VALUES (1)");
    // Reset before each close, so that each check sees only that close.
    Driver->Closed = 0;
    Driver->Handle = A.Handle();
    Driver->LockFreeAtClose = false;
    A.Close();
    // A shared handle stays with its other user, transaction and all.
    EXPECT_EQ(Driver->Closed, Shared ? 0 : 1);
    EXPECT_TRUE(Shared || Driver->LockFreeAtClose);
    EXPECT_EQ(B.InTransaction(), Shared);
    Driver->Handle = B.Handle();
    Driver->LockFreeAtClose = false;
    B.Close();
    EXPECT_EQ(Driver->Closed, Shared ? 1 : 2);
    // The last user's close destroys the connection while the lock is free.
    EXPECT_TRUE(Driver->LockFreeAtClose);
    Driver->Handle = nullptr;
    // The transaction left open went with the connection.
    EXPECT_EQ(CountRows("TESTDB", "last_user"), 0);
  }
}

// Db is allocated with new so it can be deleted before the test adopts the connection.
TEST_F(DatabaseTest, ClearedHandleIsNotUsedAgain) {
  auto* Db = new TDatabase(nullptr);
  Db->SetDatabaseName("Cleared");
  Db->SetAliasName("TESTDB");
  Db->Open();
  IConnection* Connection = &Db->Handle()->Connection();
  // ClearHandle forgets the handle without closing it: the database then counts as disconnected
  // and refuses transaction calls.
  Db->ClearHandle();
  EXPECT_FALSE(Db->Connected());
  EXPECT_EQ(Db->Handle(), nullptr);
  EXPECT_FALSE(Db->InTransaction());
  EXPECT_EQ(EngineErrorCode([&] { Db->StartTransaction(); }), DBIERR_NOTCONNECTED);
  delete Db;
  // The connection was left as it was, neither closed nor freed: its owner
  // now is whoever abandoned it.
  std::unique_ptr<IConnection> Abandoned(Connection);
  // The connection still works after its database is gone; CREATE TABLE affects no rows, hence 0.
  EXPECT_EQ(Abandoned->ExecDirect("CREATE TABLE still_open(x INTEGER)"), 0);
}

TEST_F(DatabaseTest, UnknownAliasOrDriverIsAnEngineError) {
  TDatabase Db(nullptr);
  Db.SetDatabaseName("Nowhere");
  Db.SetAliasName("NO_SUCH_ALIAS");
  EXPECT_EQ(EngineErrorCode([&] { Db.Open(); }), DBIERR_UNKNOWNDB);
  // Setting the driver clears the alias, so the second Open fails on the driver name instead.
  Db.SetDriverName("NO_SUCH_DRIVER");
  EXPECT_EQ(EngineErrorCode([&] { Db.Open(); }), DBIERR_UNKNOWNDRIVER);
  Db.SetDriverName("SQLITE");
  // The SQLITE driver needs a PATH parameter, and none is given.
  EXPECT_EQ(EngineErrorCode([&] { Db.Open(); }), DBIERR_INVALIDPARAM);  // no PATH
}

}  // namespace
}  // namespace engine::test
