/*
 * Converts TDBValue values for the engine's field types. Date values are day numbers with the time
 * of day as the fraction, and ReadDateText and TryDateTimeToISO map between them and ISO-like
 * text, including the BC years and infinities PostgreSQL writes. The ValueTo* functions turn any
 * value kind into one scalar, and ConvertForType picks among them for a field type. ValuesMatch
 * compares a stored value with a search key by number where it can and by text otherwise. Failed
 * conversions raise vcl::EConvertError.
 */
#include "platform/engine/internal/convert.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/engine/dbconsts.h"
#include "platform/vcl/sysutils.h"

namespace engine::internal {

namespace {

using consts::SInvalidBoolean;
using consts::SInvalidDateTime;
using consts::SInvalidInteger;
constexpr const char* SInvalidNumber = consts::SInvalidFloat;

using vcl::CivilFromDays;
using vcl::DaysFromCivil;

// Trims spaces only and allows one leading '+', which from_chars would reject. The whole text must
// be digits after an optional '-'; an empty text or one outside int64_t range gives false.
bool ParseInt(std::string_view S, int64_t& Out) {
  S = std::string_view(S.data(), S.size());
  while (!S.empty() && S.front() == ' ') S.remove_prefix(1);
  while (!S.empty() && S.back() == ' ') S.remove_suffix(1);
  if (!S.empty() && S.front() == '+') S.remove_prefix(1);
  auto [P, Ec] = std::from_chars(S.data(), S.data() + S.size(), Out);
  return Ec == std::errc() && P == S.data() + S.size() && !S.empty();
}

// The whole trimmed text must be consumed by strtod, so "12abc" gives false.
bool ParseFloat(std::string_view S, double& Out) {
  const std::string T = vcl::Trim(S);
  if (T.empty()) return false;
  char* End = nullptr;
  Out = std::strtod(T.c_str(), &End);
  return End == T.c_str() + T.size();
}

// Reads exactly N decimal digits at Pos; false if the text is too short or any of them is not a
// digit.
bool Digits(std::string_view S, size_t Pos, size_t N, int& Out) {
  if (Pos + N > S.size()) return false;
  Out = 0;
  for (size_t I = Pos; I < Pos + N; ++I) {
    if (S[I] < '0' || S[I] > '9') return false;
    Out = Out * 10 + (S[I] - '0');
  }
  return true;
}

// "hh:nn[:ss[.zzz]]" at Pos to the end; fraction of a day.
bool ParseTime(std::string_view S, size_t Pos, double& Fraction) {
  // Example: "12:30:15.5" gives ((12 * 60 + 30) * 60 + 15 + 0.5) / 86400 = 45015.5 / 86400.
  int H, N, Sec = 0;
  double Ms = 0;
  if (!Digits(S, Pos, 2, H) || Pos + 2 >= S.size() || S[Pos + 2] != ':' ||
      !Digits(S, Pos + 3, 2, N))
    return false;
  size_t I = Pos + 5;
  if (I < S.size() && S[I] == ':') {
    if (!Digits(S, I + 1, 2, Sec)) return false;
    I += 3;
    if (I < S.size() && S[I] == '.') {
      double Scale = 100;
      ++I;
      while (I < S.size() && S[I] >= '0' && S[I] <= '9') {
        Ms += (S[I] - '0') * Scale;
        Scale /= 10;
        ++I;
      }
    }
  }
  while (I < S.size() && S[I] == ' ') ++I;
  // A zone suffix ends the parse wherever it starts, so "10:00+01" reads as 10:00 with the offset
  // dropped.
  if (I < S.size() && (S[I] == 'Z' || S[I] == '+' || S[I] == '-')) I = S.size();  // zone ignored
  if (I != S.size() || N > 59 || Sec > 59) return false;
  // 24:00:00 is the end of the day (PostgreSQL writes it for a time).
  if (H > 24 || (H == 24 && (N != 0 || Sec != 0 || Ms != 0))) return false;
  Fraction = ((H * 60.0 + N) * 60.0 + Sec + Ms / 1000.0) / 86400.0;
  return true;
}

}  // namespace

// Writes the shortest text that reads back to the same double, for example 0.1 as "0.1".
std::string FloatToText(double Value) {
  char Buffer[64];
  auto [P, Ec] = std::to_chars(Buffer, Buffer + sizeof(Buffer), Value);
  (void)Ec;
  return std::string(Buffer, P);
}

namespace {

// The largest day number either way that a date text is made of: about a
// million years, past what any database stores, and well inside int64_t.
constexpr double MaxDays = 4.0e8;

bool EndsWithNoCase(std::string_view S, std::string_view Tail) {
  return S.size() >= Tail.size() && vcl::SameTextAscii(S.substr(S.size() - Tail.size()), Tail);
}

}  // namespace

// Same as ReadDateText without reporting the form.
bool ISOToDateTime(std::string_view Text, double& Value) {
  TFieldType Form;
  return ReadDateText(Text, Value, Form);
}

// Example: with " BC" the year counts back, so year 44 BC becomes civil year 1 - 44 = -43 and year
// 1 BC becomes 0. The year is read with up to seven digits and needs at least four, and the date
// needs its full six further characters. A text of the time alone gives only the fraction of a
// day, with form ftTime; infinities give HUGE_VAL of that sign and form ftUnknown.
bool ReadDateText(std::string_view Text, double& Value, TFieldType& Form) {
  const std::string T = vcl::Trim(Text);
  std::string_view S(T);
  if (vcl::SameTextAscii(S, "infinity") || vcl::SameTextAscii(S, "+infinity")) {
    Value = HUGE_VAL;
    Form = ftUnknown;
    return true;
  }
  if (vcl::SameTextAscii(S, "-infinity")) {
    Value = -HUGE_VAL;
    Form = ftUnknown;
    return true;
  }
  // "yyyy-mm-dd[ time] BC": the year counted back from 1 BC, as PostgreSQL
  // writes dates before year 1.
  const bool BC = EndsWithNoCase(S, " BC");
  if (BC) {
    S.remove_suffix(3);
    while (!S.empty() && S.back() == ' ') S.remove_suffix(1);
  }
  // The year has four digits or more.
  size_t YearDigits = 0;
  while (YearDigits < S.size() && YearDigits < 7 && S[YearDigits] >= '0' && S[YearDigits] <= '9') ++YearDigits;
  int Y, M, D;
  if (YearDigits >= 4 && S.size() >= YearDigits + 6 && S[YearDigits] == '-' && S[YearDigits + 3] == '-' &&
      Digits(S, 0, YearDigits, Y) && Digits(S, YearDigits + 1, 2, M) && Digits(S, YearDigits + 4, 2, D)) {
    if (M < 1 || M > 12 || D < 1 || D > 31) return false;
    if (BC && Y < 1) return false;
    const int64_t Year = BC ? 1 - static_cast<int64_t>(Y) : Y;
    // UnixDateDelta shifts the civil day count so that -1 is 1899-12-29, as the comment below
    // states.
    const double Days = static_cast<double>(DaysFromCivil(Year, static_cast<unsigned>(M),
                                                          static_cast<unsigned>(D)) + vcl::UnixDateDelta);
    const size_t DateEnd = YearDigits + 6;
    if (S.size() == DateEnd) {
      Value = Days;
      Form = ftDate;
      return true;
    }
    if (S[DateEnd] != ' ' && S[DateEnd] != 'T') return false;
    double Fraction;
    if (!ParseTime(S, DateEnd + 1, Fraction)) return false;
    // Before 1899-12-30 the day counts down and the time of day still counts
    // up: -1.25 is 1899-12-29 06:00.
    Value = Days < 0 ? Days - Fraction : Days + Fraction;
    Form = ftDateTime;
    return true;
  }
  if (BC) return false;
  double Fraction;
  if (ParseTime(S, 0, Fraction)) {
    Value = Fraction;
    Form = ftTime;
    return true;
  }
  return false;
}

// Inverse of ReadDateText: infinities write "infinity" for any type except ftTime, while NaN or a
// value beyond MaxDays gives false. Civil year 0 and below are written as BC years, 0 as "0001
// BC". Milliseconds are written only when non-zero. ftDate writes only the date, ftTime only the
// time, and any other type both.
bool TryDateTimeToISO(double Value, TFieldType Type, std::string& Out) {
  if (std::isinf(Value) && Type != ftTime) {
    Out = Value > 0 ? "infinity" : "-infinity";
    return true;
  }
  if (!std::isfinite(Value) || std::fabs(Value) > MaxDays) return false;
  double DayPart = std::trunc(Value);
  const double Fraction = std::fabs(Value - DayPart);
  // Example: -1.25 gives DayPart -1 and Fraction 0.25, so 6 * 3600000 ms, that is 06:00 on day -1.
  int64_t Ms = std::llround(Fraction * 86400000.0);
  // Example: 1.9999999999 rounds to 86400000 ms, so it is written as day 2 at 00:00:00.
  if (Ms >= 86400000) {
    // The time of day rounds up to midnight: the next calendar day, which is
    // one day number up on both sides of 1899-12-30 (-1.9999... is the end of
    // 1899-12-29, whose next day is 0).
    Ms -= 86400000;
    DayPart += 1;
  }
  int64_t Y;
  unsigned M, D;
  CivilFromDays(static_cast<int64_t>(DayPart) - vcl::UnixDateDelta, Y, M, D);
  const bool BC = Y < 1;
  const long long Year = BC ? static_cast<long long>(1 - Y) : static_cast<long long>(Y);
  const char* Era = BC ? " BC" : "";
  const int H = static_cast<int>(Ms / 3600000), N = static_cast<int>(Ms / 60000 % 60),
            S = static_cast<int>(Ms / 1000 % 60), Z = static_cast<int>(Ms % 1000);
  char Buffer[64];
  if (Type == ftDate) {
    std::snprintf(Buffer, sizeof Buffer, "%04lld-%02u-%02u%s", Year, M, D, Era);
  } else if (Type == ftTime) {
    if (Z) std::snprintf(Buffer, sizeof Buffer, "%02d:%02d:%02d.%03d", H, N, S, Z);
    else std::snprintf(Buffer, sizeof Buffer, "%02d:%02d:%02d", H, N, S);
  } else if (Z) {
    std::snprintf(Buffer, sizeof Buffer, "%04lld-%02u-%02u %02d:%02d:%02d.%03d%s", Year, M, D, H, N, S, Z, Era);
  } else {
    std::snprintf(Buffer, sizeof Buffer, "%04lld-%02u-%02u %02d:%02d:%02d%s", Year, M, D, H, N, S, Era);
  }
  Out = Buffer;
  return true;
}

// Raises EConvertError where TryDateTimeToISO gives false.
std::string DateTimeToISO(double Value, TFieldType Type) {
  std::string Out;
  if (!TryDateTimeToISO(Value, Type, Out))
    throw vcl::EConvertError(vcl::Format(SInvalidDateTime, FloatToText(Value)));
  return Out;
}

namespace {

// Whether S is a plain decimal literal: an optional sign, digits, and an
// optional point with further digits; at least one digit.
bool IsDecimalLiteral(std::string_view S) {
  size_t I = 0;
  if (I < S.size() && (S[I] == '-' || S[I] == '+')) ++I;
  bool Digit = false, Point = false;
  for (; I < S.size(); ++I) {
    if (S[I] >= '0' && S[I] <= '9') Digit = true;
    else if (S[I] == '.' && !Point) Point = true;
    else return false;
  }
  return Digit;
}

// Fixed notation, never an exponent, so 1e20 is written "100000000000000000000".
std::string FixedText(double Value) {
  if (std::isnan(Value)) return "NaN";
  if (std::isinf(Value)) return Value > 0 ? "Infinity" : "-Infinity";
  char Buffer[400];
  auto [P, Ec] = std::to_chars(Buffer, Buffer + sizeof(Buffer), Value, std::chars_format::fixed);
  (void)Ec;
  return std::string(Buffer, P);
}

}  // namespace

// Gives the exact decimal text of a value for BCD: literal texts pass through with a leading '+'
// removed, the three special values are spelled one way whatever their case, and other number
// texts are reparsed, so "1.5e2" becomes "150". Null gives an empty text; any other text raises
// EConvertError.
std::string DecimalText(const TDBValue& V) {
  switch (V.Kind) {
    case TDBValue::vkNull: return std::string();
    case TDBValue::vkInteger: return std::to_string(V.Int);
    case TDBValue::vkFloat: return FixedText(V.Float);
    default: {
      const std::string T = vcl::Trim(V.Text);
      if (IsDecimalLiteral(T)) return T[0] == '+' ? T.substr(1) : T;
      if (vcl::SameTextAscii(T, "NaN")) return "NaN";
      if (vcl::SameTextAscii(T, "Infinity") || vcl::SameTextAscii(T, "+Infinity")) return "Infinity";
      if (vcl::SameTextAscii(T, "-Infinity")) return "-Infinity";
      double F;
      if (ParseFloat(T, F)) return FixedText(F);
      throw vcl::EConvertError(vcl::Format(SInvalidNumber, V.Text));
    }
  }
}

// Integers of a Boolean field read "True" or "False"; doubles of a date, time or date-time field
// are written as ISO text; every other kind answers its text as stored.
std::string ValueToString(const TDBValue& V, TFieldType Type) {
  switch (V.Kind) {
    case TDBValue::vkNull: return std::string();
    case TDBValue::vkInteger:
      if (Type == ftBoolean) return V.Int ? "True" : "False";
      return std::to_string(V.Int);
    case TDBValue::vkFloat:
      if (Type == ftDate || Type == ftTime || Type == ftDateTime) return DateTimeToISO(V.Float, Type);
      return FloatToText(V.Float);
    default: return V.Text;
  }
}

// Text is tried as an integer first so that large values keep every digit, then as a double
// rounded half away from zero ("12.6" gives 13). The 9.2e18 limit keeps the rounding inside
// int64_t; null gives 0.
int64_t ValueToInt64(const TDBValue& V) {
  switch (V.Kind) {
    case TDBValue::vkNull: return 0;
    case TDBValue::vkInteger: return V.Int;
    case TDBValue::vkFloat:
      if (!std::isfinite(V.Float) || std::fabs(V.Float) > 9.2e18)
        throw vcl::EConvertError(vcl::Format(SInvalidInteger, FloatToText(V.Float)));
      return std::llround(V.Float);
    default: {
      int64_t R;
      if (ParseInt(V.Text, R)) return R;
      double F;
      if (ParseFloat(V.Text, F) && std::isfinite(F) && std::fabs(F) < 9.2e18) return std::llround(F);
      throw vcl::EConvertError(vcl::Format(SInvalidInteger, V.Text));
    }
  }
}

// Number text is tried first; date text then gives its day number, so a time of "06:00" reads as
// 0.25.
double ValueToFloat(const TDBValue& V) {
  switch (V.Kind) {
    case TDBValue::vkNull: return 0;
    case TDBValue::vkInteger: return static_cast<double>(V.Int);
    case TDBValue::vkFloat: return V.Float;
    default: {
      double F;
      if (ParseFloat(V.Text, F)) return F;
      if (ISOToDateTime(V.Text, F)) return F;
      throw vcl::EConvertError(vcl::Format(SInvalidNumber, V.Text));
    }
  }
}

// Compares in upper case after trimming, so " yes " is true; an empty text is false and any other
// word raises EConvertError.
bool ValueToBool(const TDBValue& V) {
  switch (V.Kind) {
    case TDBValue::vkNull: return false;
    case TDBValue::vkInteger: return V.Int != 0;
    case TDBValue::vkFloat: return V.Float != 0;
    default: {
      const std::string T = vcl::UpperCaseAscii(vcl::Trim(V.Text));
      if (T == "TRUE" || T == "T" || T == "Y" || T == "YES" || T == "1") return true;
      if (T == "FALSE" || T == "F" || T == "N" || T == "NO" || T == "0" || T.empty()) return false;
      throw vcl::EConvertError(vcl::Format(SInvalidBoolean, V.Text));
    }
  }
}

// Integers and doubles are taken as day numbers as they are; null gives day 0.
double ValueToDateTime(const TDBValue& V) {
  switch (V.Kind) {
    case TDBValue::vkNull: return 0;
    case TDBValue::vkInteger: return static_cast<double>(V.Int);
    case TDBValue::vkFloat: return V.Float;
    default: {
      double R;
      if (ISOToDateTime(V.Text, R)) return R;
      throw vcl::EConvertError(vcl::Format(SInvalidDateTime, V.Text));
    }
  }
}

// Null stays null for every type. Booleans are stored as integers 0 or 1, BCD as decimal text,
// dates as text, and byte fields as a blob of the value's text; types not listed are copied
// unchanged.
TDBValue ConvertForType(const TDBValue& V, TFieldType Type) {
  TDBValue Out;
  if (V.IsNull()) return Out;
  switch (Type) {
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint:
      Out.SetInteger(ValueToInt64(V));
      break;
    case ftBoolean:
      Out.SetInteger(ValueToBool(V) ? 1 : 0);
      break;
    case ftFloat: case ftCurrency:
      Out.SetFloat(ValueToFloat(V));
      break;
    case ftBCD:
      // Exact: the decimal text, never through a double.
      Out.SetText(DecimalText(V));
      break;
    case ftDate: case ftTime: case ftDateTime: {
      // Text already of the type's form stays as it is: the database's own
      // text keeps what a date value would lose (microseconds, the zone
      // offset of a timestamptz), and the old value of an edit must still
      // equal the row.
      if (V.Kind == TDBValue::vkText) {
        double D;
        TFieldType Form;
        // Example: a date-time text with microseconds and a "+01" offset reads as form ftDateTime
        // and is kept, trimmed, for ftDateTime; a date-only text for ftDateTime is rewritten with
        // 00:00:00. Infinities are kept for every type except ftTime.
        if (ReadDateText(V.Text, D, Form) && (Form == Type || (Form == ftUnknown && Type != ftTime))) {
          Out.SetText(vcl::Trim(V.Text));
          break;
        }
      }
      Out.SetText(DateTimeToISO(ValueToDateTime(V), Type));
      break;
    }
    case ftString: case ftFixedChar: case ftWideString: case ftMemo: case ftFmtMemo:
      // ftUnknown makes a double written as a plain number here, never as a date.
      Out.SetText(ValueToString(V, ftUnknown));
      break;
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftParadoxOle:
    case ftDBaseOle: case ftTypedBinary: {
      const std::string T = ValueToString(V, ftUnknown);
      Out.SetBlob(T.data(), T.size());
      break;
    }
    default:
      Out = V;
      break;
  }
  return Out;
}

// Null matches only null. Integer and double pairs compare numerically, so 2 matches 2.0. Number
// against text parses the text, so a stored "12.50" matches a key of 12.5; text that does not
// parse falls through to comparing texts. Partial cuts the stored text to the key's length, making
// it a prefix match.
bool ValuesMatch(const TDBValue& Stored, const TDBValue& Key, bool CaseInsensitive, bool Partial) {
  if (Stored.IsNull() || Key.IsNull()) return Stored.IsNull() && Key.IsNull();
  switch (Stored.Kind) {
    case TDBValue::vkInteger:
      if (Key.Kind == TDBValue::vkFloat) return static_cast<double>(Stored.Int) == Key.Float;
      if (Key.Kind == TDBValue::vkInteger) return Stored.Int == Key.Int;
      break;
    case TDBValue::vkFloat:
      if (Key.Kind == TDBValue::vkFloat) return Stored.Float == Key.Float;
      if (Key.Kind == TDBValue::vkInteger) return Stored.Float == static_cast<double>(Key.Int);
      break;
    default:
      break;
  }
  // A decimal held as text (BCD) against a number.
  const bool StoredNumber = Stored.Kind == TDBValue::vkInteger || Stored.Kind == TDBValue::vkFloat;
  const bool KeyNumber = Key.Kind == TDBValue::vkInteger || Key.Kind == TDBValue::vkFloat;
  if (StoredNumber != KeyNumber) {
    double F;
    if (ParseFloat(StoredNumber ? Key.Text : Stored.Text, F))
      return F == ValueToFloat(StoredNumber ? Stored : Key);
  }
  std::string A = ValueToString(Stored, ftUnknown);
  std::string B = ValueToString(Key, ftUnknown);
  if (Partial && A.size() > B.size()) A.resize(B.size());
  return CaseInsensitive ? vcl::SameText(A, B) : A == B;
}

}  // namespace engine::internal
