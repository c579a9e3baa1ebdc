/*
 * Runs TQuery against a SQLite database set up by EngineTest and checks fields, parameters,
 * execution, navigation, liveness and error messages. The fixture fills table item with one column
 * per declared SQL type and three rows: row 1 has every column set, row 2 leaves every optional
 * column NULL, and row 3 mixes values and NULLs. Each test then sets SQL text on the fixture's
 * query and opens or executes it. Parameters are parsed from that text, so the text must be set
 * before any parameter is looked up. Later tests cover TStoredProc, variant values, Locate/Lookup
 * and the qualified-name helpers.
 */
#include "engine_test_util.h"
#include "platform/engine/dbconsts.h"
#include "platform/engine/internal/sqlite_driver.h"

namespace engine::test {
namespace {

class QueryTest : public EngineTest {
 protected:
  void SetUp() override {
    // The base setup runs first so TESTDB exists before Exec creates item. The accessor and count
    // tests rely on the exact values and NULL pattern of these three rows.
    EngineTest::SetUp();
    Exec("CREATE TABLE item(id INTEGER PRIMARY KEY, name VARCHAR(30) NOT NULL, code CHAR(4), "
         "price DOUBLE, qty SMALLINT, big BIGINT, active BOOLEAN, born DATE, at TIME, "
         "stamp DATETIME, note TEXT, pic BLOB, amount DECIMAL(10,2), cash MONEY);"
         "INSERT INTO item VALUES (1, 'apple', 'AP', 1.5, 10, 5000000000, 1, '2024-02-29', "
         "'12:30:15', '2024-02-29 12:30:15', 'red', x'00ff', 12.34, 2.5);"
         "INSERT INTO item VALUES (2, 'Banana', 'BA', 0.25, 20, NULL, 0, NULL, NULL, NULL, NULL, "
         "NULL, NULL, NULL);"
         "INSERT INTO item VALUES (3, 'cherry', 'CH', 3.0, 30, 7, 1, '1999-12-31', NULL, NULL, "
         "'dark', NULL, NULL, NULL);");
    // The query has no owner, so this unique_ptr holds it and TearDown frees it.
    Q = std::make_unique<TQuery>(nullptr);
    Q->SetDatabaseName("TESTDB");
  }
  void TearDown() override {
    // The query is freed before the base teardown so it releases its database before the fixture's
    // own cleanup runs.
    Q.reset();
    EngineTest::TearDown();
  }
  std::unique_ptr<TQuery> Q;
};

TEST_F(QueryTest, ColumnTypesMapOntoFieldTypes) {
  Q->SQL()->SetText("SELECT * FROM item ORDER BY id");
  Q->Open();
  struct TCase {
    const char* Name;
    TFieldType Type;
    int Size;
  } Cases[] = {{"id", ftInteger, 0},     {"name", ftString, 30},    {"code", ftFixedChar, 4},
               {"price", ftFloat, 0},    {"qty", ftSmallint, 0},    {"big", ftLargeint, 0},
               {"active", ftBoolean, 0}, {"born", ftDate, 0},       {"at", ftTime, 0},
               {"stamp", ftDateTime, 0}, {"note", ftMemo, 0},       {"pic", ftBlob, 0},
               {"amount", ftBCD, 2},     {"cash", ftCurrency, 0}};
  ASSERT_EQ(Q->FieldCount(), static_cast<int>(std::size(Cases)));
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TField* F = Q->FieldByName(C.Name);
    EXPECT_EQ(F->DataType(), C.Type);
    EXPECT_EQ(F->Size(), C.Size);
    // Origin is expected as table.column, for example item.price.
    EXPECT_EQ(F->Origin(), std::string("item.") + C.Name);
  }
  // NOT NULL makes name required. The INTEGER PRIMARY KEY id is not required but still carries
  // pfInKey.
  EXPECT_TRUE(Q->FieldByName("name")->Required());
  EXPECT_FALSE(Q->FieldByName("id")->Required());
  EXPECT_TRUE(Q->FieldByName("id")->ProviderFlags() & pfInKey);
  // A string field's DataSize is one more than its Size: 30 gives 31.
  EXPECT_EQ(Q->FieldByName("name")->DataSize(), 31);
  EXPECT_TRUE(Q->FieldByName("note")->IsBlob());
  EXPECT_FALSE(Q->FieldByName("name")->IsBlob());
  EXPECT_EQ(Q->FieldDefs()->Count(), Q->FieldCount());
  // FieldDefs lookup ignores case, so PRICE finds price.
  EXPECT_EQ(Q->FieldDefs()->Find("PRICE")->DataType, ftFloat);
  // An unknown name throws instead of returning a null field.
  EXPECT_EQ(ErrorMessage([&] { Q->FieldByName("nope"); }), "Field 'nope' not found");
}

TEST_F(QueryTest, DeclaredTypeMappingTable) {
  struct TCase {
    const char* Decl;
    TFieldType Type;
    int Size;
  } Cases[] = {{"INTEGER", ftInteger, 0},      {"int", ftInteger, 0},
               {"BIGINT", ftLargeint, 0},      {"TINYINT", ftSmallint, 0},
               {"VARCHAR(12)", ftString, 12},  {"NVARCHAR(5)", ftString, 5},
               {"CHARACTER(3)", ftFixedChar, 3}, {"VARCHAR", ftString, 255},
               {"TEXT", ftMemo, 0},            {"CLOB", ftMemo, 0},
               {"BLOB", ftBlob, 0},            {"", ftBlob, 0},
               {"REAL", ftFloat, 0},           {"DOUBLE PRECISION", ftFloat, 0},
               {"NUMERIC(8,3)", ftBCD, 3},     {"BOOLEAN", ftBoolean, 0},
               {"DATE", ftDate, 0},            {"TIME", ftTime, 0},
               {"TIMESTAMP", ftDateTime, 0},   {"BINARY(16)", ftBytes, 16},
               {"VARBINARY(8)", ftVarBytes, 8}, {"MONEY", ftCurrency, 0},
               {"WHATEVER", ftFloat, 0}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Decl);
    // These are outputs only and start uninitialised. Type and Size are read after the call, but
    // Precision is never checked.
    TFieldType Type;
    int Size, Precision;
    internal::MapSQLiteDeclType(C.Decl, Type, Size, Precision);
    EXPECT_EQ(Type, C.Type);
    EXPECT_EQ(Size, C.Size);
  }
}

