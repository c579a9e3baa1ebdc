/*
 * Tests the provider over the engine's test database. SetUp fills person with 25 rows and points a
 * provider, owned by Owner together with its query, at SELECT * ordered by id. The tests read
 * packets through Get_Data, GetRecords and GetMetaData and decode them with DecodePacket. They
 * build deltas by editing a TClientDataSet loaded from the provider, or by writing one with
 * TPacketWriter, then apply them with ApplyUpdates and compare the table through fresh queries.
 * Further tests cover error packets, the error limit, OnUpdateError responses, joined tables, the
 * automation objects, the dispatch proxy and the type library.
 */
#include "platform/packet/provider.h"

#include <gtest/gtest.h>

#include "platform/com/safecall.h"
#include "platform/engine/dbconsts.h"
#include "platform/packet/dbclient_consts.h"
#include "platform/packet/provider_proxy.h"
#include "tests/platform/engine/engine_test_util.h"

namespace packet {
namespace {

using engine::TDBValue;

// DecodePacket takes a byte vector, so the packet variant's bytes are copied into one.
std::vector<uint8_t> Bytes(const com::Variant& V) {
  const auto S = PacketBytes(V);
  return std::vector<uint8_t>(S.begin(), S.end());
}

class ProviderTest : public engine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::string SQL = "CREATE TABLE person(id INTEGER PRIMARY KEY, name VARCHAR(30) NOT NULL, qty INTEGER);";
    for (int I = 1; I <= 25; ++I)
      SQL += "INSERT INTO person VALUES (" + std::to_string(I) + ", 'name " + std::to_string(I) + "', " +
             std::to_string(I * 10) + ");";
    Exec(SQL);
    // The query and the provider are owned by Owner, and DestroyComponents in TearDown frees them.
    Query = new engine::TQuery(&Owner);
    Query->SetDatabaseName("TESTDB");
    Query->SQL()->SetText("SELECT * FROM person ORDER BY id");
    Prov = new TProvider(&Owner);
    Prov->SetDataSet(Query);
  }
  void TearDown() override {
    Owner.DestroyComponents();
    EngineTest::TearDown();
  }
  // The rows of the table now, as "id:name:qty" texts.
  std::vector<std::string> TableRows() {
    engine::TQuery Q(nullptr);
    Q.SetDatabaseName("TESTDB");
    Q.SQL()->SetText("SELECT id, name, qty FROM person ORDER BY id");
    Q.Open();
    std::vector<std::string> Out;
    for (; !Q.Eof(); Q.Next())
      Out.push_back(Q.Fields(0)->AsString() + ":" + Q.Fields(1)->AsString() + ":" + Q.Fields(2)->AsString());
    return Out;
  }

  vcl::TComponent Owner{nullptr};
  engine::TQuery* Query = nullptr;
  TProvider* Prov = nullptr;
};

TEST_F(ProviderTest, DataServesEveryRecordWithItsDescriptors) {
  // Get_Data sends all 25 rows in a single packet, with MoreRecords false, and leaves the query
  // open.
  const TDecodedPacket P = DecodePacket(Bytes(Prov->Get_Data()));
  ASSERT_EQ(P.Rows.size(), 25u);
  EXPECT_FALSE(P.Header.Props.MoreRecords);
  ASSERT_EQ(P.Header.Fields.size(), 3u);
  EXPECT_EQ(P.Header.Fields[0].Name, "id");
  EXPECT_TRUE(P.Header.Fields[0].ProviderFlags & engine::pfInKey);
  EXPECT_TRUE(P.Header.Fields[1].Required());
  EXPECT_EQ(P.Rows[24].Values[1].Text, "name 25");
  EXPECT_TRUE(Query->Active());
}

