/*
 * Drives editing through TTable and live TQuery against a SQLite table part, which has an integer
 * key, a unique NOT NULL name, qty and note. Each test works on the fixture's table T or on tables
 * it creates, and checks what was written through Rows(), a separate query that prints the rows.
 * Covered are posting, cancelling and deleting, the engine error codes for key, required and
 * conflict failures, update modes, identifier quoting, tables without keys, table and index
 * definitions, locking, and cached updates through an update object or the dataset's own
 * statements. Also covered are refresh and memory use across repeated large posts.
 */
#include <malloc.h>

#include "engine_test_util.h"
#include "platform/engine/dbconsts.h"

namespace engine::test {
namespace {

using com::Variant;

class TableTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Exec("PRAGMA journal_mode = WAL;"
         "CREATE TABLE part(id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL UNIQUE, qty INTEGER, "
         "note TEXT);"
         "INSERT INTO part VALUES (1, 'bolt', 10, NULL), (2, 'nut', 20, 'small'), (3, 'gear', 5, NULL);");
    // T is only configured here. Each test opens it when it needs to.
    T = std::make_unique<TTable>(nullptr);
    T->SetDatabaseName("TESTDB");
    T->SetTableName("part");
  }
  void TearDown() override {
    T.reset();
    EngineTest::TearDown();
  }
  // The rows of a table as "id:name:qty" lines, read through a query of its own.
  std::string Rows(const std::string& Table = "part", const std::string& Columns = "id, name, qty") {
    TQuery Q(nullptr);
    Q.SetDatabaseName("TESTDB");
    // ORDER BY 1 sorts by the first listed column. The table name is wrapped in quotes without
    // doubling inner quotes, so callers pass names already escaped, as in od""d.
    Q.SQL()->SetText("SELECT " + Columns + " FROM \"" + Table + "\" ORDER BY 1");
    Q.Open();
    std::string Out;
    for (; !Q.Eof(); Q.Next()) {
      // Fields are joined with ':' and each row ends with ';'. A NULL reads as empty text, as in
      // 20:spring:;.
      for (int I = 0; I < Q.FieldCount(); ++I) Out += (I ? ":" : "") + Q.Fields(I)->AsString();
      Out += ";";
    }
    return Out;
  }
  std::unique_ptr<TTable> T;
};

TEST_F(TableTest, EditingPathsWriteThrough) {
  T->Open();
  EXPECT_TRUE(T->CanModify());
  EXPECT_EQ(T->FieldByName("id")->AsInteger(), 1);  // ordered by the primary key
  T->Edit();
  EXPECT_EQ(T->State(), dsEdit);
  T->FieldByName("qty")->SetAsInteger(11);
  // While editing, OldValue keeps the stored 10 and NewValue the pending 11. An untouched field's
  // NewValue is empty, not its old value.
  EXPECT_EQ(T->FieldByName("qty")->OldValue(), Variant(10));
  EXPECT_EQ(T->FieldByName("qty")->NewValue(), Variant(11));
  EXPECT_TRUE(T->FieldByName("name")->NewValue().IsEmpty());
  T->Post();
  EXPECT_EQ(T->State(), dsBrowse);

  T->Append();
  T->FieldByName("name")->SetAsString("washer");
  T->FieldByName("qty")->SetValue(Variant(7));
  T->Post();
  EXPECT_EQ(T->FieldByName("id")->AsInteger(), 4);  // the key the engine assigned

  T->Insert();
  T->FieldByName("id")->SetAsInteger(10);
  T->FieldByName("name")->SetAsString("cancelled");
  // Cancelling the insert writes nothing, so no id 10 appears in Rows.
  T->Cancel();

  T->First();
  T->Next();
  // Deleting record 2, nut, leaves the cursor on the next record, id 3.
  T->Delete();
  EXPECT_EQ(T->FieldByName("id")->AsInteger(), 3);
  T->Edit();
  T->FieldByName("note")->SetAsString("cancel me");
  T->Cancel();
  // Cancel puts back the stored NULL.
  EXPECT_TRUE(T->FieldByName("note")->IsNull());
  T->AppendRecord({Variant(20), Variant("spring"), Variant::Null()});
  // Trace: bolt was edited to 11, nut was deleted, washer was appended as 4, and spring got its
  // own id 20 with a NULL qty shown as empty.
  EXPECT_EQ(Rows(), "1:bolt:11;3:gear:5;4:washer:7;20:spring:;");
  EXPECT_EQ(T->RecordCount(), 4);
}

