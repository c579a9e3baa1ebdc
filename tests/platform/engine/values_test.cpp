// Values keep what they are between the database, the engine's fields and
// variants: integers are never cut, dates keep their day, BCD keeps its
// digits.
#include <cmath>

#include "engine_test_util.h"
#include "platform/engine/internal/convert.h"
#include "platform/engine/internal/variant_value.h"

namespace engine::test {
namespace {

using com::Variant;

class ValuesTest : public EngineTest {};

// The inserted values sit just past their declared widths: 2147483648 is INT32_MAX + 1 and
// -2147483649 is INT32_MIN - 1, while 70000 and -40000 fall outside the 16-bit range of
// -32768..32767.
TEST_F(ValuesTest, SQLiteIntegersWiderThanTheirDeclaredTypeAreNeverCut) {
  Exec("CREATE TABLE n(id INTEGER PRIMARY KEY, i INTEGER, s SMALLINT);"
       "INSERT INTO n VALUES (1, 2147483648, 70000), (2, -2147483649, -40000), (3, 5, 7)");
  TQuery Q(nullptr);
  Q.SetDatabaseName("TESTDB");
  Q.SQL()->SetText("SELECT i, s FROM n ORDER BY id");
  Q.Open();
  // Field types follow the declared column types, not the stored values, so every row is read
  // through a field narrower than the widest value.
  ASSERT_EQ(Q.Fields(0)->DataType(), ftInteger);
  ASSERT_EQ(Q.Fields(1)->DataType(), ftSmallint);
  // One case per row in id order: the expected values and the variant type each field's Value must
  // carry. Wide values become varInt64, and values that fit keep the declared type's variant type.
  struct TCase {
    int64_t I, S;
    com::TVarType IType, SType;
  } Cases[] = {{2147483648LL, 70000, com::varInt64, com::varInt64},
               {-2147483649LL, -40000, com::varInt64, com::varInt64},
               {5, 7, com::varInteger, com::varSmallint}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.I);
    // Each iteration reads the current row and Q.Next advances, so the order of Cases must match
    // ORDER BY id.
    const Variant I = Q.Fields(0)->Value(), S = Q.Fields(1)->Value();
    EXPECT_EQ(I.AsInt64(), C.I);
    EXPECT_EQ(I.VarType(), C.IType);
    EXPECT_EQ(S.AsInt64(), C.S);
    EXPECT_EQ(S.VarType(), C.SType);
    // AsLargeInt gives the full 64-bit number on every row, wide or not.
    EXPECT_EQ(Q.Fields(0)->AsLargeInt(), C.I);
    // AsInteger gives the number or refuses it; it never gives another number.
    if (C.I >= INT32_MIN && C.I <= INT32_MAX)
      EXPECT_EQ(Q.Fields(0)->AsInteger(), C.I);
    else
      EXPECT_THROW(Q.Fields(0)->AsInteger(), vcl::EConvertError);
    Q.Next();
  }
}

TEST_F(ValuesTest, TextInANumericColumnReadsAsText) {
  // SQLite keeps what it is given; a value that the declared type does not
  // describe is still data, and reading it must not fail.
  Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, price DOUBLE, day DATE);"
       "INSERT INTO t VALUES (1, 'n/a', 'someday')");
  TQuery Q(nullptr);
  Q.SetDatabaseName("TESTDB");
  Q.SQL()->SetText("SELECT price, day FROM t");
  Q.Open();
  // The DOUBLE and DATE columns give back the stored text as a text Variant, not a number, a date
  // or an error.
  EXPECT_EQ(Q.Fields(0)->Value(), Variant("n/a"));
  EXPECT_EQ(Q.Fields(1)->Value(), Variant("someday"));
}