TEST_F(ProviderTest, GetRecordsServesIncrementalPacketsAndResetStartsAgain) {
  // Packets of 10 over 25 rows hold 10, 10 and 5 rows. MoreRecords is set only on the first two.
  const int Want[] = {10, 10, 5};
  for (int Call = 0; Call < 3; ++Call) {
    SCOPED_TRACE(Call);
    int32_t Sent = -1;
    const TDecodedPacket P = DecodePacket(Bytes(Prov->GetRecords(10, Sent)));
    EXPECT_EQ(Sent, Want[Call]);
    ASSERT_EQ(P.Rows.size(), static_cast<size_t>(Want[Call]));
    EXPECT_EQ(P.Rows[0].Values[0].Int, Call * 10 + 1);
    EXPECT_EQ(P.Rows[0].Info.RecNo, Call * 10 + 1);  // numbered across packets
    EXPECT_EQ(P.Header.Props.MoreRecords, Call < 2);
  }
  int32_t Sent = -1;
  // Once every row has been sent, another call returns an empty packet and a count of 0.
  EXPECT_TRUE(DecodePacket(Bytes(Prov->GetRecords(10, Sent))).Rows.empty());
  EXPECT_EQ(Sent, 0);

  // The query was opened by the provider, so Reset closes it. GetRecords(-1) then reopens it from
  // row 1 and sends all 25 rows at once.
  Prov->Reset(false);
  EXPECT_FALSE(Query->Active());  // the provider had opened it
  const TDecodedPacket Again = DecodePacket(Bytes(Prov->GetRecords(-1, Sent)));
  EXPECT_EQ(Sent, 25);
  EXPECT_EQ(Again.Rows[0].Values[0].Int, 1);

  // A dataset that was open before stays open.
  Prov->Reset(false);
  // Here the test opens the query itself before GetRecords, and the Reset below leaves it open.
  Query->Open();
  Prov->GetRecords(5, Sent);
  Prov->Reset(false);
  EXPECT_TRUE(Query->Active());
}

TEST_F(ProviderTest, GetMetaDataSendsDescriptorsOnly) {
  const TDecodedPacket P = DecodePacket(Bytes(Prov->GetMetaData()));
  EXPECT_TRUE(P.Rows.empty());
  EXPECT_TRUE(P.Header.Props.MetaDataOnly);
  EXPECT_EQ(P.Header.Fields.size(), 3u);
  int32_t Sent = -1;
  // A count of 0 also yields a metadata-only packet.
  EXPECT_TRUE(DecodePacket(Bytes(Prov->GetRecords(0, Sent))).Header.Props.MetaDataOnly);
  EXPECT_EQ(Sent, 0);
}

TEST_F(ProviderTest, WithoutDataSetOperationsFail) {
  Prov->SetDataSet(nullptr);
  EXPECT_THROW(Prov->Get_Data(), vcl::EDatabaseError);
  int32_t Errors = 0;
  TClientDataSet Empty(nullptr);
  // With no dataset, ApplyUpdates raises before looking at its delta, which here is null.
  EXPECT_THROW(Prov->ApplyUpdates(com::Null(), -1, Errors), vcl::EDatabaseError);
}

// Loads the provider's data into a client dataset.
std::unique_ptr<TClientDataSet> ClientOf(TProvider& P) {
  auto DS = std::make_unique<TClientDataSet>(nullptr);
  DS->SetData(P.Get_Data());
  return DS;
}

void SetText(TClientDataSet& DS, const char* Field, const std::string& V) { DS.FieldByName(Field)->SetAsString(V); }

TEST_F(ProviderTest, TheStandardResolverAppliesADelta) {
  // The delta edits id 1, deletes id 2 and appends id 100 with no qty. The row count therefore
  // stays at 25 - 1 + 1.
  auto DS = ClientOf(*Prov);
  DS->First();
  DS->Edit();
  SetText(*DS, "name", "first");
  DS->Post();
  DS->Next();
  DS->Delete();  // id 2
  DS->Append();
  DS->FieldByName("id")->SetAsInteger(100);
  SetText(*DS, "name", "hundred");
  DS->Post();
  int32_t Errors = -1;
  const com::Variant Result = Prov->ApplyUpdates(DS->Delta(), -1, Errors);
  EXPECT_EQ(Errors, 0);
  // A null result means no row failed, so there is no error packet.
  EXPECT_TRUE(Result.IsNull());
  const std::vector<std::string> Rows = TableRows();
  ASSERT_EQ(Rows.size(), 25u);
  EXPECT_EQ(Rows[0], "1:first:10");
  EXPECT_EQ(Rows[1], "3:name 3:30");
  // The appended row's qty was never assigned and reads back empty.
  EXPECT_EQ(Rows.back(), "100:hundred:");
}

