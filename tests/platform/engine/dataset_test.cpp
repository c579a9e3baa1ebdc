/*
 * Exercises the dataset layer through one TQuery over a four-row person table: navigation,
 * bookmarks, Locate and Lookup, data links, calculated and lookup fields, field defs, state
 * values, and the replaceable set-database-flag step. SetUp builds the table in the fixture's
 * SQLite file through EngineTest::Exec, then creates Q on the TESTDB alias with an id-ordered
 * SELECT. Every test therefore starts with a closed query whose record number n is the record with
 * id n. TearDown releases Q before the base class deletes the alias and clears the session the
 * query depends on.
 */
#include "engine_test_util.h"
#include "platform/engine/dbconsts.h"

namespace engine::test {
namespace {

class DataSetTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Row 4 has NULL last and age, which the empty-value Locate case and the calculated-field test
    // rely on. Rows 2 and 3 differ only in the letter case of first ('bob' and 'Bob'), which the
    // case-sensitive Locate cases rely on.
    Exec("CREATE TABLE person(id INTEGER PRIMARY KEY, first VARCHAR(20), last VARCHAR(20), "
         "age INTEGER);"
         "INSERT INTO person VALUES (1, 'Ann', 'Smith', 30), (2, 'bob', 'Jones', 40), "
         "(3, 'Bob', 'Smith', 50), (4, 'Cid', NULL, NULL);");
    // The query has a null owner, so the unique_ptr alone destroys it; it stays closed until a
    // test calls Open.
    Q = std::make_unique<TQuery>(nullptr);
    Q->SetDatabaseName("TESTDB");
    Q->SQL()->SetText("SELECT * FROM person ORDER BY id");
  }
  void TearDown() override {
    Q.reset();
    EngineTest::TearDown();
  }
  // Reads the position by the record's id rather than by RecNo, so each move is checked against
  // the data itself.
  int Id() { return Q->FieldByName("id")->AsInteger(); }
  // Text and Int build key values for Locate and Lookup; a default TDBValue with no setter called
  // matches the NULL last of id 4.
  static TDBValue Text(const char* S) {
    TDBValue V;
    V.SetText(S);
    return V;
  }
  static TDBValue Int(int64_t I) {
    TDBValue V;
    V.SetInteger(I);
    return V;
  }
  std::unique_ptr<TQuery> Q;
};

// Pins enumerator values to the platform's numbering, so that reordering any of these enums shows
// up here.
TEST_F(DataSetTest, StatesAndEventsAreNumberedAsThePlatform) {
  EXPECT_EQ(dsInactive, 0);
  EXPECT_EQ(dsCalcFields, 5);
  EXPECT_EQ(dsNewValue, 7);
  EXPECT_EQ(dsInternalCalc, 11);
  EXPECT_EQ(deDataSetScroll, 3);
  EXPECT_EQ(deFocusControl, 10);
  EXPECT_EQ(ftFixedChar, 23);
  EXPECT_EQ(ftLargeint, 25);
  EXPECT_EQ(ptResult, 4);
}

// Bof is true on the first record of a non-empty result, and Next at the last record or Prior at
// the first leaves the current record unchanged.
TEST_F(DataSetTest, NavigationBofEofRecNo) {
  EXPECT_EQ(Q->State(), dsInactive);
  Q->Open();
  EXPECT_EQ(Q->State(), dsBrowse);
  EXPECT_TRUE(Q->Bof());
  EXPECT_FALSE(Q->Eof());
  EXPECT_EQ(Q->RecNo(), 1);
  Q->Next();
  Q->Next();
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(Q->RecNo(), 3);
  Q->Prior();
  EXPECT_EQ(Id(), 2);
  Q->Last();
  EXPECT_EQ(Id(), 4);
  // Last alone sets Eof here, without a further Next past the end.
  EXPECT_TRUE(Q->Eof());
  Q->Next();
  EXPECT_EQ(Id(), 4);
  Q->First();
  EXPECT_TRUE(Q->Bof());
  Q->Prior();
  EXPECT_TRUE(Q->Bof());
  EXPECT_EQ(Id(), 1);
  // MoveBy returns the distance actually moved: from id 1, two steps reach id 3.
  EXPECT_EQ(Q->MoveBy(2), 2);
  EXPECT_EQ(Id(), 3);
  Q->SetRecNo(2);
  EXPECT_EQ(Id(), 2);
  EXPECT_EQ(Q->RecordCount(), 4);
  EXPECT_EQ(Id(), 2);  // counting keeps the position
  Q->Close();
  // Fields made from the result set go away on Close; persistent fields stay, as
  // CalculatedAndLookupFields shows.
  EXPECT_EQ(Q->FieldCount(), 0);  // default fields go with the close

  // On an empty result the fields still exist and read null, while RecNo and RecordCount are both
  // 0.
  Q->SQL()->SetText("SELECT * FROM person WHERE id > 100");
  Q->Open();
  EXPECT_TRUE(Q->IsEmpty());
  EXPECT_TRUE(Q->FieldByName("first")->IsNull());
  EXPECT_EQ(Q->RecNo(), 0);
  EXPECT_EQ(Q->RecordCount(), 0);
}

