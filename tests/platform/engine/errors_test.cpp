/*
 * Checks the shape of EDBEngineError, the error code constants and their categories, and the
 * packing of SQLSTATE strings into native error numbers. It also checks how SQLite failures map
 * onto engine codes and the date and time encoders behind the version record. The SQLite cases use
 * the EngineTest fixture's temporary database, either through a TDatabase on the TESTDB alias or
 * through a direct PATH.
 */
#include <sqlite3.h>

#include "engine_test_util.h"
#include "platform/engine/engine.h"

namespace engine::test {
namespace {

TEST(EngineError, AlwaysHasAtLeastOneEntry) {
  EDBEngineError Empty(std::vector<TDBError>{});
  // Even an empty error list yields one entry.
  ASSERT_EQ(Empty.ErrorCount(), 1);

  EDBEngineError Two({TDBError(DBIERR_KEYVIOL, 2067, "first"), TDBError(DBIERR_INTERNAL, 0, "second")});
  EXPECT_EQ(Two.ErrorCount(), 2);
  // ErrorCode and NativeError come from the first entry. Code 0x2601 splits into category 0x26 in
  // the high byte and subcode 0x01 in the low byte, and Message joins all entries with newlines.
  EXPECT_EQ(Two.ErrorCode(), 0x2601);
  EXPECT_EQ(Two.Errors(0).Category(), 0x26);
  EXPECT_EQ(Two.Errors(0).SubCode(), 0x01);
  EXPECT_EQ(Two.NativeError(), 2067);
  EXPECT_EQ(Two.Message(), "first\nsecond");
  // It is a database error of the platform.
  const vcl::EDatabaseError& Base = Two;
  EXPECT_STREQ(Base.ClassName(), "EDBEngineError");
}

TEST(EngineError, CodeTableValues) {
  EXPECT_EQ(DBIERR_KEYVIOL, 0x2601);
  EXPECT_EQ(DBIERR_REQDERR, 0x2604);
  EXPECT_EQ(DBIERR_FORIEGNKEYERR, 0x2605);
  EXPECT_EQ(DBIERR_DETAILRECORDSEXIST, 0x2606);
  EXPECT_EQ(DBIERR_INTEGRITYVIOL, 0x260D);
  EXPECT_EQ(DBIERR_OPTRECLOCKFAILED, 0x2813);
  EXPECT_EQ(ErrCat(DBIERR_LOCKED), ERRCAT_LOCKCONFLICT);
  EXPECT_EQ(ErrCat(DBIERR_NOTSUPPORTED), ERRCAT_CAPABILITY);
  EXPECT_EQ(ErrCat(DBIERR_CONNECTIONLOST), ERRCAT_NETWORK);
}

TEST(EngineError, SqlStateEncodingRoundTrips) {
  for (const char* State : {"23505", "40001", "08006", "XX000", "00000", "HV00R"}) {
    SCOPED_TRACE(State);
    // A five-character state of digits and upper-case letters encodes to a positive number and
    // decodes back to the same text.
    const int32_t Native = EncodeSqlState(State);
    EXPECT_GT(Native, 0);
    EXPECT_EQ(DecodeSqlState(Native), State);
  }
  // A four-character state, or one with a lower-case letter, encodes to 0, and 0 decodes to empty
  // text.
  EXPECT_EQ(EncodeSqlState("2350"), 0);
  EXPECT_EQ(EncodeSqlState("23a05"), 0);
  EXPECT_EQ(DecodeSqlState(0), "");
}

class SQLiteErrorTest : public EngineTest {};

TEST_F(SQLiteErrorTest, ConstraintViolationsMapToIntegrityCodes) {
  // The delete case can only fail if the connection enforces foreign keys, which SQLite leaves off
  // unless each connection enables them.
  Exec("CREATE TABLE master(id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL UNIQUE, "
       "qty INTEGER CHECK (qty >= 0));"
       "CREATE TABLE detail(id INTEGER PRIMARY KEY, master_id INTEGER REFERENCES master(id));"
       "INSERT INTO master VALUES (1, 'a', 1);"
       "INSERT INTO detail VALUES (1, 1);");
  TDatabase Db(nullptr);
  Db.SetDatabaseName("ERRDB");
  Db.SetAliasName("TESTDB");
  Db.Open();
  struct TCase {
    const char* SQL;
    uint16_t Code;
    int Native;
  };
  // PRIMARY KEY and UNIQUE both map to KEYVIOL and differ only in their native extended code. A
  // foreign key failure on insert gives FORIEGNKEYERR, and deleting a referenced master row gives
  // DETAILRECORDSEXIST, with the same native code.
  const TCase Cases[] = {
      {"INSERT INTO master VALUES (1, 'b', 1)", DBIERR_KEYVIOL, SQLITE_CONSTRAINT_PRIMARYKEY},
      {"INSERT INTO master VALUES (2, 'a', 1)", DBIERR_KEYVIOL, SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO master VALUES (2, NULL, 1)", DBIERR_REQDERR, SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO master VALUES (2, 'b', -1)", DBIERR_INTEGRITYVIOL, SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO detail VALUES (2, 99)", DBIERR_FORIEGNKEYERR, SQLITE_CONSTRAINT_FOREIGNKEY},
      {"DELETE FROM master WHERE id = 1", DBIERR_DETAILRECORDSEXIST, SQLITE_CONSTRAINT_FOREIGNKEY},
      {"SELECT * FROM missing_table", DBIERR_NOSUCHTABLE, SQLITE_ERROR},
      {"SELEC nonsense", DBIERR_QRYSYNTAX, SQLITE_ERROR},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.SQL);
    try {
      Db.Execute(C.SQL);
      ADD_FAILURE() << "no error";
    } catch (const EDBEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), C.Code);
      EXPECT_EQ(E.NativeError(), C.Native);
      EXPECT_FALSE(E.Errors(0).Message().empty());
    }
  }
}