TEST_F(ProviderTest, FailedRowsComeBackWithTheirMessagesAndTheRestIsCommitted) {
  auto DS = ClientOf(*Prov);
  DS->First();
  DS->Edit();
  SetText(*DS, "name", "changed here");
  DS->Post();  // record 1: changed by another user meanwhile (below)
  DS->Next();
  DS->Edit();
  DS->FieldByName("id")->SetAsInteger(3);  // record 2: breaks the key
  DS->Post();
  DS->Next();
  DS->Next();
  DS->Edit();
  SetText(*DS, "name", "fine");  // record 4: applies
  DS->Post();
  // Row 1 is changed directly in the table after the client's edit. The old name in the delta no
  // longer matches, and the update of record 1 finds no row.
  Exec("UPDATE person SET name = 'changed there' WHERE id = 1");

  int32_t Errors = -1;
  const TDecodedPacket R = DecodePacket(Bytes(Prov->ApplyUpdates(DS->Delta(), -1, Errors)));
  // Record 1 fails the old-value check and record 2 collides with existing id 3. Record 4 applies.
  EXPECT_EQ(Errors, 2);
  ASSERT_EQ(R.Rows.size(), 2u);
  // Each error row has 9 fields. The tests read index 0 as the record number, 2 as the message, 4
  // as the error code shifted right by 8, 5 as the full code, and 6 as the row's new id value.
  ASSERT_EQ(R.Header.Fields.size(), 9u);
  EXPECT_EQ(R.Header.Fields[2].Name, "ERROR_MESSAGE");
  EXPECT_EQ(R.Rows[0].Values[0].Int, 1);  // ERROR_RECORDNO
  EXPECT_EQ(R.Rows[0].Values[1].Int, 1);  // skip + 1
  EXPECT_EQ(R.Rows[0].Values[2].Text, engine::consts::SRecordChanged);
  EXPECT_EQ(R.Rows[0].Values[5].Int, engine::DBIERR_OPTRECLOCKFAILED);
  EXPECT_EQ(R.Rows[0].Values[4].Int, engine::DBIERR_OPTRECLOCKFAILED >> 8);
  EXPECT_EQ(R.Rows[1].Values[0].Int, 2);
  EXPECT_EQ(R.Rows[1].Values[5].Int, engine::DBIERR_KEYVIOL);
  EXPECT_EQ(R.Rows[1].Values[6].Int, 3);  // the row's own new value
  const std::vector<std::string> Rows = TableRows();
  // Both failures leave their rows as they are in the table, and record 4's change is committed.
  EXPECT_EQ(Rows[0], "1:changed there:10");
  EXPECT_EQ(Rows[1], "2:name 2:20");
  EXPECT_EQ(Rows[3], "4:fine:40");
}

TEST_F(ProviderTest, PassingTheErrorLimitRaisesAndRollsBack) {
  auto DS = ClientOf(*Prov);
  DS->First();
  DS->Edit();
  SetText(*DS, "name", "would apply");
  DS->Post();
  DS->Next();
  DS->Edit();
  DS->FieldByName("id")->SetAsInteger(3);
  DS->Post();
  int32_t Errors = -1;
  // With a limit of 0, the first failure makes ApplyUpdates raise. The edit of record 1, which
  // applies on its own, is then not in the table.
  EXPECT_THROW(Prov->ApplyUpdates(DS->Delta(), 0, Errors), EUpdateError);
  EXPECT_EQ(TableRows()[0], "1:name 1:10");
}

// The same delta is applied once per response. rrSkip counts the row and returns it in an error
// packet. rrMerge and rrIgnore count nothing and return null. The insert of a duplicate id 1 fails
// on each pass, so the delta can be reused.
TEST_F(ProviderTest, ReconcileResponsesDecideWhatHappensToAFailedRow) {
  auto DS = ClientOf(*Prov);
  DS->Last();
  DS->Append();
  DS->FieldByName("id")->SetAsInteger(1);  // a duplicate key
  SetText(*DS, "name", "dup");
  DS->Post();
  const com::Variant Delta = DS->Delta();
  struct TCase {
    TResolverResponse Response;
    int32_t Errors;
    size_t Logged;
  } Cases[] = {{rrSkip, 1, 1}, {rrMerge, 0, 0}, {rrIgnore, 0, 0}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Response);
    // The handler captures C by reference and is replaced on each iteration, so each pass answers
    // with its own response.
    Prov->OnUpdateError = [&](TProvider*, TClientDataSet* D, EUpdateError& E, engine::TUpdateKind Kind,
                              TResolverResponse& R) {
      EXPECT_EQ(Kind, engine::ukInsert);
      EXPECT_EQ(E.ErrorCode(), engine::DBIERR_KEYVIOL);
      EXPECT_EQ(D->NewValue(D->FieldByName("name")).AsString(), "dup");
      R = C.Response;
    };
    int32_t Errors = -1;
    const com::Variant Result = Prov->ApplyUpdates(Delta, -1, Errors);
    EXPECT_EQ(Errors, C.Errors);
    EXPECT_EQ(Result.IsNull() ? 0u : DecodePacket(Bytes(Result)).Rows.size(), C.Logged);
  }
  // Apply again: the handler gives the row a free key through its new
  // value, and the second attempt succeeds.
  int Attempts = 0;
  // The handler runs once, with PreviousError 0 on the first failure. It gives the row id 26, one
  // above the highest seeded id, and answers rrApply so the insert is retried.
  Prov->OnUpdateError = [&](TProvider*, TClientDataSet* D, EUpdateError& E, engine::TUpdateKind, TResolverResponse& R) {
    EXPECT_EQ(E.PreviousError(), 0);
    ++Attempts;
    D->SetStateFieldValue(engine::dsNewValue, D->FieldByName("id"), com::Variant(26));
    R = rrApply;
  };
  int32_t Errors = -1;
  EXPECT_TRUE(Prov->ApplyUpdates(Delta, -1, Errors).IsNull());
  EXPECT_EQ(Attempts, 1);
  EXPECT_EQ(TableRows().back(), "26:dup:");
}

