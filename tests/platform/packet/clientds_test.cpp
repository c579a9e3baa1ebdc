/*
 * Exercises TClientDataSet with packets built by TPacketWriter or taken from an interop sample.
 * The tests cover navigation, edits, the change log, the delta it produces, merging, cancelling,
 * read-only mode, creation from field definitions and overridable steps. Results are checked by
 * decoding the dataset's Data or Delta bytes with DecodePacket and comparing headers, row
 * statuses, record numbers, blank states and values.
 */
#include "platform/packet/clientds.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "platform/packet/dbclient_consts.h"
#include "tests/platform/packet/interop_sample.h"

namespace packet {
namespace {

using engine::TDBValue;

// Copies the packet bytes into a vector so tests can compare or truncate them.
std::vector<uint8_t> Bytes(const com::Variant& V) {
  const auto S = PacketBytes(V);
  return std::vector<uint8_t>(S.begin(), S.end());
}

// Five records: ID 1..5, NAME "name N", QTY N*10.
com::Variant FivePeople() {
  // Each field is given as name, type, size, attribute flags and provider flags. The faRequired on
  // ID is what makes its field Required once loaded.
  TPacketWriter W(pkData, {{"ID", engine::ftInteger, 0, faRequired, engine::pfInUpdate | engine::pfInWhere | engine::pfInKey},
                           {"NAME", engine::ftString, 20, 0, engine::pfInUpdate | engine::pfInWhere},
                           {"QTY", engine::ftInteger, 0, 0, engine::pfInUpdate | engine::pfInWhere}});
  for (int I = 1; I <= 5; ++I) {
    TDBValue Row[3];
    Row[0].SetInteger(I);
    Row[1].SetText("name " + std::to_string(I));
    Row[2].SetInteger(I * 10);
    // Rows are unmodified and numbered 1..5, so each record number equals its ID.
    W.AddRow({usUnmodified, I}, Row, nullptr);
  }
  return W.FinishVariant();
}

class ClientDataSetTest : public testing::Test {
 protected:
  std::unique_ptr<vcl::TComponent> FOwner = std::make_unique<vcl::TComponent>(nullptr);
  // DS is created with FOwner as its owner and is not deleted by the fixture itself.
  TClientDataSet* DS = new TClientDataSet(FOwner.get());
};

TEST_F(ClientDataSetTest, LoadsAPacketAndNavigatesItsRecords) {
  DS->SetData(FivePeople());
  ASSERT_TRUE(DS->Active());
  EXPECT_EQ(DS->FieldCount(), 3);
  EXPECT_EQ(DS->RecordCount(), 5);
  EXPECT_TRUE(DS->FieldByName("ID")->Required());
  EXPECT_TRUE(DS->FieldByName("ID")->ProviderFlags() & engine::pfInKey);
  DS->Last();
  EXPECT_EQ(DS->FieldByName("NAME")->AsString(), "name 5");
  // PacketRecNo is the record number carried in the packet, here 5 for the last row.
  EXPECT_EQ(DS->PacketRecNo(), 5);
  DS->Prior();
  EXPECT_EQ(DS->FieldByName("QTY")->AsInteger(), 40);
  // Locate takes one value per named field. The lambda is called at once to build the text value.
  EXPECT_TRUE(DS->Locate("NAME", {[] { TDBValue V; V.SetText("name 2"); return V; }()}));
  EXPECT_EQ(DS->FieldByName("ID")->AsInteger(), 2);
  EXPECT_EQ(DS->UpdateStatus(), usUnmodified);
}

TEST_F(ClientDataSetTest, InsertAfterTheHighestRecordNumberIsRefused) {
  TPacketWriter W(pkData, {{"ID", engine::ftInteger, 0, 0, engine::pfInUpdate | engine::pfInKey}});
  TDBValue Row[1];
  Row[0].SetInteger(1);
  W.AddRow({usUnmodified, std::numeric_limits<int32_t>::max() - 1}, Row, nullptr);
  DS->SetData(W.FinishVariant());
  DS->Append();
  DS->FieldByName("ID")->SetAsInteger(2);
  DS->Post();
  // The appended record takes one past the highest number, INT32_MAX - 1 + 1. The next insert has
  // no number left.
  EXPECT_EQ(DS->PacketRecNo(), std::numeric_limits<int32_t>::max());
  DS->Append();
  DS->FieldByName("ID")->SetAsInteger(3);
  try {
    DS->Post();
    ADD_FAILURE() << "inserted as record number " << DS->PacketRecNo();
  } catch (const vcl::EDatabaseError& E) {
    EXPECT_EQ(E.Message(), consts::SNoRecordNumberLeft);
  }
  // A refused Post keeps the record in insert state, so Cancel is needed to drop it. Afterwards
  // one loaded and one inserted record remain, with one change.
  EXPECT_EQ(DS->State(), engine::dsInsert);
  DS->Cancel();
  EXPECT_EQ(DS->RecordCount(), 2);
  EXPECT_EQ(DS->ChangeCount(), 1);
}

TEST_F(ClientDataSetTest, NullClosesItEmptyAndABadPacketLeavesItClosed) {
  DS->SetData(FivePeople());
  // Setting Null closes the dataset and also clears its field definitions and data.
  DS->SetData(com::Null());
  EXPECT_FALSE(DS->Active());
  EXPECT_EQ(DS->FieldDefs()->Count(), 0);
  EXPECT_TRUE(DS->Data().IsNull());
  std::vector<uint8_t> Bad = Bytes(FivePeople());
  Bad.resize(Bad.size() - 3);
  DS->SetData(com::VarByteArrayOf(Bad));  // the header is whole: rows fail while read
  // Last has to read every row and reaches the cut bytes.
  EXPECT_THROW(DS->Last(), EPacketError);
  // A one-byte packet fails in SetData itself, and the dataset ends closed.
  EXPECT_THROW(DS->SetData(com::VarByteArrayOf({0x90})), EPacketError);
  EXPECT_FALSE(DS->Active());
  // A Variant that holds no packet bytes, such as an integer, is refused the same way.
  EXPECT_THROW(DS->SetData(com::Variant(42)), EPacketError);
}

TEST_F(ClientDataSetTest, EveryFieldTypeRoundTripsThroughTheDataSetUnchanged) {
  // Statuses, record numbers, nulls and not-changed values all survive.
  const std::vector<uint8_t> Sample = interop::SamplePacket();
  DS->LoadFromBytes(Sample);
  // The sample's packet properties have MoreRecords set, and loading keeps it.
  EXPECT_TRUE(DS->PacketProps().MoreRecords);
  TDecodedPacket Got = DecodePacket(Bytes(DS->Data()));
  TDecodedPacket Want = DecodePacket(Sample);
  EXPECT_EQ(Got.Header.Fields, Want.Header.Fields);
  ASSERT_EQ(Got.Rows.size(), Want.Rows.size());
  for (size_t R = 0; R < Want.Rows.size(); ++R) {
    SCOPED_TRACE(R);
    EXPECT_EQ(Got.Rows[R].Info.Status, Want.Rows[R].Info.Status);
    EXPECT_EQ(Got.Rows[R].Info.RecNo, Want.Rows[R].Info.RecNo);
    // Values are compared only where the blank state is bsValue, since null and not-changed slots
    // hold no value to compare.
    EXPECT_EQ(Got.Rows[R].Blanks, Want.Rows[R].Blanks);
    for (size_t I = 0; I < Want.Rows[R].Values.size(); ++I)
      if (Want.Rows[R].Blanks[I] == bsValue) {
        EXPECT_TRUE(Got.Rows[R].Values[I] == Want.Rows[R].Values[I]) << I;
      }
  }
  // Loaded again, the data gives the same bytes.
  const std::vector<uint8_t> Once = Bytes(DS->Data());
  DS->LoadFromBytes(Once);
  // Once written by the dataset, loading and writing again must give identical bytes.
  EXPECT_EQ(Bytes(DS->Data()), Once);
  // The second row is a changed row of a delta: status modified, NAME changed.
  DS->First();
  DS->Next();
  EXPECT_EQ(DS->UpdateStatus(), usModified);
  EXPECT_EQ(DS->FieldBlank(DS->FieldByName("ID")), bsNotChanged);
  // A not-changed field gives an empty Variant as NewValue, not a null.
  EXPECT_TRUE(DS->NewValue(DS->FieldByName("ID")).IsEmpty());
  EXPECT_EQ(DS->NewValue(DS->FieldByName("NAME")).AsString(), "Zoe");
  EXPECT_EQ(DS->FieldBlank(DS->FieldByName("PHOTO")), bsNull);
  // CurValue of a boolean field keeps the boolean variant type.
  EXPECT_EQ(DS->CurValue(DS->FieldByName("ACTIVE")).VarType(), com::varBoolean);
}

// Edits of record 1 make one modified change, and deletes of 2 and 3 make two more. Appending 6
// adds a fourth, and the insert that is deleted again adds nothing.
TEST_F(ClientDataSetTest, EditsInsertsAndDeletesMakeTheDelta) {
  DS->SetData(FivePeople());
  DS->First();
  DS->Edit();
  DS->FieldByName("NAME")->SetAsString("first");
  DS->Post();
  DS->Edit();
  DS->FieldByName("QTY")->Clear();  // a second edit of the same record: one change
  DS->Post();
  EXPECT_EQ(DS->UpdateStatus(), usModified);
  EXPECT_EQ(DS->OldValue(DS->FieldByName("NAME")).AsString(), "name 1");
  EXPECT_EQ(DS->NewValue(DS->FieldByName("NAME")).AsString(), "first");
  DS->Next();
  DS->Delete();  // record 2
  DS->Edit();    // record 3, changed and then deleted: goes as deleted with its loaded values
  DS->FieldByName("QTY")->SetAsInteger(31);
  DS->Post();
  DS->Delete();
  DS->Append();
  DS->FieldByName("ID")->SetAsInteger(6);
  DS->Post();
  EXPECT_EQ(DS->UpdateStatus(), usInserted);
  const int32_t SixRecNo = DS->PacketRecNo();
  // New records are numbered one past the highest loaded number, 5.
  EXPECT_EQ(SixRecNo, 6);
  DS->First();
  DS->Insert();  // inserted and deleted again: leaves no trace
  DS->FieldByName("ID")->SetAsInteger(0);
  DS->Post();
  DS->Delete();
  // Four changes: modified 1, deleted 2, deleted 3 and inserted 6. 5 loaded - 2 deleted + 1
  // appended leaves 4 records.
  EXPECT_EQ(DS->ChangeCount(), 4);
  EXPECT_EQ(DS->RecordCount(), 4);

  const TDecodedPacket D = DecodePacket(Bytes(DS->Delta()));
  EXPECT_EQ(D.Header.Kind, pkDelta);
  // A modified record gives two delta rows, the unmodified original and then its changes, so four
  // changes make five rows.
  ASSERT_EQ(D.Rows.size(), 5u);
  struct TWant { TUpdateStatus Status; int32_t RecNo; };
  const TWant Want[] = {{usUnmodified, 1}, {usModified, 1}, {usDeleted, 2}, {usDeleted, 3}, {usInserted, SixRecNo}};
  for (size_t I = 0; I < 5; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(D.Rows[I].Info.Status, Want[I].Status);
    EXPECT_EQ(D.Rows[I].Info.RecNo, Want[I].RecNo);
  }
  EXPECT_EQ(D.Rows[0].Values[1].Text, "name 1");
  // ID was not touched, NAME was set, and QTY was cleared to null.
  EXPECT_EQ(D.Rows[1].Blanks, (std::vector<TBlankState>{bsNotChanged, bsValue, bsNull}));
  EXPECT_EQ(D.Rows[1].Values[1].Text, "first");
  // Deleted record 3 carries its loaded QTY of 30, not the 31 posted before the delete.
  EXPECT_EQ(D.Rows[3].Values[2].Int, 30);
  EXPECT_EQ(D.Rows[4].Values[0].Int, 6);
  EXPECT_EQ(D.Rows[4].Blanks[1], bsNotChanged);  // never assigned: the insert leaves it out
}

TEST_F(ClientDataSetTest, MergeKeepsTheChangesAndCancelUndoesThem) {
  DS->SetData(FivePeople());
  auto Change = [&] {
    DS->First();
    DS->Edit();
    DS->FieldByName("NAME")->SetAsString("changed");
    DS->Post();
    DS->Next();
    DS->Delete();
    DS->Append();
    DS->FieldByName("ID")->SetAsInteger(9);
    DS->Post();
  };
  Change();
  DS->CancelUpdates();
  EXPECT_EQ(DS->ChangeCount(), 0);
  // CancelUpdates restores data byte-for-byte equal to a freshly built packet.
  EXPECT_EQ(Bytes(DS->Data()), Bytes(FivePeople()));

  Change();
  DS->MergeChangeLog();
  EXPECT_EQ(DS->ChangeCount(), 0);
  EXPECT_TRUE(DecodePacket(Bytes(DS->Delta())).Rows.empty());
  DS->First();
  EXPECT_EQ(DS->FieldByName("NAME")->AsString(), "changed");
  EXPECT_EQ(DS->UpdateStatus(), usUnmodified);
  // Merged changes become plain data: 5 loaded - 1 deleted + 1 appended, all unmodified.
  EXPECT_EQ(DS->RecordCount(), 5);
}

TEST_F(ClientDataSetTest, WithoutTheChangeLogChangesAreNotLogged) {
  DS->SetData(FivePeople());
  // With logging off, edits and inserts change the data directly, and the rows keep unmodified
  // status.
  DS->SetLogChanges(false);
  DS->Edit();
  DS->FieldByName("QTY")->SetAsInteger(1);
  DS->Post();
  DS->Append();
  DS->FieldByName("ID")->SetAsInteger(7);
  DS->Post();
  EXPECT_EQ(DS->UpdateStatus(), usUnmodified);
  EXPECT_EQ(DS->ChangeCount(), 0);
  // The 5 loaded rows plus the one appended row.
  EXPECT_EQ(DecodePacket(Bytes(DS->Data())).Rows.size(), 6u);
}

TEST_F(ClientDataSetTest, ReadOnlyRefusesEditing) {
  DS->SetData(FivePeople());
  DS->SetReadOnly(true);
  EXPECT_THROW(DS->Edit(), vcl::EDatabaseError);
  EXPECT_THROW(DS->Append(), vcl::EDatabaseError);
  EXPECT_THROW(DS->Delete(), vcl::EDatabaseError);
}

TEST_F(ClientDataSetTest, CreatesAnEmptyDataSetFromFieldDefinitions) {
  // With no field definitions there is nothing to build, so CreateDataSet throws.
  EXPECT_THROW(DS->CreateDataSet(), vcl::EDatabaseError);
  // The arguments are name, type, size and required. The required flag and the size of 10 reach
  // the packet header.
  DS->FieldDefs()->Add("CODE", engine::ftString, 10, true);
  DS->FieldDefs()->Add("AMOUNT", engine::ftFloat);
  DS->CreateDataSet();
  EXPECT_TRUE(DS->IsEmpty());
  DS->Append();
  DS->FieldByName("CODE")->SetAsString("A");
  DS->FieldByName("AMOUNT")->SetAsFloat(2.5);
  DS->Post();
  const TDecodedPacket P = DecodePacket(Bytes(DS->Data()));
  ASSERT_EQ(P.Rows.size(), 1u);
  EXPECT_TRUE(P.Header.Fields[0].Required());
  EXPECT_EQ(P.Header.Fields[0].Size, 10);
  EXPECT_EQ(P.Rows[0].Values[1].Float, 2.5);
}

// A dataset that marks every field of a new record "not changed", and counts
// the overridable steps it sees.
class TMarkingDataSet : public TClientDataSet {
 public:
  using TClientDataSet::TClientDataSet;
  // Counts deDataSetScroll events passed through DataEvent.
  int Scrolls = 0;
  // Counts SetStateFieldValue calls made with dsNewValue.
  int NewValueSets = 0;