TEST_F(DataSetTest, Bookmarks) {
  Q->Open();
  Q->Next();
  // The bookmark is taken on id 2 and later compared with one taken on the last record.
  const TBookmark B = Q->GetBookmark();
  ASSERT_FALSE(B.empty());
  EXPECT_TRUE(Q->BookmarkValid(B));
  Q->Last();
  const TBookmark L = Q->GetBookmark();
  // CompareBookmarks is negative when the first bookmark lies before the second, and zero for
  // equal bookmarks.
  EXPECT_LT(Q->CompareBookmarks(B, L), 0);
  EXPECT_EQ(Q->CompareBookmarks(L, L), 0);
  Q->GotoBookmark(B);
  EXPECT_EQ(Id(), 2);
  // An arbitrary string is only reported invalid by BookmarkValid, but GotoBookmark raises
  // SInvalidBookmark for it.
  EXPECT_FALSE(Q->BookmarkValid("junk"));
  EXPECT_EQ(ErrorMessage([&] { Q->GotoBookmark("junk"); }), consts::SInvalidBookmark);
}

TEST_F(DataSetTest, LocateByOneOrSeveralFields) {
  Q->Open();
  // Keys is a ';'-separated list of field names, and Values has one entry per key in the same
  // order.
  struct TCase {
    const char* Keys;
    std::vector<TDBValue> Values;
    TLocateOptions Options;
    int Found;  // id, or 0 for not found
  } Cases[] = {
      {"first", {Text("Bob")}, 0, 3},
      {"first", {Text("BOB")}, 0, 0},
      {"first", {Text("BOB")}, loCaseInsensitive, 2},
      {"first", {Text("Bo")}, 0, 0},
      {"first", {Text("Bo")}, loPartialKey, 3},
      {"FIRST;last", {Text("Bob"), Text("Smith")}, 0, 3},
      {"first;last", {Text("bob"), Text("Smith")}, 0, 0},
      {"id", {Int(4)}, 0, 4},
      {"id", {Text("4")}, 0, 4},
      {"age", {Text("forty")}, 0, 0},
      {"last", {TDBValue()}, 0, 4},
      {"age;last", {Int(40), Text("Jones")}, 0, 2},
  };
  // Each case starts on id 2, so a miss shows as the position staying on 2. Case-sensitive 'Bob'
  // finds id 3, while case-insensitive 'BOB' finds 'bob' at id 2. Field names match regardless of
  // case ('FIRST'). Text '4' matches the integer id, and 'forty' against the integer age gives a
  // plain miss rather than an error.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Keys) + " " + std::to_string(C.Found));
    Q->First();
    Q->Next();  // start elsewhere than the first record
    const bool Found = Q->Locate(C.Keys, C.Values, C.Options);
    EXPECT_EQ(Found, C.Found != 0);
    EXPECT_EQ(Id(), C.Found ? C.Found : 2);  // not found: the position stays
  }
  // A value count that differs from the key count raises, and so does a key that names no field.
  EXPECT_EQ(ErrorMessage([&] { Q->Locate("first;last", {Text("x")}); }),
            "Locate needs one value for each of its 2 key fields");
  EXPECT_EQ(ErrorMessage([&] { Q->Locate("nope", {Text("x")}); }), "Field 'nope' not found");

  // Lookup returns the listed result fields, in the listed order, of the record matching the key:
  // id 3 gives {'Bob', 50}.
  const std::vector<TDBValue> R = Q->Lookup("id", {Int(3)}, "first;age");
  ASSERT_EQ(R.size(), 2u);
  EXPECT_EQ(R[0].Text, "Bob");
  EXPECT_EQ(R[1].Int, 50);
  EXPECT_EQ(Id(), 2);  // a lookup does not move
}

// In unidirectional mode Locate only reads forward. After Bob is found at id 3, Ann at id 1 cannot
// be reached, and the search ends with Eof true.
TEST_F(DataSetTest, LocateInUnidirectionalModeReadsForward) {
  Q->SetUniDirectional(true);
  Q->Open();
  EXPECT_TRUE(Q->Locate("first", {Text("Bob")}));
  EXPECT_EQ(Id(), 3);
  EXPECT_FALSE(Q->Locate("first", {Text("Ann")}));
  EXPECT_TRUE(Q->Eof());
}