// A provider over SQL of its own on the test database.
struct TOwnProvider {
  explicit TOwnProvider(const std::string& SQL) {
    Query.SetDatabaseName("TESTDB");
    Query.SQL()->SetText(SQL);
    Prov.SetDataSet(&Query);
  }
  // Members are destroyed in reverse order, so Prov, which refers to Query, is destroyed before
  // it.
  engine::TQuery Query{nullptr};
  TProvider Prov{nullptr};
};

// Rows of SQL as "a:b:..." texts.
std::vector<std::string> Select(const std::string& SQL) {
  engine::TQuery Q(nullptr);
  Q.SetDatabaseName("TESTDB");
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

TEST_F(ProviderTest, AJoinedColumnIsWrittenToItsOwnTable) {
  // dept_id = 1 + id % 2 puts odd ids in dept 2 and even ids in dept 1. For example person 1 goes
  // to dept 2.
  Exec("CREATE TABLE dept(id INTEGER PRIMARY KEY, name VARCHAR(20));"
       "INSERT INTO dept VALUES (1, 'sales'), (2, 'stock');"
       "ALTER TABLE person ADD COLUMN dept_id INTEGER;"
       "UPDATE person SET dept_id = 1 + id % 2");
  TOwnProvider P(
      "SELECT p.id, p.name, p.qty, d.id AS did, d.name AS dname FROM person p JOIN dept d ON d.id = p.dept_id "
      "WHERE p.id <= 2 ORDER BY p.id");
  auto DS = ClientOf(P.Prov);
  DS->First();  // person 1 in dept 2
  DS->Edit();
  // The packet carries d.id as did, which lets the dname edit be written to dept through that key.
  SetText(*DS, "dname", "storage");
  DS->Post();
  DS->Next();  // person 2 in dept 1
  DS->Edit();
  SetText(*DS, "name", "second");
  SetText(*DS, "dname", "selling");
  DS->Post();
  int32_t Errors = -1;
  EXPECT_TRUE(P.Prov.ApplyUpdates(DS->Delta(), -1, Errors).IsNull());
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(Select("SELECT id, name FROM dept ORDER BY id"), (std::vector<std::string>{"1:selling", "2:storage"}));
  EXPECT_EQ(Select("SELECT id, name FROM person WHERE id <= 2 ORDER BY id"),
            (std::vector<std::string>{"1:name 1", "2:second"}));

  // Without the key of its table in the packet, a joined column cannot be
  // written: the row fails and nothing of it stays.
  TOwnProvider NoKey("SELECT p.id, p.name, d.name AS dname FROM person p JOIN dept d ON d.id = p.dept_id WHERE p.id = 1");
  // This query leaves out d.id, so the dname edit has no key for dept. The whole row fails, and
  // its name edit to person is not kept either.
  auto DS2 = ClientOf(NoKey.Prov);
  DS2->Edit();
  SetText(*DS2, "name", "lost?");
  SetText(*DS2, "dname", "nowhere");
  DS2->Post();
  const TDecodedPacket R = DecodePacket(Bytes(NoKey.Prov.ApplyUpdates(DS2->Delta(), -1, Errors)));
  EXPECT_EQ(Errors, 1);
  ASSERT_EQ(R.Rows.size(), 1u);
  EXPECT_EQ(R.Rows[0].Values[2].Text, vcl::Format(consts::SNoKeyForTable, std::string("dept")));
  EXPECT_EQ(Select("SELECT name FROM person WHERE id = 1"), (std::vector<std::string>{"name 1"}));
  // Dept 2 keeps the name set by the first delta.
  EXPECT_EQ(Select("SELECT name FROM dept WHERE id = 2"), (std::vector<std::string>{"storage"}));
}

TEST_F(ProviderTest, ARecordWhoseConditionMatchesSeveralRowsFailsAndChangesNothing) {
  // The two identical ('x', 1) rows cannot be told apart by their values.
  Exec("CREATE TABLE loose(a VARCHAR(5), b INTEGER); INSERT INTO loose VALUES ('x', 1), ('x', 1), ('y', 2)");
  TOwnProvider P("SELECT a, b FROM loose ORDER BY a");
  auto DS = ClientOf(P.Prov);
  // First is one of the 'x' rows. Its update condition matches two rows, so it fails with
  // STooManyRecords for 2 and the lock-failure code, and neither row changes. The 'y' row's edit
  // applies.
  DS->First();
  DS->Edit();
  DS->FieldByName("b")->SetAsInteger(5);
  DS->Post();
  DS->Last();
  DS->Edit();
  DS->FieldByName("b")->SetAsInteger(6);
  DS->Post();
  int32_t Errors = -1;
  const TDecodedPacket R = DecodePacket(Bytes(P.Prov.ApplyUpdates(DS->Delta(), -1, Errors)));
  EXPECT_EQ(Errors, 1);
  ASSERT_EQ(R.Rows.size(), 1u);
  EXPECT_EQ(R.Rows[0].Values[2].Text, vcl::Format(engine::consts::STooManyRecords, 2));
  EXPECT_EQ(R.Rows[0].Values[5].Int, engine::DBIERR_OPTRECLOCKFAILED);
  EXPECT_EQ(Select("SELECT a, b FROM loose ORDER BY a, b"), (std::vector<std::string>{"x:1", "x:1", "y:6"}));
}

TEST_F(ProviderTest, AnInsertLeavesUnassignedColumnsToTheirDefaults) {
  Exec("CREATE TABLE stock(id INTEGER PRIMARY KEY, name VARCHAR(20), qty INTEGER NOT NULL DEFAULT 5, "
       "note VARCHAR(10) DEFAULT 'new')");
  TOwnProvider P("SELECT id, name, qty, note FROM stock");
  auto DS = ClientOf(P.Prov);
  // id is not assigned and the column has no default, so the null id comes back through the seed
  // order as 1.
  DS->Append();
  SetText(*DS, "name", "bolt");
  // Clearing counts as an assignment: note is written as null instead of taking its default 'new'.
  // qty, never assigned, still gets 5.
  DS->FieldByName("note")->Clear();  // assigned null: stays null
  DS->Post();
  int32_t Errors = -1;
  EXPECT_TRUE(P.Prov.ApplyUpdates(DS->Delta(), -1, Errors).IsNull());
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(Select("SELECT id, name, qty, coalesce(note, 'null') FROM stock"),
            (std::vector<std::string>{"1:bolt:5:null"}));
}

TEST_F(ProviderTest, DeltaValuesAreCheckedAgainstTheFieldTypes) {
  Query->Open();
  // The descriptors come from the open query, so the hand-written delta has the same three fields
  // as a served packet.
  const std::vector<TPacketField> Fields = PacketFieldsOf(*Query);
  struct TCase {
    const char* Qty;
    bool Applies;
  } Cases[] = {{"42", true}, {"forty", false}};
  // Ids start at 101, clear of the seeded 1 to 25.
  int Id = 100;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Qty);
    TPacketWriter W(pkDelta, Fields);
    TDBValue Row[3];
    Row[0].SetInteger(++Id);
    Row[1].SetText("typed");
    // "42" converts and is stored as an integer. "forty" does not convert, so the row fails and
    // nothing is inserted.
    Row[2].SetText(C.Qty);  // text for an INTEGER field
    W.AddRow({usInserted, 1}, Row, nullptr);
    int32_t Errors = -1;
    Prov->ApplyUpdates(W.FinishVariant(), -1, Errors);
    EXPECT_EQ(Errors, C.Applies ? 0 : 1);
    EXPECT_EQ(Select("SELECT typeof(qty), qty FROM person WHERE id = " + std::to_string(Id)),
              C.Applies ? std::vector<std::string>{"integer:42"} : std::vector<std::string>{});
  }
}