TEST_F(QueryTest, TypedAccessorsReadValues) {
  Q->SQL()->SetText("SELECT * FROM item ORDER BY id");
  Q->Open();
  EXPECT_EQ(Q->FieldByName("id")->AsInteger(), 1);
  EXPECT_EQ(Q->FieldByName("name")->AsString(), "apple");
  EXPECT_DOUBLE_EQ(Q->FieldByName("price")->AsFloat(), 1.5);
  EXPECT_EQ(Q->FieldByName("price")->AsString(), "1.5");
  EXPECT_EQ(Q->FieldByName("big")->AsLargeInt(), 5000000000LL);
  EXPECT_TRUE(Q->FieldByName("active")->AsBoolean());
  EXPECT_EQ(Q->FieldByName("active")->AsString(), "True");
  EXPECT_EQ(Q->FieldByName("born")->AsString(), "2024-02-29");
  // The date 2024-02-29 and the datetime below both use the same whole-day value.
  EXPECT_DOUBLE_EQ(Q->FieldByName("born")->AsDateTime(), 45351.0);  // days since 1899-12-30
  // A TIME is a fraction of a day. 12:30:15 is 45015 seconds, and 45015 / 86400 is about 0.52101.
  EXPECT_NEAR(Q->FieldByName("at")->AsDateTime(), (12 * 3600 + 30 * 60 + 15) / 86400.0, 1e-9);
  EXPECT_NEAR(Q->FieldByName("stamp")->AsDateTime(), 45351.0 + (12 * 3600 + 30 * 60 + 15) / 86400.0, 1e-9);
  // The BLOB reads back byte for byte, including its zero byte, so the expected string is built
  // with an explicit length of 2.
  EXPECT_EQ(Q->FieldByName("pic")->AsString(), std::string("\x00\xff", 2));
  // Text that is not numeric throws EConvertError instead of converting to 0.
  EXPECT_THROW(Q->FieldByName("name")->AsInteger(), vcl::EConvertError);
  Q->Next();
  // On row 2 the NULLs read as zero values: 0 for big, empty text for born and false for active.
  // Only IsNull tells them apart from real values.
  EXPECT_TRUE(Q->FieldByName("big")->IsNull());
  EXPECT_EQ(Q->FieldByName("big")->AsLargeInt(), 0);
  EXPECT_EQ(Q->FieldByName("born")->AsString(), "");
  EXPECT_FALSE(Q->FieldByName("active")->AsBoolean());
  EXPECT_FALSE(Q->FieldByName("name")->IsNull());
}