TEST_F(TableTest, EngineErrorsOfEditing) {
  T->Open();
  T->Append();
  T->FieldByName("name")->SetAsString("bolt");
  // The name bolt already exists, which breaks the unique constraint.
  EXPECT_EQ(EngineErrorCode([&] { T->Post(); }), DBIERR_KEYVIOL);
  EXPECT_EQ(T->State(), dsInsert);  // the edit stays for the caller to fix or cancel
  T->Cancel();

  T->Append();
  // The dataset itself catches the missing required value before any statement runs. Once Required
  // is off, the post reaches the database, and its NOT NULL fails with DBIERR_REQDERR.
  EXPECT_EQ(ErrorMessage([&] { T->Post(); }), "Field 'name' must have a value");
  T->FieldByName("name")->SetRequired(false);
  EXPECT_EQ(EngineErrorCode([&] { T->Post(); }), DBIERR_REQDERR);
  T->Cancel();

  // Another connection changes the record meanwhile.
  T->First();
  T->Edit();
  T->FieldByName("qty")->SetAsInteger(99);
  Exec("UPDATE part SET qty = 12 WHERE id = 1");
  EXPECT_EQ(EngineErrorCode([&] { T->Post(); }), DBIERR_OPTRECLOCKFAILED);
  T->Cancel();
  // Keyed on the key alone, the same change goes through.
  T->SetUpdateMode(upWhereKeyOnly);
  T->Edit();
  T->FieldByName("qty")->SetAsInteger(99);
  T->Post();
  // A record another connection deleted cannot be deleted again.
  T->Next();
  Exec("DELETE FROM part WHERE id = 2");
  EXPECT_EQ(EngineErrorCode([&] { T->Delete(); }), DBIERR_OPTRECLOCKFAILED);
  // qty 99 was written by key, and id 2 is gone, removed by the other connection.
  EXPECT_EQ(Rows(), "1:bolt:99;3:gear:5;");
  // Outside edit or insert state, setting a field fails.
  EXPECT_EQ(ErrorMessage([&] { T->FieldByName("qty")->SetAsInteger(1); }), consts::SNotEditing);
}

TEST_F(TableTest, UpdateModesChooseTheCondition) {
  // WhereChanged: a change to another column by someone else does not conflict.
  T->SetUpdateMode(upWhereChanged);
  T->Open();
  T->Edit();
  T->FieldByName("qty")->SetAsInteger(50);
  Exec("UPDATE part SET note = 'other' WHERE id = 1");
  T->Post();
  T->Edit();
  T->FieldByName("qty")->SetAsInteger(60);
  // This time the other connection changed qty, the same column, so the post conflicts.
  Exec("UPDATE part SET qty = 51 WHERE id = 1");
  EXPECT_EQ(EngineErrorCode([&] { T->Post(); }), DBIERR_OPTRECLOCKFAILED);
}