TEST_F(ProviderTest, AutomationObjectsForwardUntilTheComponentIsFreed) {
  // Each Provider() call makes a new object, so A and B differ. Both forward to Prov, and a change
  // made through B is seen on Prov.
  com::TComPtr<IProvider> A = Prov->Provider();
  com::TComPtr<IProvider> B = Prov->Provider();
  EXPECT_NE(A.Get(), B.Get());
  int32_t Sent = 0;
  EXPECT_EQ(DecodePacket(Bytes(A->GetRecords(10, Sent))).Rows.size(), 10u);
  EXPECT_TRUE(B->Get_Constraints());
  B->Set_Constraints(false);
  EXPECT_FALSE(Prov->Constraints());
  // Through dispatch, by name.
  const com::Variant Meta = com::DispCall(A.Get(), "GetMetaData");
  EXPECT_TRUE(DecodePacket(Bytes(Meta)).Header.Props.MetaDataOnly);
  EXPECT_EQ(com::DispInvoke(A.Get(), "Constraints", com::DISPATCH_PROPERTYGET).AsBoolean(), false);

  // Once the component is freed, dispatch calls raise EOleException with SProviderFreed and
  // E_UNEXPECTED. Direct interface calls raise EDatabaseError.
  delete Prov;
  Prov = nullptr;
  try {
    com::DispCall(A.Get(), "GetMetaData");
    ADD_FAILURE() << "no error";
  } catch (const com::EOleException& E) {
    EXPECT_EQ(E.Message(), consts::SProviderFreed);
    EXPECT_EQ(E.ErrorCode(), static_cast<int32_t>(com::E_UNEXPECTED));
  }
  EXPECT_THROW(B->Reset(false), vcl::EDatabaseError);
}