TEST_F(QueryTest, ParametersAreParsedFromTheText) {
  // Only :low, :"high value" and :Low are markers. Colons inside the string literals, the block
  // comment and the line comment are skipped. :Low matches :low ignoring case, so there are two
  // parameters, not three.
  Q->SQL()->SetText(
      "SELECT id, ':not' AS lit, '::' AS two /* :comment */ FROM item -- :line\n"
      "WHERE id >= :low AND id <= :\"high value\" AND name <> :Low");
  ASSERT_EQ(Q->ParamCount(), 2);
  EXPECT_EQ(Q->Params()->Items(0)->Name(), "low");
  EXPECT_EQ(Q->Params()->Items(1)->Name(), "high value");
  // ParamByName ignores case and returns the same object as Items(0).
  EXPECT_EQ(Q->ParamByName("LOW"), Q->Params()->Items(0));
  EXPECT_EQ(ErrorMessage([&] { Q->ParamByName("missing"); }), "Parameter 'missing' not found");
  // Open fails before running and names the first parameter that has no value.
  EXPECT_EQ(ErrorMessage([&] { Q->Open(); }), "No value for parameter 'low'");
  Q->ParamByName("low")->SetAsInteger(2);
  Q->ParamByName("high value")->SetAsInteger(3);
  Q->Open();
  // low is 2 and high value is 3, so ids 2 and 3 pass. name <> :Low compares each name with 2,
  // which no name equals.
  EXPECT_EQ(Q->RecordCount(), 2);
  EXPECT_EQ(Q->FieldByName("lit")->AsString(), ":not");
  EXPECT_EQ(Q->FieldByName("two")->AsString(), "::");
  Q->Close();
  // Changing the text keeps the values of parameters of the same name.
  Q->SQL()->SetText("SELECT name FROM item WHERE id = :LOW");
  ASSERT_EQ(Q->ParamCount(), 1);
  // The new :LOW takes the value 2 that was set under low. The query below therefore finds id 2,
  // Banana.
  EXPECT_EQ(Q->Params()->Items(0)->AsInteger(), 2);
  Q->Open();
  EXPECT_EQ(Q->Fields(0)->AsString(), "Banana");
  Q->Close();
  // The colons inside the quoted timestamps and the double colon are not markers, so this text has
  // no parameters.
  Q->SQL()->SetText("SELECT 1 AS a WHERE '2024-01-01 10:00' = '2024-01-01 10:00' AND 1::2");
  EXPECT_EQ(Q->ParamCount(), 0);
}

TEST_F(QueryTest, ParameterTypesAndNullsBind) {
  // Row 1 matches by its date, row 2 by its NULL big and row 3 by its price of 3.0, giving a count
  // of 3.
  Q->SQL()->SetText("SELECT count(*) FROM item WHERE born = :d OR (big IS :b) OR price = :p");
  Q->ParamByName("d")->SetAsDate(45351.0);
  // Clear makes the parameter NULL but still bound, so Open does not refuse it as having no value.
  Q->ParamByName("b")->Clear();
  Q->ParamByName("p")->SetAsFloat(3.0);
  EXPECT_TRUE(Q->ParamByName("b")->IsNull());
  EXPECT_TRUE(Q->ParamByName("b")->Bound());
  Q->Open();
  EXPECT_EQ(Q->Fields(0)->AsInteger(), 3);
  Q->Close();

  // This TParams belongs to no query. SetParamValues pairs the semicolon-separated names with the
  // values in order, matching a to A ignoring case.
  TParams P;
  P.CreateParam(ftUnknown, "A", ptInput);
  P.CreateParam(ftUnknown, "B", ptInput);
  TDBValue One, Text;
  One.SetInteger(1);
  Text.SetText("x");
  P.SetParamValues("a;B", {One, Text});
  EXPECT_EQ(P.Items(0)->AsInteger(), 1);
  EXPECT_EQ(P.Items(1)->AsString(), "x");
  Q->SQL()->SetText("SELECT id, name FROM item WHERE id = 3");
  Q->Open();
  // AssignField copies the field's name, type and current value, replacing the parameter's name A.
  P.Items(0)->AssignField(Q->FieldByName("name"));
  EXPECT_EQ(P.Items(0)->Name(), "name");
  EXPECT_EQ(P.Items(0)->DataType(), ftString);
  EXPECT_EQ(P.Items(0)->AsString(), "cherry");
}

