/*
 * Provides string trimming, integer parsing and hex formatting, '/'-separated file-name splitting,
 * stat-based existence checks, and conversions between day numbers, civil dates and TDateTime.
 * TDateTime is UnixDateDelta plus days since the Unix epoch. Now stores local wall time in that
 * form, and DateTimeToStr formats it without applying a zone again. Parse failures throw
 * EConvertError, and Abort throws EAbort.
 */
#include "platform/vcl/sysutils.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vcl {

namespace {
constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
constexpr const char* SOperationAborted = "Operation aborted";
}  // namespace

void Abort() { throw EAbort(SOperationAborted); }

std::string Trim(std::string_view S) { return TrimLeft(TrimRight(S)); }

// Every byte up to ' ' counts as blank; the unsigned cast keeps bytes of 0x80 and above from being
// trimmed.
std::string TrimLeft(std::string_view S) {
  size_t I = 0;
  while (I < S.size() && static_cast<unsigned char>(S[I]) <= ' ') ++I;
  return std::string(S.substr(I));
}

std::string TrimRight(std::string_view S) {
  size_t N = S.size();
  while (N > 0 && static_cast<unsigned char>(S[N - 1]) <= ' ') --N;
  return std::string(S.substr(0, N));
}

std::string IntToStr(int64_t Value) { return std::to_string(Value); }

// Emits at least one digit, zero-pads to Digits and never truncates: (255, 4) gives "00FF" and (0,
// 0) gives "0".
std::string IntToHex(uint64_t Value, int Digits) {
  static const char* Hex = "0123456789ABCDEF";
  std::string R;
  do {
    R.insert(R.begin(), Hex[Value & 15]);
    Value >>= 4;
  } while (Value != 0);
  while (static_cast<int>(R.size()) < Digits) R.insert(R.begin(), '0');
  return R;
}

namespace {
// Trims, takes an optional sign, then '$' or "0x" for hex. The decimal limit lets
// "-9223372036854775808" through: U is INT64_MAX+1 and 0-U wraps to INT64_MIN. Hex takes any
// 64-bit pattern, so "$FFFFFFFFFFFFFFFF" gives -1.
bool ParseInt64(std::string_view S, int64_t& Value) {
  std::string T = Trim(S);
  std::string_view V = T;
  bool Negative = false;
  if (!V.empty() && (V[0] == '-' || V[0] == '+')) {
    Negative = V[0] == '-';
    V.remove_prefix(1);
  }
  int Base = 10;
  if (!V.empty() && V[0] == '$') {
    Base = 16;
    V.remove_prefix(1);
  } else if (V.size() > 1 && V[0] == '0' && (V[1] == 'x' || V[1] == 'X')) {
    Base = 16;
    V.remove_prefix(2);
  }
  if (V.empty()) return false;
  uint64_t U = 0;
  auto [Ptr, Ec] = std::from_chars(V.data(), V.data() + V.size(), U, Base);
  // The digits must fill the rest of the string, so "12a", "--5" and a bare "0x" (empty at the
  // check above) all fail.
  if (Ec != std::errc() || Ptr != V.data() + V.size()) return false;
  if (Base == 10) {
    if (Negative ? U > uint64_t(INT64_MAX) + 1 : U > uint64_t(INT64_MAX)) return false;
    Value = Negative ? static_cast<int64_t>(0 - U) : static_cast<int64_t>(U);
  } else {
    Value = static_cast<int64_t>(U);
    if (Negative) Value = -Value;
  }
  return true;
}
}  // namespace

bool TryStrToInt(std::string_view S, int32_t& Value) {
  int64_t V;
  // Narrowing rejects anything outside int32, so "$FFFFFFFF" (4294967295) fails here although
  // StrToInt64 accepts it.
  if (!ParseInt64(S, V) || V < INT32_MIN || V > INT32_MAX) return false;
  Value = static_cast<int32_t>(V);
  return true;
}

int32_t StrToInt(std::string_view S) {
  int32_t V;
  if (!TryStrToInt(S, V)) throw EConvertError(Format(SInvalidInteger, S));
  return V;
}

