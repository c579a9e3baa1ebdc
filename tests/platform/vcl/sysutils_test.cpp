/*
 * Checks the text helpers against the exact results the tests spell out: Format placeholders and
 * its refusals, case-insensitive comparison (locale-aware and ASCII-only), integer parsing and
 * identifier validation, file-name parts, exception classes and codes, and conversion between
 * civil dates and day counts.
 */
#include "platform/vcl/sysutils.h"

#include <gtest/gtest.h>

namespace vcl {
namespace {

// The cases cover these rules. A precision on %d pads with zeros. %x prints uppercase hex, and
// both %x and %u treat a negative argument as 32 bits. "%1:s" picks an argument by index, "*"
// takes the width from the next argument, and %n adds thousands separators.
TEST(Format, FollowsTheRunTimeLibrarysPlaceholderRules) {
  struct Case {
    std::string Got, Want;
  } Cases[] = {
      {Format("%s %d.%.2d (%s)", "Linux", 6, 1, "Debian"), "Linux 6.01 (Debian)"},
      {Format("%.2d", 0), "00"},
      {Format("%.3d", -7), "-007"},
      {Format("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Format("%x", 255), "FF"},
      {Format("%.4x", 255), "00FF"},
      {Format("%x", -1), "FFFFFFFF"},
      {Format("%u", -1), "4294967295"},
      {Format("%.3s", "abcdef"), "abc"},
      {Format("%1:s-%0:s", "a", "b"), "b-a"},
      {Format("%*d", 4, 7), "   7"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%n", 1234567.5), "1,234,567.50"},
      {Format("100%%"), "100%"},
      {Format("%s_%d", std::string("Name"), 3), "Name_3"},
      {Format("%d", int64_t(-9000000000)), "-9000000000"},
  };
  for (const auto& C : Cases) EXPECT_EQ(C.Got, C.Want);
}

// Each call fails in a different way: a wrong type for the placeholder, a missing argument, a lone
// % and an unknown type letter. All of them throw EConvertError with the same message fragment.
TEST(Format, RefusesPlaceholdersThatDoNotFitTheirArgument) {
  for (auto Call : {+[] { return Format("%d", "text"); }, +[] { return Format("%s", 5); },
                    +[] { return Format("%d %d", 5); }, +[] { return Format("%"); },
                    +[] { return Format("%q", 1); }}) {
    try {
      Call();
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& E) {
      EXPECT_NE(std::string(E.what()).find("invalid or incompatible with argument"), std::string::npos);
    }
  }
}

TEST(Text, LocaleComparisonIgnoresCaseOfEveryLetter) {
  EXPECT_TRUE(SameText("CLERK", "clerk"));
  EXPECT_TRUE(SameText("ÄRGER", "ärger"));
  EXPECT_TRUE(SameText("ΣΟΦΙΑ", "σοφια"));
  EXPECT_FALSE(SameText("clerk", "clerks"));
  EXPECT_LT(CompareText("apple", "Banana"), 0);
  EXPECT_GT(CompareText("b", "A"), 0);
  EXPECT_EQ(AnsiUpperCase("ärger"), "ÄRGER");
  EXPECT_EQ(AnsiLowerCase("ÄRGER"), "ärger");
  // Bytes that are not UTF-8 compare by value and do not crash.
  EXPECT_FALSE(SameText(std::string("\xff"), std::string("\xfe")));
  EXPECT_TRUE(SameText(std::string("a\xff"), std::string("A\xff")));
}

TEST(Text, AsciiComparisonFoldsOnlyAToZ) {
  EXPECT_TRUE(SameTextAscii("MaxConnections", "MAXCONNECTIONS"));
  // Only A to Z are folded, so non-ASCII letters keep their case.
  EXPECT_FALSE(SameTextAscii("ärger", "ÄRGER"));
  EXPECT_EQ(UpperCaseAscii("ärger"), "äRGER");
  // The result is exactly -1 or 1, and when one string is a prefix of the other, the shorter one
  // sorts first.
  EXPECT_EQ(CompareTextAscii("abc", "ABD"), -1);
  EXPECT_EQ(CompareTextAscii("abc", "AB"), 1);
}

TEST(Conversions, IntegersAndIdentifiers) {
  // Surrounding spaces are accepted. The next lines check the full 32-bit minimum, a "$" hex
  // prefix, and a value one past the maximum falling back to the default.
  EXPECT_EQ(StrToInt(" 42 "), 42);
  EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
  EXPECT_EQ(StrToInt("$FF"), 255);
  EXPECT_EQ(StrToIntDef("x", 7), 7);
  EXPECT_EQ(StrToIntDef("2147483648", 7), 7);
  try {
    StrToInt("12a");
    ADD_FAILURE();
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "'12a' is not a valid integer value");
  }
  EXPECT_TRUE(IsValidIdent("_a1"));
  EXPECT_FALSE(IsValidIdent("1a"));
  EXPECT_FALSE(IsValidIdent("a-b"));
  EXPECT_FALSE(IsValidIdent(""));
}

TEST(FileNames, PartsAndExtensions) {
  EXPECT_EQ(ExtractFilePath("/opt/corvane/Corvane.dat"), "/opt/corvane/");
  EXPECT_EQ(ExtractFileName("/opt/corvane/Corvane.dat"), "Corvane.dat");
  // A dot in a directory name is not taken as an extension.
  EXPECT_EQ(ExtractFileExt("/opt/c.d/corvane"), "");
  // With no extension present, ChangeFileExt appends the new one.
  EXPECT_EQ(ChangeFileExt("/opt/corvane", ".log"), "/opt/corvane.log");
  EXPECT_EQ(ChangeFileExt("/opt/Corvane.dat", ".bak"), "/opt/Corvane.bak");
}

TEST(Exceptions, CarryTheirClassAndCode) {
  EOleSysError E("failed", static_cast<int32_t>(0x80004005));
  EXPECT_EQ(E.ErrorCode(), static_cast<int32_t>(0x80004005));
  EXPECT_STREQ(E.ClassName(), "EOleSysError");
  EXPECT_STREQ(EOutOfMemory().what(), "Out of memory");
  EXPECT_THROW(Abort(), EAbort);
  try {
    throw EReadError("Stream read error");
  } catch (const EStreamError& S) {
    EXPECT_STREQ(S.ClassName(), "EReadError");
  }
}

}  // namespace
}  // namespace vcl

namespace vcl {
namespace {

TEST(Dates, CivilDaysRoundTripAcrossEras) {
  struct Case {
    int64_t Y;
    unsigned M, D;
    int64_t Days;
  } Cases[] = {{1970, 1, 1, 0}, {1899, 12, 30, -UnixDateDelta}, {2000, 2, 29, 11016},
               {1, 1, 1, -719162}, {9999, 12, 31, 2932896}, {1600, 3, 1, -135080}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Days);
    EXPECT_EQ(DaysFromCivil(C.Y, C.M, C.D), C.Days);
    int64_t Y;
    unsigned M, D;
    CivilFromDays(C.Days, Y, M, D);
    EXPECT_EQ(Y, C.Y);
    EXPECT_EQ(M, C.M);
    EXPECT_EQ(D, C.D);
  }
  // The integer part of a date-time counts days and the fraction is the time of day, so
  // UnixDateDelta + 0.5 is noon on 1970-01-01.
  EXPECT_EQ(DateTimeToStr(UnixDateDelta + 0.5), "1970-01-01 12:00:00");
}

}  // namespace
}  // namespace vcl