TEST_F(QueryTest, ExecSQLAndRowsAffected) {
  // Before any statement has run, RowsAffected is -1.
  EXPECT_EQ(Q->RowsAffected(), -1);
  Q->SQL()->SetText("UPDATE item SET qty = qty + :n WHERE id >= :from");
  Q->ParamByName("n")->SetAsInteger(1);
  Q->ParamByName("from")->SetAsInteger(2);
  Q->ExecSQL();
  // The first update raises qty on ids 2 and 3.
  EXPECT_EQ(Q->RowsAffected(), 2);
  Q->Prepare();
  EXPECT_TRUE(Q->Prepared());
  Q->ParamByName("from")->SetAsInteger(3);
  // The prepared statement is run again with the new value, and only id 3 matches now.
  Q->ExecSQL();
  EXPECT_EQ(Q->RowsAffected(), 1);
  Q->UnPrepare();
  // Opening a statement without rows is refused and runs nothing.
  EXPECT_EQ(ErrorMessage([&] { Q->Open(); }), consts::SNoResultSet);
  Q->SQL()->SetText("DELETE FROM item WHERE id = 1; DELETE FROM item WHERE id = 2");
  // Each DELETE in the text removes one row, and RowsAffected reports 1.
  Q->ExecDirect();
  EXPECT_EQ(Q->RowsAffected(), 1);
  Q->SQL()->SetText("SELECT sum(qty) FROM item");
  Q->Open();
  // Only row 3 remains. Its qty of 30 was raised by both updates, to 32.
  EXPECT_EQ(Q->Fields(0)->AsInteger(), 32);
  // sum() over an integer column comes back as ftLargeint, not ftInteger.
  EXPECT_EQ(Q->Fields(0)->DataType(), ftLargeint);
  Q->Close();
  Q->SQL()->Clear();
  // An empty text is refused before anything runs.
  EXPECT_EQ(ErrorMessage([&] { Q->ExecSQL(); }), consts::SNoSQLStatement);
}