TEST_F(ProviderTest, TheTypedProxyCallsThroughDispatch) {
  com::TComPtr<IProvider> Object = Prov->Provider();
  // The proxy reaches the object only through its IDispatch interface.
  TProviderProxy Proxy{com::TComPtr<com::IDispatch>(Object)};
  int32_t Sent = 0;
  EXPECT_EQ(DecodePacket(Bytes(Proxy.GetRecords(7, Sent))).Rows.size(), 7u);
  EXPECT_EQ(Sent, 7);
  Proxy.Reset(false);
  // After Reset, Data serves all 25 rows again, even though 7 had been sent.
  EXPECT_EQ(DecodePacket(Bytes(Proxy.Data())).Rows.size(), 25u);
  Proxy.SetConstraints(false);
  EXPECT_FALSE(Proxy.Constraints());
  // The handler adds 1 to the integer it receives, so 41 comes back as 42.
  Prov->OnDataRequest = [](TProvider*, const com::Variant& In) { return com::Variant(In.AsInteger() + 1); };
  EXPECT_EQ(Proxy.DataRequest(com::Variant(41)).AsInteger(), 42);

  auto DS = ClientOf(*Prov);
  DS->First();
  DS->Delete();
  int32_t Errors = -1;
  EXPECT_TRUE(Proxy.ApplyUpdates(DS->Delta(), -1, Errors).IsNull());
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(TableRows().size(), 24u);
  // A variant that is not a packet fails inside ApplyUpdates, and the error arrives through
  // dispatch as EOleException.
  EXPECT_THROW(Proxy.ApplyUpdates(com::Variant("not a packet"), -1, Errors), com::EOleException);
}

TEST(DBClientLibrary, TypeLibraryDescribesIProvider) {
  const com::TTypeLibInfo& Lib = DBClientTypeLib();
  EXPECT_EQ(Lib.Name, "DBClient");
  ASSERT_EQ(Lib.Interfaces.size(), 1u);
  EXPECT_EQ(Lib.Interfaces[0]->IID, com::GUIDOf("{6E644935-51F7-11D0-8D41-00A0248E4B9A}"));
  // The lowercase name still finds the method's DISPID.
  EXPECT_EQ(Lib.Interfaces[0]->IDOfName("getrecords"), DISPID_Provider_GetRecords);
  EXPECT_EQ(com::FindInterfaceInfo(IProvider::InterfaceID), &IProvider::TypeInfo());
}

}  // namespace
}  // namespace packet