// Records every data event it receives and counts ActiveChanged calls. It passes each event on to
// TDataLink::DataEvent, so the base handling still happens.
class TCountingLink : public TDataLink {
 public:
  std::vector<TDataEvent> Events;
  int ActiveChanges = 0;

 protected:
  void DataEvent(TDataEvent Event, intptr_t Info) override {
    Events.push_back(Event);
    TDataLink::DataEvent(Event, Info);
  }
  void ActiveChanged() override { ++ActiveChanges; }
};

TEST_F(DataSetTest, DataLinksAndControlsDisabling) {
  TDataSource Source(nullptr);
  Source.SetDataSet(Q.get());
  TCountingLink Link;
  Link.SetDataSource(&Source);
  EXPECT_FALSE(Link.Active());
  Q->Open();
  EXPECT_TRUE(Link.Active());
  // Opening the dataset produces exactly one ActiveChanged on the link.
  EXPECT_EQ(Link.ActiveChanges, 1);
  Link.Events.clear();
  Q->Next();
  // A scroll first sends deCheckBrowseMode to the links, then deDataSetScroll.
  EXPECT_EQ(Link.Events, (std::vector<TDataEvent>{deCheckBrowseMode, deDataSetScroll}));

  Link.Events.clear();
  // While controls are disabled no events reach the link; EnableControls then sends a single
  // deDataSetChange for both moves.
  Q->DisableControls();
  EXPECT_TRUE(Q->ControlsDisabled());
  Q->Next();
  Q->Next();
  EXPECT_TRUE(Link.Events.empty());
  Q->EnableControls();
  ASSERT_EQ(Link.Events.size(), 1u);
  EXPECT_EQ(Link.Events[0], deDataSetChange);

  // The dataset's buffer count follows the link's request: 2 while the link asks for 2, and back
  // to 1 once the link detaches.
  EXPECT_EQ(Q->BufferCount(), 1);
  Link.SetBufferCount(2);
  EXPECT_EQ(Q->BufferCount(), 2);
  Link.SetDataSource(nullptr);
  EXPECT_EQ(Q->BufferCount(), 1);
  Q->Close();
}

TEST_F(DataSetTest, CalculatedAndLookupFields) {
  TQuery Ages(nullptr);
  Ages.SetDatabaseName("TESTDB");
  // Rows for age 30 and 50 only, so ids 1 and 3 get a word, while id 2 (age 40) and id 4 (NULL
  // age) get null.
  Ages.SQL()->SetText("SELECT 30 AS age, 'thirty' AS word UNION ALL SELECT 50, 'fifty'");
  Ages.Open();

  // Fields created before Open and owned by Q are persistent. Once any persistent field exists,
  // Open makes no default fields, so 'first' and 'last' are absent.
  auto* Id = new TField(Q.get());
  Id->SetFieldName("id");
  Id->SetDataSet(Q.get());
  auto* Age = new TField(Q.get());
  Age->SetFieldName("age");
  Age->SetDataSet(Q.get());
  // A calculated field has no column behind it; its value is set only inside OnCalcFields.
  auto* Double = new TField(Q.get());
  Double->SetFieldName("double_age");
  Double->SetDataType(ftInteger);
  Double->SetFieldKind(fkCalculated);
  Double->SetDataSet(Q.get());
  // A lookup field takes LookupResultField from the Ages row whose LookupKeyFields equal this
  // record's KeyFields.
  auto* Word = new TField(Q.get());
  Word->SetFieldName("age_word");
  Word->SetDataType(ftString);
  Word->SetFieldKind(fkLookup);
  Word->SetLookupDataSet(&Ages);
  Word->KeyFields = "age";
  Word->LookupKeyFields = "age";
  Word->LookupResultField = "word";
  Word->SetDataSet(Q.get());
  int Calls = 0;
  // The handler runs in dsCalcFields state; for id 4 the NULL age leaves double_age null.
  Q->OnCalcFields = [&](TDataSet* D) {
    ++Calls;
    EXPECT_EQ(D->State(), dsCalcFields);
    if (!D->FieldByName("age")->IsNull())
      D->FieldByName("double_age")->SetAsInteger(D->FieldByName("age")->AsInteger() * 2);
  };
  Q->Open();
  EXPECT_EQ(Q->FieldCount(), 4);  // persistent fields only
  EXPECT_EQ(Q->FindField("first"), nullptr);
  EXPECT_EQ(Double->AsInteger(), 60);
  EXPECT_EQ(Word->AsString(), "thirty");
  Q->Next();
  EXPECT_EQ(Double->AsInteger(), 80);
  EXPECT_TRUE(Word->IsNull());
  Q->Next();
  EXPECT_EQ(Word->AsString(), "fifty");
  Q->Next();
  EXPECT_TRUE(Double->IsNull());
  // At least one call for each of the four records visited; extra calls are allowed.
  EXPECT_GE(Calls, 4);
  // A calculated field has FieldNo 0 and cannot be modified.
  EXPECT_EQ(Double->FieldNo(), 0);
  EXPECT_FALSE(Double->CanModify());
  Q->Close();
  EXPECT_EQ(Q->FieldCount(), 4);  // persistent fields stay
}