TEST_F(TableTest, LiveQueryEditsItsTable) {
  TQuery Q(nullptr);
  Q.SetDatabaseName("TESTDB");
  Q.SetRequestLive(true);
  // The column alias label still writes back to name, and the parameter filters to rows with qty
  // of at least 6.
  Q.SQL()->SetText("SELECT id, name AS label, qty FROM part WHERE qty >= :min ORDER BY id");
  Q.ParamByName("min")->SetAsInteger(6);
  Q.Open();
  ASSERT_TRUE(Q.CanModify());
  Q.Edit();
  Q.FieldByName("label")->SetAsString("big bolt");
  Q.Post();
  Q.Next();
  // Only bolt and nut pass the filter, so Next reaches nut, which is deleted.
  Q.Delete();
  Q.Append();
  Q.FieldByName("label")->SetAsString("pin");
  Q.Post();
  // pin gets the next key, 4, and no qty. gear was never in the result and is untouched.
  EXPECT_EQ(Rows(), "1:big bolt:10;3:gear:5;4:pin:;");
}

TEST_F(TableTest, IdentifiersAreQuotedAndValuesBound) {
  // The table and column names contain quotes. The values stored below look like SQL, so if they
  // ran, part would change.
  Exec("CREATE TABLE \"od\"\"d\" (\"ke\"\"y\" INTEGER PRIMARY KEY, \"va'l\" VARCHAR(40))");
  TTable Odd(nullptr);
  Odd.SetDatabaseName("TESTDB");
  Odd.SetTableName("od\"d");
  Odd.Open();
  Odd.Append();
  Odd.FieldByName("va'l")->SetAsString("x'); DROP TABLE part; --");
  Odd.Post();
  Odd.Edit();
  Odd.FieldByName("va'l")->SetAsString("\"quoted\" 'text'");
  Odd.Post();
  EXPECT_EQ(Rows("od\"\"d", "\"ke\"\"y\", \"va'l\""), "1:\"quoted\" 'text';");
  // part is unchanged, so the value was stored as text and never run.
  EXPECT_EQ(Rows(), "1:bolt:10;2:nut:20;3:gear:5;");
  Odd.Delete();
  EXPECT_EQ(Rows("od\"\"d", "*"), "");
}

TEST_F(TableTest, TableWithoutKeyIsEditedByRowId) {
  // The two rows are identical and have no key, so only a row id can tell them apart.
  Exec("CREATE TABLE loose(a VARCHAR(5), b INTEGER); INSERT INTO loose VALUES ('x', 1), ('x', 1)");
  TTable L(nullptr);
  L.SetDatabaseName("TESTDB");
  L.SetTableName("loose");
  L.Open();
  EXPECT_EQ(L.FieldCount(), 2);  // the row id is carried, not shown
  L.Next();
  L.Edit();
  L.FieldByName("b")->SetAsInteger(2);
  L.Post();  // only the second of two equal records changes
  EXPECT_EQ(Rows("loose", "a, b"), "x:1;x:2;");
  L.Append();
  L.FieldByName("a")->SetAsString("y");
  L.Post();
  // The appended row y is deleted again, which leaves the first two rows as before.
  L.Delete();
  EXPECT_EQ(Rows("loose", "a, b"), "x:1;x:2;");
}