TEST(DateTexts, EveryFormRoundTripsThroughTheEngine) {
  // In is the source text, Type the field type it is formatted for, and Out the expected text.
  // Rounding is to milliseconds, so .9996 s becomes 1000 ms and carries into the next day, while
  // .9994 s stays .999.
  struct TCase {
    const char* In;
    TFieldType Type;
    const char* Out;
  } Cases[] = {
      // The time of day rounds up to midnight: the next day, on either side of 1899-12-30.
      {"1899-12-29 23:59:59.9996", ftDateTime, "1899-12-30 00:00:00"},
      {"1899-12-29 23:59:59.9994", ftDateTime, "1899-12-29 23:59:59.999"},
      {"1899-12-28 06:00:00", ftDateTime, "1899-12-28 06:00:00"},
      {"2024-02-28 23:59:59.9996", ftDateTime, "2024-02-29 00:00:00"},
      {"1899-12-30 00:00:00.001", ftDateTime, "1899-12-30 00:00:00.001"},
      // Years past 9999 are read back.
      {"10000-01-01", ftDate, "10000-01-01"},
      {"123456-07-08 09:10:11", ftDateTime, "123456-07-08 09:10:11"},
      // Years before 1, as PostgreSQL writes them.
      {"0044-03-15 BC", ftDate, "0044-03-15 BC"},
      {"0001-01-01 BC", ftDate, "0001-01-01 BC"},
      {"0044-03-15 12:00:00 BC", ftDateTime, "0044-03-15 12:00:00 BC"},
      {"0001-12-31 BC", ftDate, "0001-12-31 BC"},
      {"0001-01-01", ftDate, "0001-01-01"},
      {"infinity", ftDate, "infinity"},
      {"-infinity", ftDateTime, "-infinity"},
      {"2024-10-27 02:30:00+02", ftDateTime, "2024-10-27 02:30:00"},
      {"2024-01-01 10:00:00.123456", ftDateTime, "2024-01-01 10:00:00.123"},
      {"12:30:15.5", ftTime, "12:30:15.500"},
  };
  // Text is parsed to a day number, stored as a float and written back in Type's form. The offset
  // in "+02" is dropped without shifting the clock, .123456 is cut to .123, and ftTime always
  // writes three fraction digits, so 15.5 becomes 15.500.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.In);
    double D = 0;
    ASSERT_TRUE(internal::ISOToDateTime(C.In, D));
    TDBValue V;
    V.SetFloat(D);
    EXPECT_EQ(internal::ConvertForType(V, C.Type).Text, C.Out);
  }
  // Text of the field's form stays the database's text; text of another form
  // is written anew.
  const TCase Texts[] = {
      {"2024-10-27 02:30:00+01", ftDateTime, "2024-10-27 02:30:00+01"},
      {" 2024-01-01 10:00:00.123456", ftDateTime, "2024-01-01 10:00:00.123456"},
      {"0044-03-15 BC", ftDate, "0044-03-15 BC"},
      {"infinity", ftDateTime, "infinity"},
      {"12:30:00+02", ftTime, "12:30:00+02"},
      {"2024-02-29 12:30:00", ftDate, "2024-02-29"},
      {"2024-02-29", ftDateTime, "2024-02-29 00:00:00"},
  };
  // Text already in the field's form is kept as given, with its offset, leading space or
  // microseconds. Date text for ftDateTime gains 00:00:00, and date-time text for ftDate loses its
  // time.
  for (const TCase& C : Texts) {
    SCOPED_TRACE(C.In);
    TDBValue V;
    V.SetText(C.In);
    EXPECT_EQ(internal::ConvertForType(V, C.Type).Text, C.Out);
  }
  double D = 0;
  ASSERT_TRUE(internal::ISOToDateTime("0001-12-31 BC", D));
  // 0001-12-31 BC is the day before 0001-01-01, because there is no year zero. Adding one day must
  // give the serial the engine uses for 0001-01-01.
  EXPECT_EQ(D + 1, static_cast<double>(vcl::DaysFromCivil(1, 1, 1) + vcl::UnixDateDelta));
  ASSERT_TRUE(internal::ISOToDateTime("infinity", D));
  // "infinity" parses to positive HUGE_VAL.
  EXPECT_EQ(D, HUGE_VAL);
  // Year zero BC does not exist, so parsing fails instead of giving a date.
  EXPECT_FALSE(internal::ISOToDateTime("0000-01-01 BC", D));
  TDBValue NaN;
  NaN.SetFloat(std::nan(""));
  // NaN has no calendar day, so formatting it as a date throws rather than writing text.
  EXPECT_THROW(internal::ConvertForType(NaN, ftDate), vcl::EConvertError);
}

// Converting to ftBCD always gives text with every digit. The Variant is Currency only when the
// number fits four fraction digits and the Currency range; otherwise it is a string of that same
// text. "1.23456" needs five digits and stays a string, while "1.23450" fits because its fifth
// digit is zero.
TEST(DecimalValues, BCDKeepsEveryDigitAndIsCurrencyOnlyWhenThatIsExact) {
  struct TCase {
    TDBValue In;
    const char* Text;
    com::TVarType Type;
  };
  // Helpers that build a text, float or integer TDBValue for the cases.
  auto T = [](const char* S) { TDBValue V; V.SetText(S); return V; };
  auto F = [](double X) { TDBValue V; V.SetFloat(X); return V; };
  auto I = [](int64_t X) { TDBValue V; V.SetInteger(X); return V; };
  const TCase Cases[] = {
      {T("12345678901234567.89"), "12345678901234567.89", com::varOleStr},
      {T("-0.10"), "-0.10", com::varCurrency},
      {T("+7"), "7", com::varCurrency},
      {T("1.23456"), "1.23456", com::varOleStr},
      {T("1.23450"), "1.23450", com::varCurrency},
      {T("922337203685477.5807"), "922337203685477.5807", com::varCurrency},
      {T("922337203685477.5808"), "922337203685477.5808", com::varOleStr},
      {T("NaN"), "NaN", com::varOleStr},
      {T("1e3"), "1000", com::varCurrency},
      {F(12.34), "12.34", com::varCurrency},
      {F(0.1), "0.1", com::varCurrency},
      {I(-5), "-5", com::varCurrency},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    const TDBValue V = internal::ConvertForType(C.In, ftBCD);
    // Whatever the input kind, the BCD result is held as text.
    EXPECT_EQ(V.Kind, TDBValue::vkText);
    EXPECT_EQ(V.Text, C.Text);
    const Variant Out = internal::DBValueToVariant(V, ftBCD);
    EXPECT_EQ(Out.VarType(), C.Type);
    // Only string results are compared as text here; Currency results are checked by their scaled
    // value below.
    if (C.Type == com::varOleStr) {
      EXPECT_EQ(Out.AsString(), C.Text);
    }
  }
  // Currency stores the value times 10000, so -0.10 becomes -1000.
  EXPECT_EQ(internal::DBValueToVariant(T("-0.10"), ftBCD).AsCurrency().Scaled, -1000);
  // 922337203685477.5807 × 10000 is exactly INT64_MAX, the largest Currency. One more in the last
  // digit overflows and stays a string.
  EXPECT_EQ(internal::DBValueToVariant(T("922337203685477.5807"), ftBCD).AsCurrency().Scaled, INT64_MAX);
  // Text that is not a number and not "NaN" throws.
  EXPECT_THROW(internal::ConvertForType(T("abc"), ftBCD), vcl::EConvertError);
}

}  // namespace
}  // namespace engine::test