int64_t StrToInt64(std::string_view S) {
  int64_t V;
  if (!ParseInt64(S, V)) throw EConvertError(Format(SInvalidInteger, S));
  return V;
}

int32_t StrToIntDef(std::string_view S, int32_t Default) {
  int32_t V;
  return TryStrToInt(S, V) ? V : Default;
}

// ASCII only: the first character is a letter or '_', and the rest may also be digits.
bool IsValidIdent(std::string_view S) {
  if (S.empty()) return false;
  auto Alpha = [](char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_'; };
  if (!Alpha(S[0])) return false;
  for (char C : S)
    if (!Alpha(C) && !(C >= '0' && C <= '9')) return false;
  return true;
}

// Only '/' separates, and the slash is kept: "dir/a.txt" gives "dir/".
std::string ExtractFilePath(std::string_view FileName) {
  size_t P = FileName.rfind('/');
  return P == std::string_view::npos ? std::string() : std::string(FileName.substr(0, P + 1));
}

std::string ExtractFileName(std::string_view FileName) {
  size_t P = FileName.rfind('/');
  return std::string(P == std::string_view::npos ? FileName : FileName.substr(P + 1));
}

std::string ExtractFileExt(std::string_view FileName) {
  size_t Slash = FileName.rfind('/');
  size_t Dot = FileName.rfind('.');
  // A dot inside a directory name is not an extension: "a.d/b" gives "", while "b.tar.gz" gives
  // ".gz".
  if (Dot == std::string_view::npos || (Slash != std::string_view::npos && Dot < Slash))
    return std::string();
  return std::string(FileName.substr(Dot));
}

std::string ChangeFileExt(std::string_view FileName, std::string_view Extension) {
  std::string Ext = ExtractFileExt(FileName);
  // "a/b.txt" with ".log" gives "a/b.log"; a name without an extension just gets Extension
  // appended.
  std::string R(FileName.substr(0, FileName.size() - Ext.size()));
  R += Extension;
  return R;
}

bool FileExists(const std::string& FileName) {
  struct stat St;
  // False both for directories and when stat fails.
  return stat(FileName.c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}

bool DirectoryExists(const std::string& Name) {
  struct stat St;
  return stat(Name.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

// Counts days from 1970-01-01 in the Gregorian calendar, with years starting in March so the leap
// day falls last. For 1970-01-01: Y=1969, Era=4, Yoe=369, Doy=306, Doe=135080, and
// 4*146097+135080-719468 = 0.
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  Y -= M <= 2;
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + static_cast<int64_t>(Doe) - 719468;
}

// Inverse of DaysFromCivil: Z=0 becomes 719468, which walks back to 1970, month 1, day 1.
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

TDateTime Now() {
  using namespace std::chrono;
  const auto Since = system_clock::now().time_since_epoch();
  const double Seconds = duration_cast<microseconds>(Since).count() / 1e6;
  std::time_t T = static_cast<std::time_t>(Seconds);
  std::tm Local{};
  localtime_r(&T, &Local);
  // Adds the zone offset in force at this moment, so the fraction of the day is local wall time.
  const double LocalSeconds = Seconds + Local.tm_gmtoff;
  return UnixDateDelta + LocalSeconds / 86400.0;
}

std::string DateTimeToStr(TDateTime Value) {
  const double Seconds = (Value - UnixDateDelta) * 86400.0;
  // gmtime_r formats the stored local value without a second zone shift. Adding 0.0005 s keeps a
  // value a hair below a whole second, from floating-point error, from truncating to the previous
  // second.
  std::time_t T = static_cast<std::time_t>(Seconds + 0.0005);
  std::tm Tm{};
  gmtime_r(&T, &Tm);
  char Buf[32];
  std::strftime(Buf, sizeof Buf, "%Y-%m-%d %H:%M:%S", &Tm);
  return Buf;
}

std::string SysErrorMessage(int ErrorCode) {
  char Buf[256];
  // Returning the result as a string relies on the strerror_r form that returns a char pointer,
  // which may point at a static message rather than Buf.
  return strerror_r(ErrorCode, Buf, sizeof Buf);
}

}  // namespace vcl