TEST_F(TableTest, CreateRenameEmptyDeleteAndIndexes) {
  TTable N(nullptr);
  N.SetDatabaseName("TESTDB");
  N.SetTableName("made");
  N.FieldDefs()->Add("code", ftString, 8, true);
  N.FieldDefs()->Add("amount", ftFloat);
  N.FieldDefs()->Add("day", ftDate);
  N.IndexDefs()->Add("PRIMARY", "code", ixPrimary | ixUnique);
  N.IndexDefs()->Add("by_amount", "amount", ixDescending);
  // The options given here must come back from Update, but the primary key is reported under
  // SQLite's automatic index name.
  N.IndexDefs()->Add("by_day", "day;code", ixUnique | ixCaseInsensitive);
  N.CreateTable();
  N.CreateTable();  // replaces the table of that name

  // Clearing the definitions and calling Update reads them back from the database.
  N.IndexDefs()->Clear();
  N.IndexDefs()->Update();
  ASSERT_EQ(N.IndexDefs()->Count(), 3);
  struct TCase {
    const char* Name;
    const char* Fields;
    TIndexOptions Options;
  } Cases[] = {{"sqlite_autoindex_made_1", "code", ixPrimary | ixUnique},
               {"by_amount", "amount", ixDescending},
               {"by_day", "day;code", ixUnique | ixCaseInsensitive}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TIndexDef* D = N.IndexDefs()->Find(C.Name);
    EXPECT_EQ(D->Fields, C.Fields);
    EXPECT_EQ(D->Options, C.Options);
  }
  N.FieldDefs()->Clear();
  N.FieldDefs()->Update();
  ASSERT_EQ(N.FieldDefs()->Count(), 3);
  EXPECT_EQ(N.FieldDefs()->Items(0)->DataType, ftString);
  EXPECT_EQ(N.FieldDefs()->Items(0)->Size, 8);
  EXPECT_TRUE(N.FieldDefs()->Items(0)->Required);
  EXPECT_EQ(N.FieldDefs()->Items(2)->DataType, ftDate);

  N.Open();
  N.AppendRecord({Variant("b"), Variant(1.5), Variant::FromDate(45351.0)});
  N.AppendRecord({Variant("a"), Variant(2.5), Variant::Null()});
  N.Close();
  // by_amount orders by amount descending, so a, with 2.5, comes first.
  N.SetIndexName("by_amount");
  N.Open();
  EXPECT_EQ(N.FieldByName("code")->AsString(), "a");
  // Switching to ordering by code while open leaves the cursor on a.
  N.SetIndexFieldNames("code");
  EXPECT_EQ(N.FieldByName("code")->AsString(), "a");
  N.Last();
  // In code order b is last, and its date reads 2024-02-29.
  EXPECT_EQ(N.FieldByName("day")->AsString(), "2024-02-29");
  N.EmptyTable();
  EXPECT_TRUE(N.IsEmpty());
  N.Close();

  N.AddIndex("by_code_nocase", "code", ixCaseInsensitive);
  vcl::TStringList Names;
  N.GetIndexNames(Names);
  EXPECT_GE(Names.IndexOf("by_code_nocase"), 0);
  N.DeleteIndex("by_code_nocase");
  N.GetIndexNames(Names);
  EXPECT_LT(Names.IndexOf("by_code_nocase"), 0);
  // This driver refuses index files.
  EXPECT_EQ(EngineErrorCode([&] { N.OpenIndexFile("x.mdx"); }), DBIERR_NOTSUPPORTED);

  N.RenameTable("renamed");
  EXPECT_EQ(N.TableName(), "renamed");
  N.Open();
  N.Close();
  N.DeleteTable();
  // After DeleteTable, the renamed table no longer exists.
  EXPECT_EQ(EngineErrorCode([&] { N.Open(); }), DBIERR_NOSUCHTABLE);

  N.SetTableType(ttParadox);
  EXPECT_EQ(EngineErrorCode([&] { N.CreateTable(); }), DBIERR_NOTSUPPORTED);
}