// The set-database-flag step of one class is replaced; descendants keep theirs.
class TMyQuery : public TQuery {
  VCL_DECLARE_CLASS(TMyQuery)
 public:
  using TQuery::TQuery;
};
// Registering TMyQuery with TQuery as its parent gives it class info of its own, separate from
// TQuery's.
VCL_DEFINE_CLASS(TMyQuery, TQuery)

std::vector<std::pair<int, bool>> GSteps;
// The operation that was in the slot before the replacement. CountingStep forwards to it so that
// Open and Close still work, and the test puts it back at the end.
TSetDBFlagProc* GSaved = nullptr;
void CountingStep(TDBDataSet& D, int Flag, bool Value) {
  GSteps.emplace_back(Flag, Value);
  GSaved(D, Flag, Value);
}

TEST_F(DataSetTest, SetDBFlagStepIsReplaceablePerExactClass) {
  const vcl::TClassInfo& Info = TQuery::StaticClass();
  // The test requires a positive slot index before it replaces anything.
  const int Slot = TDBDataSet::SetDBFlagSlot();
  ASSERT_GT(Slot, 0);
  GSteps.clear();
  // The class info is shared by every TQuery in the process, so the old operation is kept in
  // GSaved for restoring. ReplaceOperation returns the operation it displaced, which here must be
  // TDBDataSet::DoSetDBFlag.
  GSaved = reinterpret_cast<TSetDBFlagProc*>(
      Info.ReplaceOperation(Slot, reinterpret_cast<vcl::TOperation>(&CountingStep)));
  ASSERT_EQ(GSaved, &TDBDataSet::DoSetDBFlag);
  Q->Open();
  Q->Close();
  // Open sets prepared and then opened; Close clears them in the reverse order.
  EXPECT_EQ(GSteps, (std::vector<std::pair<int, bool>>{
                        {dbfPrepared, true}, {dbfOpened, true}, {dbfOpened, false}, {dbfPrepared, false}}));
  GSteps.clear();
  {
    TMyQuery Mine(nullptr);
    Mine.SetDatabaseName("TESTDB");
    Mine.SQL()->SetText("SELECT 1");
    Mine.Open();
    EXPECT_TRUE(Mine.Database() != nullptr);
  }
  // TMyQuery kept its own step, so the replacement on TQuery's class info saw no calls.
  EXPECT_TRUE(GSteps.empty());
  // Restoring the saved operation stops the counting: the next Open of Q records nothing.
  Info.ReplaceOperation(Slot, reinterpret_cast<vcl::TOperation>(GSaved));
  GSteps.clear();
  Q->Open();
  EXPECT_TRUE(GSteps.empty());
}

TEST_F(DataSetTest, FieldDefsUpdateWithoutOpening) {
  // Update reads the column definitions without opening the dataset: VARCHAR(20) becomes ftString
  // of size 20 at index 1.
  Q->FieldDefs()->Update();
  EXPECT_FALSE(Q->Active());
  ASSERT_EQ(Q->FieldDefs()->Count(), 4);
  EXPECT_EQ(Q->FieldDefs()->Items(1)->Name, "first");
  EXPECT_EQ(Q->FieldDefs()->Items(1)->DataType, ftString);
  EXPECT_EQ(Q->FieldDefs()->Items(1)->Size, 20);
}

}  // namespace
}  // namespace engine::test

namespace engine::test {
namespace {

// A value set for one state from browse mode (as the delta and result
// datasets do) lands in the record without an open edit.
TEST_F(DataSetTest, StateFieldValueFromBrowseModeNeedsNoOpenEdit) {
  Q->Open();
  TField* First = Q->FieldByName("first");
  // In browse state the dsNewValue write lands in the current record, and the field then reads it.
  // The dsOldValue write does not change what the field reads.
  Q->SetStateFieldValue(dsNewValue, First, com::Variant("Zed"));
  Q->SetStateFieldValue(dsOldValue, First, com::Variant("Old"));
  EXPECT_EQ(Q->State(), dsBrowse);
  EXPECT_EQ(First->AsString(), "Zed");
  // The value written on id 1 does not carry over to id 2.
  Q->Next();
  EXPECT_EQ(First->AsString(), "bob");
}

}  // namespace
}  // namespace engine::test
