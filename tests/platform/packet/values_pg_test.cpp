// Values that a provider serves from PostgreSQL and takes back in a delta:
// each must come back exactly as it went, so that the old value of an edit
// still finds its row.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/engine/database.h"
#include "platform/engine/dbtables.h"
#include "tests/platform/engine/engine_test_util.h"
#include "platform/packet/clientds.h"
#include "platform/packet/provider.h"

namespace packet {
namespace {

// The process id gives each test process its own schema on a shared cluster.
std::string Schema() { return "packet_test_" + std::to_string(getpid()); }

class ValuesPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine::test::PgClusterAvailable()) GTEST_SKIP() << "CORVANE_PG_HOST is not set";
    Db = std::make_unique<engine::TDatabase>(nullptr);
    Db->SetDatabaseName("PGVALUES");
    Db->SetDriverName("POSTGRESQL");
    // A zone with daylight saving, for the hour that happens twice.
    engine::test::AddPgClusterParams(*Db->Params(), "-csearch_path=" + Schema() + " -cTimeZone=Europe/Berlin");
    Db->Open();
    // Only the schema is prepared here; each test creates its own tables.
    Db->Execute("DROP SCHEMA IF EXISTS " + Schema() + " CASCADE; CREATE SCHEMA " + Schema());
  }
  void TearDown() override {
    Owner.DestroyComponents();
    if (Db && Db->Connected()) Db->Execute("DROP SCHEMA IF EXISTS " + Schema() + " CASCADE");
    Db.reset();
  }

  // A provider over SQL and a client dataset loaded with its data.
  std::unique_ptr<TClientDataSet> Load(const std::string& SQL) {
    // Each call makes a new query and provider owned by Owner, and Query and Prov point to the
    // latest ones. Earlier ones stay alive until TearDown.
    Query = new engine::TQuery(&Owner);
    Query->SetDatabaseName("PGVALUES");
    Query->SQL()->SetText(SQL);
    Prov = new TProvider(&Owner);
    Prov->SetDataSet(Query);
    auto DS = std::make_unique<TClientDataSet>(nullptr);
    DS->SetData(Prov->Get_Data());
    return DS;
  }

  // Sets note on every record and applies the delta; the error count.
  int32_t EditEveryNote(TClientDataSet& DS, const std::string& Note) {
    // Every record is edited, so each row's old values must locate it again. A zero error count
    // shows that every value came back unchanged.
    for (DS.First(); !DS.Eof(); DS.Next()) {
      DS.Edit();
      DS.FieldByName("note")->SetAsString(Note);
      DS.Post();
    }
    int32_t Errors = -1;
    Prov->ApplyUpdates(DS.Delta(), -1, Errors);
    return Errors;
  }

  // The first column of each row is joined with "|", for example "edited|edited".
  std::string Text(const std::string& SQL) {
    engine::TQuery Q(nullptr);
    Q.SetDatabaseName("PGVALUES");
    Q.SQL()->SetText(SQL);
    Q.Open();
    std::string Out;
    for (; !Q.Eof(); Q.Next()) {
      if (!Out.empty()) Out += "|";
      Out += Q.Fields(0)->AsString();
    }
    return Out;
  }

  std::unique_ptr<engine::TDatabase> Db;
  vcl::TComponent Owner{nullptr};
  engine::TQuery* Query = nullptr;
  TProvider* Prov = nullptr;
};

TEST_F(ValuesPgTest, NumericKeepsEveryDigitAndItsRowCanBeEdited) {
  Db->Execute("CREATE TABLE acct(id INTEGER PRIMARY KEY, bal NUMERIC(20,2), note TEXT);"
              "INSERT INTO acct VALUES (1, 12345678901234567.89, 'a'), (2, -0.10, 'b')");
  auto DS = Load("SELECT id, bal, note FROM acct ORDER BY id");
  const TDecodedPacket P = DecodePacket(PacketBytes(Prov->Get_Data()));
  // NUMERIC becomes ftBCD, with Size holding the scale and Precision the total digit count. The
  // value travels as text. A double could not hold these 19 significant digits exactly.
  ASSERT_EQ(P.Header.Fields[1].DataType, engine::ftBCD);
  EXPECT_EQ(P.Header.Fields[1].Size, 2);        // scale
  EXPECT_EQ(P.Header.Fields[1].Precision, 20);  // digits in all
  EXPECT_EQ(P.Rows[0].Values[1].Text, "12345678901234567.89");
  EXPECT_EQ(P.Rows[1].Values[1].Text, "-0.10");
  DS->First();
  EXPECT_EQ(DS->FieldByName("bal")->AsString(), "12345678901234567.89");
  EXPECT_EQ(EditEveryNote(*DS, "edited"), 0);
  EXPECT_EQ(Text("SELECT note FROM acct ORDER BY id"), "edited|edited");
  EXPECT_EQ(Text("SELECT CAST(bal AS TEXT) FROM acct ORDER BY id"), "12345678901234567.89|-0.10");
}