TEST_F(TableTest, FailedCreateTableKeepsTheOldTableAndItsRows) {
  struct TCase {
    const char* What;
    const char* Key;
    const char* IndexExpression;
    bool CallerTransaction;
  } Cases[] = {
      {"key on no column", "missing", "lower(name)", false},
      {"index the database refuses", "id", "no_such_function(name)", false},
      {"key on no column, in the caller's transaction", "missing", "lower(name)", true},
      {"index the database refuses, in the caller's transaction", "id", "no_such_function(name)", true},
  };
  auto Define = [](TTable& N, const char* Key, const char* IndexExpression) {
    N.SetDatabaseName("TESTDB");
    N.SetTableName("part");
    N.FieldDefs()->Add("id", ftInteger, 0, true);
    N.FieldDefs()->Add("name", ftString, 20);
    N.FieldDefs()->Add("qty", ftInteger);
    N.IndexDefs()->Add("PRIMARY", Key, ixPrimary | ixUnique);
    // An expression index has no field list, and its Expression holds the SQL.
    N.IndexDefs()->Add("by_name", "", ixExpression)->Expression = IndexExpression;
  };
  const std::string Before = Rows();
  TDatabase* Db = Session()->OpenDatabase("TESTDB");
  // Release closes the reference on every way out, including a failed ASSERT.
  std::unique_ptr<TDatabase, std::function<void(TDatabase*)>> Release(
      Db, [](TDatabase* D) { Session()->CloseDatabase(D); });
  Db->SetTransIsolation(tiDirtyRead);
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TTable N(nullptr);
    Define(N, C.Key, C.IndexExpression);
    if (C.CallerTransaction) Db->StartTransaction();
    // Only the failure is checked, because the error code differs between cases.
    EXPECT_NE(EngineErrorCode([&] { N.CreateTable(); }), 0);
    // The caller may commit after the failure: nothing was dropped.
    if (C.CallerTransaction) Db->Commit();
    // Afterwards no transaction is open, and part still has its original rows.
    EXPECT_FALSE(Db->InTransaction());
    EXPECT_EQ(Rows(), Before);
  }
  // A good definition inside the caller's transaction leaves no scratch table.
  TTable N(nullptr);
  Define(N, "id", "lower(name)");
  Db->StartTransaction();
  N.CreateTable();
  Db->Commit();
  // The successful create replaces part, which is left with no rows.
  EXPECT_EQ(Rows(), "");
  vcl::TStringList Names;
  Session()->GetTableNames("TESTDB", "*", false, false, Names);
  // The database lists only part, so nothing else was left behind.
  EXPECT_EQ(Names.Text(), "part\n");
}

// Bytes the process has taken from the allocator.
int64_t AllocatedBytes() {
  const struct mallinfo2 M = mallinfo2();
  // In glibc, uordblks counts heap bytes in use and hblkhd counts bytes in mmapped blocks, so
  // their sum is what is allocated.
  return static_cast<int64_t>(M.uordblks + M.hblkhd);
}

TEST_F(TableTest, PostingALargeRecordAgainKeepsNoOldCopies) {
  constexpr int64_t kMB = 1 << 20;
  constexpr int kPosts = 40;
  for (bool Cached : {false, true}) {
    SCOPED_TRACE(Cached);
    T->SetCachedUpdates(Cached);
    T->Open();
    const std::string Original = T->FieldByName("note")->AsString();
    // Each post writes a 1 MB note filled with one letter, 'a' + I % 26.
    auto PostNote = [&](int I) {
      T->Edit();
      T->FieldByName("note")->SetAsString(std::string(kMB, static_cast<char>('a' + I % 26)));
      T->Post();
    };
    PostNote(0);
    // Measuring starts after one large post, so the baseline already holds one 1 MB record.
    const int64_t Before = AllocatedBytes();
    for (int I = 1; I <= kPosts; ++I) PostNote(I);
    // Each post of a 1 MB record adds 1 MB when old copies stay: 40 MB here.
    EXPECT_LT(AllocatedBytes() - Before, 16 * kMB);
    // The last post, I = 40, used 'a' + 40 % 26, which is 'o'.
    EXPECT_EQ(T->FieldByName("note")->AsString(), std::string(kMB, static_cast<char>('a' + kPosts % 26)));
    // The records around it and the copies kept for cached updates are intact.
    T->Next();
    EXPECT_EQ(T->FieldByName("name")->AsString(), "nut");
    T->Prior();
    // With cached updates, CancelUpdates restores the note that was read before any post, and the
    // cursor stays on bolt.
    if (Cached) {
      T->CancelUpdates();
      EXPECT_EQ(T->FieldByName("note")->AsString(), Original);
      EXPECT_EQ(T->FieldByName("name")->AsString(), "bolt");
    }
    T->Close();
  }
}

