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
constexpr int64_t kUnixToDelphi = 25569;  // days from 1899-12-30 to 1970-01-01

int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  Y -= M <= 2;
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + static_cast<int64_t>(Doe) - 719468;
}

void CivilFromDays(int64_t Z, int64_t& Y, unsigned& M, unsigned& D) {
  Z += 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  Y = static_cast<int64_t>(Yoe) + Era * 400;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  D = Doy - (153 * Mp + 2) / 5 + 1;
  M = Mp < 10 ? Mp + 3 : Mp - 9;
  Y += M <= 2;
}

bool ParseInt(std::string_view S, int64_t& Out) {
  S = std::string_view(S.data(), S.size());
  while (!S.empty() && S.front() == ' ') S.remove_prefix(1);
  while (!S.empty() && S.back() == ' ') S.remove_suffix(1);
  if (!S.empty() && S.front() == '+') S.remove_prefix(1);
  auto [P, Ec] = std::from_chars(S.data(), S.data() + S.size(), Out);
  return Ec == std::errc() && P == S.data() + S.size() && !S.empty();
}

bool ParseFloat(std::string_view S, double& Out) {
  const std::string T = vcl::Trim(S);
  if (T.empty()) return false;
  char* End = nullptr;
  Out = std::strtod(T.c_str(), &End);
  return End == T.c_str() + T.size();
}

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
  if (I < S.size() && (S[I] == 'Z' || S[I] == '+' || S[I] == '-')) I = S.size();  // zone ignored
  if (I != S.size() || H > 23 || N > 59 || Sec > 59) return false;
  Fraction = ((H * 60.0 + N) * 60.0 + Sec + Ms / 1000.0) / 86400.0;
  return true;
}

}  // namespace

std::string FloatToText(double Value) {
  char Buffer[64];
  auto [P, Ec] = std::to_chars(Buffer, Buffer + sizeof(Buffer), Value);
  (void)Ec;
  return std::string(Buffer, P);
}

bool ISOToDateTime(std::string_view Text, double& Value) {
  const std::string T = vcl::Trim(Text);
  std::string_view S(T);
  int Y, M, D;
  if (S.size() >= 10 && S[4] == '-' && S[7] == '-' && Digits(S, 0, 4, Y) && Digits(S, 5, 2, M) &&
      Digits(S, 8, 2, D)) {
    if (M < 1 || M > 12 || D < 1 || D > 31) return false;
    const double Days = static_cast<double>(DaysFromCivil(Y, static_cast<unsigned>(M),
                                                          static_cast<unsigned>(D)) + kUnixToDelphi);
    if (S.size() == 10) {
      Value = Days;
      return true;
    }
    if (S[10] != ' ' && S[10] != 'T') return false;
    double Fraction;
    if (!ParseTime(S, 11, Fraction)) return false;
    Value = Days < 0 ? Days - Fraction : Days + Fraction;
    return true;
  }
  double Fraction;
  if (ParseTime(S, 0, Fraction)) {
    Value = Fraction;
    return true;
  }
  return false;
}

std::string DateTimeToISO(double Value, TFieldType Type) {
  double DayPart = std::trunc(Value);
  double Fraction = std::fabs(Value - DayPart);
  int64_t Ms = std::llround(Fraction * 86400000.0);
  if (Ms >= 86400000) {
    Ms -= 86400000;
    DayPart += Value < 0 ? -1 : 1;
  }
  int64_t Y;
  unsigned M, D;
  CivilFromDays(static_cast<int64_t>(DayPart) - kUnixToDelphi, Y, M, D);
  const int H = static_cast<int>(Ms / 3600000), N = static_cast<int>(Ms / 60000 % 60),
            S = static_cast<int>(Ms / 1000 % 60), Z = static_cast<int>(Ms % 1000);
  char Buffer[48];
  if (Type == ftDate) {
    std::snprintf(Buffer, sizeof Buffer, "%04lld-%02u-%02u", static_cast<long long>(Y), M, D);
  } else if (Type == ftTime) {
    if (Z) std::snprintf(Buffer, sizeof Buffer, "%02d:%02d:%02d.%03d", H, N, S, Z);
    else std::snprintf(Buffer, sizeof Buffer, "%02d:%02d:%02d", H, N, S);
  } else if (Z) {
    std::snprintf(Buffer, sizeof Buffer, "%04lld-%02u-%02u %02d:%02d:%02d.%03d",
                  static_cast<long long>(Y), M, D, H, N, S, Z);
  } else {
    std::snprintf(Buffer, sizeof Buffer, "%04lld-%02u-%02u %02d:%02d:%02d",
                  static_cast<long long>(Y), M, D, H, N, S);
  }
  return Buffer;
}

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
    case ftFloat: case ftCurrency: case ftBCD:
      Out.SetFloat(ValueToFloat(V));
      break;
    case ftDate: case ftTime: case ftDateTime:
      Out.SetText(DateTimeToISO(ValueToDateTime(V), Type));
      break;
    case ftString: case ftFixedChar: case ftWideString: case ftMemo: case ftFmtMemo:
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
  std::string A = ValueToString(Stored, ftUnknown);
  std::string B = ValueToString(Key, ftUnknown);
  if (Partial && A.size() > B.size()) A.resize(B.size());
  return CaseInsensitive ? vcl::SameText(A, B) : A == B;
}

}  // namespace engine::internal