 protected:
  // Fields are numbered from 1, so every field of a new record starts as bsNotChanged.
  void InitRecord() override {
    for (int I = 1; I <= FieldDefs()->Count(); ++I) SetFieldBlank(I, bsNotChanged);
  }
  void DataEvent(engine::TDataEvent Event, intptr_t Info) override {
    if (Event == engine::deDataSetScroll) ++Scrolls;
    TClientDataSet::DataEvent(Event, Info);
  }

 public:
  void SetStateFieldValue(engine::TDataSetState S, engine::TField* Field, const com::Variant& Value) override {
    if (S == engine::dsNewValue) ++NewValueSets;
    TClientDataSet::SetStateFieldValue(S, Field, Value);
  }
};

TEST(ClientDataSetSteps, RecordInitialisationMarksAndOverridableStepsAreCalled) {
  vcl::TComponent Owner(nullptr);
  auto* DS = new TMarkingDataSet(&Owner);
  engine::TDataSource Source(&Owner);  // scroll events reach a dataset with a data source
  Source.SetDataSet(DS);
  DS->FieldDefs()->Add("A", engine::ftInteger);
  DS->FieldDefs()->Add("B", engine::ftString, 5);
  DS->CreateDataSet();
  // Logging is off, so the appended records are written as plain data rows.
  DS->SetLogChanges(false);
  for (int I = 0; I < 2; ++I) {
    DS->Append();
    DS->FieldByName("A")->SetAsInteger(I);
    DS->Post();
  }
  const TDecodedPacket P = DecodePacket(Bytes(DS->Data()));
  ASSERT_EQ(P.Rows.size(), 2u);
  // A was assigned, so it holds a value. B never was and keeps the bsNotChanged set in InitRecord.
  EXPECT_EQ(P.Rows[0].Blanks, (std::vector<TBlankState>{bsValue, bsNotChanged}));
  DS->First();
  const int Before = DS->Scrolls;
  DS->Next();
  // Moving from the first record to the next raises at least one scroll event.
  EXPECT_GT(DS->Scrolls, Before);
  // Setting a new value changes the record in place, also when read-only.
  DS->SetReadOnly(true);
  // The call goes through the override, which counts it, and then reaches the base, which stores
  // "x" and marks B as having a value.
  DS->SetStateFieldValue(engine::dsNewValue, DS->FieldByName("B"), com::Variant("x"));
  EXPECT_EQ(DS->NewValueSets, 1);
  EXPECT_EQ(DS->FieldByName("B")->AsString(), "x");
  EXPECT_EQ(DS->FieldBlank(DS->FieldByName("B")), bsValue);
}

}  // namespace
}  // namespace packet