TEST_F(TableTest, AutoIncrementKeyIsAssignedByTheEngine) {
  TTable N(nullptr);
  N.SetDatabaseName("TESTDB");
  N.SetTableName("counted");
  // The key is left empty on each append, and the engine numbers the rows 1 and 2.
  N.FieldDefs()->Add("id", ftAutoInc);
  N.FieldDefs()->Add("what", ftString, 10);
  N.CreateTable();
  N.Open();
  EXPECT_EQ(N.FieldByName("id")->DataType(), ftAutoInc);
  N.AppendRecord({Variant(), Variant("one")});
  N.AppendRecord({Variant(), Variant("two")});
  EXPECT_EQ(N.FieldByName("id")->AsInteger(), 2);
}

TEST_F(TableTest, LockedTableSeenFromAnotherConnection) {
  T->Open();
  T->LockTable(ltWriteLock);
  TDatabase Other(nullptr);
  Other.SetDatabaseName("Other");
  Other.SetDriverName("SQLITE");
  Other.Params()->Add("PATH=" + DbFile());
  // The short busy timeout makes the refused write fail quickly with DBIERR_LOCKED instead of
  // waiting long.
  Other.Params()->Add("BUSY TIMEOUT=50");
  Other.Open();
  EXPECT_EQ(EngineErrorCode([&] { Other.Execute("UPDATE part SET qty = 0"); }), DBIERR_LOCKED);
  TQuery Reader(nullptr);
  Reader.SetDatabaseName("Other");
  Reader.SQL()->SetText("SELECT count(*) FROM part");
  Reader.Open();  // reading is allowed
  EXPECT_EQ(Reader.Fields(0)->AsInteger(), 3);
  Reader.Close();
  T->UnlockTable(ltWriteLock);
  // After unlocking, the same update changes all 3 rows.
  EXPECT_EQ(Other.Execute("UPDATE part SET qty = 0"), 3);

  // A read lock that is taken and released leaves the other connection free to write.
  T->LockTable(ltReadLock);
  T->UnlockTable(ltReadLock);
  EXPECT_EQ(Other.Execute("UPDATE part SET qty = 1"), 3);
}

// This update object logs each applied change as kind:old name>current name. While Fail is set, it
// raises DBIERR_LOCKED on deletes.
class TRecordingUpdate : public TDataSetUpdateObject {
 public:
  using TDataSetUpdateObject::TDataSetUpdateObject;
  std::vector<std::string> Log;
  void Apply(TUpdateKind Kind) override {
    TField* Name = DataSet()->FieldByName("name");
    // Kind prints as its integer value. The checks expect 0 for the modify and 2 for the delete.
    Log.push_back(std::to_string(Kind) + ":" + com::VarToStr(Name->OldValue()) + ">" +
                  Name->AsString());
    if (Fail && Kind == ukDelete) DbiError(DBIERR_LOCKED, "refused");
  }
  bool Fail = false;
};