// A text file is refused at Open with FILECORRUPT. A missing file without CREATE=TRUE gives
// CANTOPENFILE and is not created.
TEST_F(SQLiteErrorTest, FileThatIsNoDatabaseIsRefusedAtOpen) {
  {
    FILE* F = std::fopen(FDir.File("junk.db").c_str(), "wb");
    std::fputs("this is not a database file, just text long enough to have a header....", F);
    std::fclose(F);
  }
  TDatabase Db(nullptr);
  Db.SetDatabaseName("JUNK");
  Db.SetDriverName("SQLITE");
  Db.Params()->Add("PATH=" + FDir.File("junk.db"));
  EXPECT_EQ(EngineErrorCode([&] { Db.Open(); }), DBIERR_FILECORRUPT);
  EXPECT_FALSE(Db.Connected());

  TDatabase Missing(nullptr);
  Missing.SetDatabaseName("MISSING");
  Missing.SetDriverName("SQLITE");
  Missing.Params()->Add("PATH=" + FDir.File("nothing-here.db"));
  EXPECT_EQ(EngineErrorCode([&] { Missing.Open(); }), DBIERR_CANTOPENFILE);
  EXPECT_FALSE(vcl::FileExists(FDir.File("nothing-here.db")));
}

TEST(EngineVersion, RecordAndDecoding) {
  TSysVersion V;
  GetSysVersion(V);
  EXPECT_GE(V.iVersion, 500);
  EXPECT_GT(V.iIntfLevel, 0);
  uint16_t Month, Day;
  int16_t Year;
  DateDecode(V.dateVer, Month, Day, Year);
  EXPECT_GE(Year, 2024);
  EXPECT_GE(Month, 1);
  EXPECT_LE(Month, 12);
  uint16_t Hour, Minute, Ms;
  TimeDecode(V.timeVer, Hour, Minute, Ms);
  EXPECT_LT(Hour, 24);
  EXPECT_LT(Ms, 60000);

  // 2000 is a leap year, so February 29 must survive the round trip.
  DateDecode(DateEncode(2000, 2, 29), Month, Day, Year);
  EXPECT_EQ(Year, 2000);
  EXPECT_EQ(Month, 2);
  EXPECT_EQ(Day, 29);
  // The millisecond part covers the seconds too, so 59999 is the last millisecond of a minute.
  TimeDecode(TimeEncode(23, 59, 59999), Hour, Minute, Ms);
  EXPECT_EQ(Hour, 23);
  EXPECT_EQ(Minute, 59);
  EXPECT_EQ(Ms, 59999);
  // 1 January of year 1 encodes as day 0.
  EXPECT_EQ(DateEncode(1, 1, 1), 0);

  // A negative date and 86400000 ms (24 h × 3600 s × 1000) are both out of range.
  EXPECT_EQ(EngineErrorCode([&] { DateDecode(-1, Month, Day, Year); }), DBIERR_INVALIDPARAM);
  EXPECT_EQ(EngineErrorCode([&] { TimeDecode(86400000, Hour, Minute, Ms); }), DBIERR_INVALIDPARAM);
}

}  // namespace
}  // namespace engine::test