TEST_F(QueryTest, PreparedTextOfSeveralStatementsIsRefusedAndRunsNothing) {
  struct TCase {
    const char* Text;
    bool Refused;
  } Cases[] = {
      {"DELETE FROM item WHERE id = 1; DELETE FROM item WHERE id = 2", true},
      {"DELETE FROM item WHERE id = :id; SELECT 1", true},
      {"DELETE FROM item WHERE id = 1;\n  -- a comment\n/* another */ ;", false},
      {"DELETE FROM item WHERE id = 1 -- the end", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    // Every case starts from the same two rows, so the count afterwards shows whether anything
    // ran.
    Exec("DELETE FROM item; INSERT INTO item(id, name) VALUES (1, 'a'), (2, 'b')");
    Q->SQL()->SetText(C.Text);
    // Only the parameterised case has a parameter to fill.
    if (Q->ParamCount() > 0) Q->ParamByName("id")->SetAsInteger(1);
    if (C.Refused) {
      // ExecSQL and Prepare both refuse with DBIERR_QRYSYNTAX and leave the query unprepared.
      EXPECT_EQ(EngineErrorCode([&] { Q->ExecSQL(); }), DBIERR_QRYSYNTAX);
      EXPECT_EQ(EngineErrorCode([&] { Q->Prepare(); }), DBIERR_QRYSYNTAX);
      EXPECT_FALSE(Q->Prepared());
    } else {
      Q->ExecSQL();
      EXPECT_EQ(Q->RowsAffected(), 1);
    }
    // The count is read through a separate query so Q's state cannot affect it. A count of 2 means
    // the refused text deleted nothing.
    TQuery Count(nullptr);
    Count.SetDatabaseName("TESTDB");
    Count.SQL()->SetText("SELECT count(*) FROM item");
    Count.Open();
    EXPECT_EQ(Count.Fields(0)->AsInteger(), C.Refused ? 2 : 1);
  }
  // Run as it is, a text of several statements runs every one of them.
  Q->SQL()->SetText("DELETE FROM item WHERE id = 1; DELETE FROM item WHERE id = 2");
  Q->ExecDirect();
  TQuery Count(nullptr);
  Count.SetDatabaseName("TESTDB");
  Count.SQL()->SetText("SELECT count(*) FROM item");
  Count.Open();
  EXPECT_EQ(Count.Fields(0)->AsInteger(), 0);
}

TEST_F(QueryTest, UnidirectionalReadsForwardOnly) {
  Q->SQL()->SetText("SELECT id FROM item ORDER BY id");
  Q->SetUniDirectional(true);
  Q->Open();
  Q->First();  // still on the first record: allowed
  std::vector<int> Seen;
  while (!Q->Eof()) {
    Seen.push_back(Q->Fields(0)->AsInteger());
    Q->Next();
  }
  EXPECT_EQ(Seen, (std::vector<int>{1, 2, 3}));
  // Once the cursor has moved past the first record, any move back raises SDataSetUnidirectional.
  EXPECT_EQ(ErrorMessage([&] { Q->Prior(); }), consts::SDataSetUnidirectional);
  EXPECT_EQ(ErrorMessage([&] { Q->First(); }), consts::SDataSetUnidirectional);
  // No bookmark is given for a unidirectional dataset.
  EXPECT_TRUE(Q->GetBookmark().empty());
  // RecordCount still reports 3 after reading to the end.
  EXPECT_EQ(Q->RecordCount(), 3);
  Q->Close();
  // The lambda opens in bidirectional mode and then tries to switch modes. The flag cannot change
  // while the dataset is open.
  EXPECT_EQ(ErrorMessage([&] { Q->SetUniDirectional(false); Q->Open(); Q->SetUniDirectional(true); }),
            consts::SDataSetOpen);
}

TEST_F(QueryTest, RequestLiveOnlyForSingleTableSelects) {
  Q->SetRequestLive(true);
  Q->SQL()->SetText("SELECT id, name FROM item");
  Q->Open();
  // A plain select from one table that includes its key is live.
  EXPECT_TRUE(Q->CanModify());
  Q->Close();
  Q->SQL()->SetText("SELECT id, name || 'x' AS n FROM item");
  Q->Open();
  // A computed column makes the result read-only, so Edit fails.
  EXPECT_FALSE(Q->CanModify());
  EXPECT_EQ(ErrorMessage([&] { Q->Edit(); }), consts::SDataSetReadOnly);
  Q->Close();
  Q->SetRequestLive(false);
  Q->SQL()->SetText("SELECT id, name FROM item");
  Q->Open();
  // Without RequestLive, even a simple select cannot be modified.
  EXPECT_FALSE(Q->CanModify());
  Q->Close();
  // Without the key, a modify could not tell a record from others with the
  // same values: such a query is not live.
  Q->SetRequestLive(true);
  Q->SQL()->SetText("SELECT name FROM item");
  Q->Open();
  EXPECT_FALSE(Q->CanModify());
}

TEST_F(QueryTest, StoredProceduresAreNotSupportedOnSQLite) {
  TStoredProc P(nullptr);
  P.SetDatabaseName("TESTDB");
  P.SetStoredProcName("anything");
  // Prepare, Open and ExecProc each fail on this driver and leave the procedure inactive with no
  // database.
  EXPECT_EQ(EngineErrorCode([&] { P.Prepare(); }), DBIERR_NOTSUPPORTED);
  EXPECT_EQ(EngineErrorCode([&] { P.Open(); }), DBIERR_NOTSUPPORTED);
  EXPECT_EQ(EngineErrorCode([&] { P.ExecProc(); }), DBIERR_NOTSUPPORTED);
  EXPECT_FALSE(P.Active());
  EXPECT_EQ(P.Database(), nullptr);
  TStoredProc Unnamed(nullptr);
  Unnamed.SetDatabaseName("TESTDB");
  // With no procedure name, Prepare fails with its own message instead of the driver's refusal.
  EXPECT_EQ(ErrorMessage([&] { Unnamed.Prepare(); }), consts::SNoStoredProcName);
}

}  // namespace
}  // namespace engine::test