TEST_F(TableTest, CachedUpdatesThroughAnUpdateObject) {
  TRecordingUpdate Update(nullptr);
  Update.SetDataSet(T.get());
  // SetDataSet also makes this object the dataset's UpdateObject.
  EXPECT_EQ(T->UpdateObject(), &Update);
  T->SetCachedUpdates(true);
  T->Open();
  T->Edit();
  T->FieldByName("name")->SetAsString("BOLT");
  T->Post();
  EXPECT_EQ(T->UpdateStatus(), usModified);
  T->Edit();
  T->FieldByName("qty")->SetAsInteger(1);
  // Both posts to bolt become one cached modify, so the log later holds 3 entries: modify, insert
  // and delete.
  T->Post();
  T->Append();
  T->FieldByName("name")->SetAsString("pin");
  T->Post();
  EXPECT_EQ(T->UpdateStatus(), usInserted);
  T->First();
  T->Next();
  T->Delete();
  EXPECT_TRUE(T->UpdatesPending());
  EXPECT_EQ(Rows(), "1:bolt:10;2:nut:20;3:gear:5;");  // nothing written yet
  Update.Fail = true;
  // The failing delete stops ApplyUpdates, and all changes stay pending.
  EXPECT_EQ(EngineErrorCode([&] { T->ApplyUpdates(); }), DBIERR_LOCKED);
  EXPECT_TRUE(T->UpdatesPending());
  Update.Fail = false;
  Update.Log.clear();
  T->ApplyUpdates();
  // Every change is applied again (the caller rolled the failed apply
  // back), and stays cached until the caller's CommitUpdates.
  ASSERT_EQ(Update.Log.size(), 3u);
  EXPECT_EQ(Update.Log.front(), "0:bolt>BOLT");
  // For the delete, the old and current name are both nut.
  EXPECT_EQ(Update.Log.back(), "2:nut>nut");
  EXPECT_TRUE(T->UpdatesPending());
  T->CommitUpdates();
  EXPECT_FALSE(T->UpdatesPending());
  EXPECT_EQ(T->UpdateStatus(), usUnmodified);

  T->SetUpdateObject(nullptr);
  // Clearing the update object also detaches it from the dataset.
  EXPECT_EQ(Update.DataSet(), nullptr);
}

TEST_F(TableTest, CachedUpdatesThroughOwnStatementsAndCancel) {
  T->SetCachedUpdates(true);
  T->Open();
  T->Edit();
  T->FieldByName("qty")->SetAsInteger(100);
  T->Post();
  T->Next();
  T->Delete();
  T->Append();
  T->FieldByName("name")->SetAsString("pin");
  T->Post();
  // CancelUpdates drops all three cached changes, leaving 3 records and qty back at 10.
  T->CancelUpdates();
  EXPECT_EQ(T->RecordCount(), 3);
  T->First();
  EXPECT_EQ(T->FieldByName("qty")->AsInteger(), 10);

  T->Edit();
  T->FieldByName("qty")->SetAsInteger(100);
  T->Post();
  T->Last();
  T->Delete();
  T->Append();
  T->FieldByName("name")->SetAsString("pin");
  T->Post();
  T->ApplyUpdates();  // in order: the change, the delete, the insert (which reuses the free id)
  EXPECT_EQ(T->FieldByName("id")->AsInteger(), 3);
  EXPECT_EQ(Rows(), "1:bolt:100;2:nut:20;3:pin:;");
}

TEST_F(TableTest, CachedUpdatesSurviveARolledBackApplyUntilCommitUpdates) {
  T->SetCachedUpdates(true);
  T->Open();
  TDatabase* Db = T->Database();
  Db->SetTransIsolation(tiDirtyRead);
  T->Edit();
  T->FieldByName("qty")->SetAsInteger(100);  // applies
  T->Post();
  T->Next();
  T->Edit();
  // Renaming nut to bolt clashes with the unique name, but the clash only shows when the change is
  // applied.
  T->FieldByName("name")->SetAsString("bolt");  // a duplicate name: fails
  T->Post();
  // Start, apply, roll back on the error.
  Db->StartTransaction();
  EXPECT_EQ(EngineErrorCode([&] { T->ApplyUpdates(); }), DBIERR_KEYVIOL);
  Db->Rollback();
  // The rollback also undid the qty change that had applied before the failure.
  EXPECT_EQ(Rows(), "1:bolt:10;2:nut:20;3:gear:5;");
  // Mend the failed change, apply again; the caller's commit fails after
  // the apply, so it rolls back and applies once more.
  ASSERT_TRUE(T->Locate("id", Variant(2)));
  T->Edit();
  T->FieldByName("name")->SetAsString("washer");
  T->Post();
  Db->StartTransaction();
  T->ApplyUpdates();
  Db->Rollback();
  // The rolled-back apply left the changes cached, so the next apply writes them again.
  EXPECT_TRUE(T->UpdatesPending());
  Db->StartTransaction();
  T->ApplyUpdates();
  Db->Commit();
  T->CommitUpdates();
  EXPECT_FALSE(T->UpdatesPending());
  EXPECT_EQ(Rows(), "1:bolt:100;2:washer:20;3:gear:5;");
}