TEST_F(ValuesPgTest, TimestampWithZoneKeepsItsOffsetSoTheRepeatedHourCanBeEdited) {
  // 02:30 local time happens twice on 2024-10-27 in Berlin: +02 then +01.
  Db->Execute("CREATE TABLE ev(id INTEGER PRIMARY KEY, at TIMESTAMPTZ, note TEXT);"
              "INSERT INTO ev VALUES (1, '2024-10-27 00:30:00+00', 'a'), (2, '2024-10-27 01:30:00+00', 'b')");
  auto DS = Load("SELECT id, at, note FROM ev ORDER BY id");
  DS->First();
  // The two rows show the same local time and differ only in their offset.
  EXPECT_EQ(DS->FieldByName("at")->AsString(), "2024-10-27 02:30:00+02");
  DS->Next();
  EXPECT_EQ(DS->FieldByName("at")->AsString(), "2024-10-27 02:30:00+01");
  EXPECT_EQ(EditEveryNote(*DS, "edited"), 0);
  EXPECT_EQ(Text("SELECT note FROM ev ORDER BY id"), "edited|edited");
}

TEST_F(ValuesPgTest, InfiniteAndBCDatesReadAndTheirRowsCanBeEdited) {
  Db->Execute("CREATE TABLE d(id INTEGER PRIMARY KEY, day DATE, at TIMESTAMP, note TEXT);"
              "INSERT INTO d VALUES (1, 'infinity', '-infinity', 'a'), "
              "(2, '0044-03-15 BC', '0044-03-15 12:00:00 BC', 'b'), (3, '10000-01-01', '2024-01-01 10:00:00.123456', 'c')");
  auto DS = Load("SELECT id, day, at, note FROM d ORDER BY id");
  DS->First();
  // infinity reads as HUGE_VAL and -infinity as -HUGE_VAL.
  EXPECT_EQ(DS->FieldByName("day")->AsDateTime(), HUGE_VAL);
  EXPECT_EQ(DS->FieldByName("at")->AsDateTime(), -HUGE_VAL);
  EXPECT_EQ(DS->FieldByName("day")->Value().AsDate(), HUGE_VAL);
  DS->Next();
  EXPECT_EQ(DS->FieldByName("day")->AsString(), "0044-03-15 BC");
  // 44 BC is the astronomical year -43.
  EXPECT_EQ(DS->FieldByName("day")->AsDateTime(),
            static_cast<double>(vcl::DaysFromCivil(-43, 3, 15) + vcl::UnixDateDelta));
  DS->Next();
  // A five-digit year reads as a day number like any other date.
  EXPECT_EQ(DS->FieldByName("day")->AsDateTime(),
            static_cast<double>(vcl::DaysFromCivil(10000, 1, 1) + vcl::UnixDateDelta));
  EXPECT_EQ(EditEveryNote(*DS, "edited"), 0);
  EXPECT_EQ(Text("SELECT note FROM d ORDER BY id"), "edited|edited|edited");

  // Dates set through the engine are written in the forms the server reads.
  DS = Load("SELECT id, day, at, note FROM d ORDER BY id");
  // Last is row 3.
  DS->Last();
  DS->Edit();
  // Astronomical year -99 is 100 BC and is written back as "0100-01-02 BC". -HUGE_VAL is written
  // as -infinity.
  DS->FieldByName("day")->SetAsDateTime(static_cast<double>(vcl::DaysFromCivil(-99, 1, 2) + vcl::UnixDateDelta));
  DS->FieldByName("at")->SetAsDateTime(-HUGE_VAL);
  DS->Post();
  int32_t Errors = -1;
  Prov->ApplyUpdates(DS->Delta(), -1, Errors);
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(Text("SELECT CAST(day AS TEXT) || ' ' || CAST(at AS TEXT) FROM d WHERE id = 3"), "0100-01-02 BC -infinity");
}

}  // namespace
}  // namespace packet