namespace engine::test {
namespace {

using com::Variant;

TEST_F(QueryTest, VariantValuesOfFieldsAndParameters) {
  Q->SQL()->SetText("SELECT * FROM item WHERE id = :id");
  Q->ParamByName("id")->SetValue(Variant(1));
  // Setting an integer variant also sets the parameter's type to ftInteger.
  EXPECT_EQ(Q->ParamByName("id")->DataType(), ftInteger);
  EXPECT_EQ(Q->Params()->ParamValues("id"), Variant(1));
  Q->Open();
  struct TCase {
    const char* Name;
    com::TVarType Type;
  } Cases[] = {{"id", com::varInteger},  {"name", com::varOleStr},  {"qty", com::varSmallint},
               {"big", com::varInt64},   {"active", com::varBoolean}, {"price", com::varDouble},
               {"born", com::varDate},   {"cash", com::varCurrency}, {"note", com::varOleStr},
               {"pic", com::varArray | com::varByte}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Q->FieldByName(C.Name)->Value().VarType(), C.Type);
  }
  EXPECT_EQ(Q->FieldByName("name")->Value(), Variant("apple"));
  EXPECT_EQ(Q->FieldByName("born")->Value().AsDate(), 45351.0);
  EXPECT_EQ(Q->FieldByName("cash")->Value().AsDouble(), 2.5);
  // Several names return a variant array in name order, so index 1 holds name.
  const Variant Both = Q->FieldValues("id;name");
  ASSERT_TRUE(Both.IsArray());
  EXPECT_EQ(com::VarArrayGet(Both, {1}), Variant("apple"));
  Q->Close();
  Q->ParamByName("id")->SetValue(Variant(2));
  Q->Open();
  // The NULL columns of row 2 come back as null variants.
  EXPECT_TRUE(Q->FieldByName("big")->Value().IsNull());
  EXPECT_TRUE(Q->FieldByName("pic")->Value().IsNull());
}

TEST_F(QueryTest, LocateWithVariants) {
  Q->SQL()->SetText("SELECT id, name, code FROM item ORDER BY id");
  Q->Open();
  EXPECT_TRUE(Q->Locate("name", Variant("cherry")));
  EXPECT_EQ(Q->FieldByName("id")->AsInteger(), 3);
  // A search on several fields takes a variant array with the values in the order of the names.
  EXPECT_TRUE(Q->Locate("code;id", com::VarArrayOf({Variant("BA"), Variant(2)})));
  EXPECT_EQ(Q->FieldByName("id")->AsInteger(), 2);
  // A failed Locate leaves the cursor where it was, on id 2.
  EXPECT_FALSE(Q->Locate("code;id", com::VarArrayOf({Variant("BA"), Variant(3)})));
  EXPECT_EQ(Q->FieldByName("id")->AsInteger(), 2);
  EXPECT_TRUE(Q->Locate("name", Variant("BANANA"), loCaseInsensitive));
  // Lookup returns the result field, or null when no record matches, and does not move the cursor,
  // which stays on id 2.
  EXPECT_EQ(Q->Lookup("id", Variant(1), "name"), Variant("apple"));
  EXPECT_TRUE(Q->Lookup("id", Variant(99), "name").IsNull());
  EXPECT_EQ(Q->FieldByName("id")->AsInteger(), 2);
}

}  // namespace
}  // namespace engine::test

namespace engine::test {
namespace {

TEST(QualifiedNames, SplitJoinAndQuoteEachPart) {
  struct TCase {
    std::vector<std::string> Parts;
    const char* Joined;
    const char* Quoted;
  } Cases[] = {
      {{"t"}, "t", "\"t\""},
      {{"other", "t", "c"}, "other.t.c", "\"other\".\"t\".\"c\""},
      {{"my.schema", "t"}, "\"my.schema\".t", "\"my.schema\".\"t\""},
      {{"od\"d", "ke\"y"}, "\"od\"\"d\".\"ke\"\"y\"", "\"od\"\"d\".\"ke\"\"y\""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Joined);
    EXPECT_EQ(JoinQualifiedName(C.Parts), C.Joined);
    EXPECT_EQ(SplitQualifiedName(C.Joined), C.Parts);
    EXPECT_EQ(QuoteQualifiedName(C.Joined), C.Quoted);
  }
  // Blanks around names are trimmed and empty entries between semicolons are dropped.
  EXPECT_EQ(SplitFieldNames(" a; b ;;c"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace engine::test