TEST_F(TableTest, RefreshAndFetchAll) {
  T->Open();
  T->Next();
  // Another connection changes row 2 and adds id 0, which sorts before every existing row.
  Exec("UPDATE part SET qty = 21 WHERE id = 2; INSERT INTO part VALUES (0, 'axle', 1, NULL)");
  T->Refresh();
  // Refresh keeps the cursor on id 2 and shows its new qty.
  EXPECT_EQ(T->FieldByName("id")->AsInteger(), 2);
  EXPECT_EQ(T->FieldByName("qty")->AsInteger(), 21);
  T->FetchAll();
  EXPECT_EQ(T->FieldByName("id")->AsInteger(), 2);
  EXPECT_EQ(T->RecordCount(), 4);
  T->First();
  // axle, id 0, now comes first in key order.
  EXPECT_EQ(T->FieldByName("name")->AsString(), "axle");
}

}  // namespace
}  // namespace engine::test

namespace engine::test {
namespace {

TEST_F(TableTest, ExclusiveTableHoldsAWriteLockWhileOpen) {
  TDatabase Other(nullptr);
  Other.SetDatabaseName("Other");
  Other.SetDriverName("SQLITE");
  Other.Params()->Add("PATH=" + DbFile());
  Other.Params()->Add("BUSY TIMEOUT=50");
  Other.Open();
  T->SetExclusive(true);
  T->Open();
  // While the exclusive table is open, the other connection cannot write.
  EXPECT_EQ(EngineErrorCode([&] { Other.Execute("DELETE FROM part"); }), DBIERR_LOCKED);
  T->Close();
  // Closing the table releases the lock, and all 3 rows are deleted.
  EXPECT_EQ(Other.Execute("DELETE FROM part"), 3);
}

TEST_F(TableTest, ColumnsWithDefaultsAreNotRequired) {
  Exec("CREATE TABLE dflt(id INTEGER PRIMARY KEY, state VARCHAR(8) NOT NULL DEFAULT 'new', "
       "must VARCHAR(8) NOT NULL)");
  TTable D(nullptr);
  D.SetDatabaseName("TESTDB");
  D.SetTableName("dflt");
  D.Open();
  // A NOT NULL column with a DEFAULT is not required, because the database fills it in. The column
  // without a default stays required.
  EXPECT_FALSE(D.FieldByName("state")->Required());
  EXPECT_TRUE(D.FieldByName("must")->Required());
  // id and state are left empty, so the database gives id 1 and the default state new.
  D.AppendRecord({Variant(), Variant(), Variant("x")});
  EXPECT_EQ(Rows("dflt", "id, state, must"), "1:new:x;");
  D.FieldDefs()->Update();
  EXPECT_FALSE(D.FieldDefs()->Find("state")->Required);
}

TEST_F(TableTest, UnknownIndexOrTable) {
  T->SetIndexName("no_such_index");
  // An unknown index name makes Open fail and leaves the table closed.
  EXPECT_EQ(ErrorMessage([&] { T->Open(); }), "Index 'no_such_index' not found");
  EXPECT_FALSE(T->Active());
  T->SetIndexName("");
  T->SetTableName("");
  EXPECT_EQ(ErrorMessage([&] { T->Open(); }), consts::SNoTableName);
  T->SetTableName("part");
  T->Open();
  EXPECT_TRUE(T->Active());
}

}  // namespace
}  // namespace engine::test
