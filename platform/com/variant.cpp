#include "platform/com/variant.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>

#include "platform/com/comconst.h"
#include "platform/com/internal/format.h"

namespace com {

using Int128 = __int128;

namespace internal {

// A string block starts at count 1 for the Variant that made it; AddRefPayload and ReleasePayload
// move RefCount, and the release that takes it from 1 deletes the block.
struct TVarString {
  explicit TVarString(std::string V) : Value(std::move(V)) {}
  std::atomic<int32_t> RefCount{1};
  std::string Value;
};

// One array dimension; ElementCount may be 0, and HighBound then is LowBound - 1 (LowBound 5,
// count 0 gives 4).
struct TVarBound {
  int32_t LowBound;
  int32_t ElementCount;
  // LowBound + ElementCount - 1, which the creation checked to be an int32_t.
  int32_t HighBound() const { return static_cast<int32_t>(int64_t{LowBound} + ElementCount - 1); }
  // VarIdentical compares whole Bounds vectors with this, so two arrays must agree on every
  // dimension's low bound and count.
  friend bool operator==(const TVarBound&, const TVarBound&) = default;
};

// Shared, counted array storage. Elements of fixed size live in Bytes; strings,
// references and variants live in Items as variants of the element type.
class TVarArray {
 public:
  // Starts at 1 for the creating Variant; VarArrayMutable copies the block whenever this is not 1
  // before a write.
  std::atomic<int32_t> RefCount{1};
  // The element tag without the varArray flag; Get and Put switch on it.
  TVarType ElementType = varVariant;
  // Nonzero (from VarTypeElementSize) selects packed storage in Bytes; zero selects Items.
  size_t ElementSize = 0;
  // The product of all dimension counts, kept at or below kMaxElements by CheckedElements.
  int64_t Count = 0;
  // In Position the first dimension varies fastest and the last one slowest.
  std::vector<TVarBound> Bounds;
  std::vector<uint8_t> Bytes;
  std::vector<Variant> Items;

  // Pos is a flat index that is not range-checked here; VarArrayGet and VarArrayGetFlat check it
  // first.
  Variant Get(int64_t Pos) const;
  void Put(int64_t Pos, const Variant& Value);
  int64_t Position(std::span<const int32_t> Indices) const;

  // The value of an integer-typed variant, which keeps it sign- or
  // zero-extended in its 64-bit slot.
  static __int128 IntegerPayload(const Variant& V) {
    // A varUInt64 whose slot has all bits set reads as 2^64 - 1, not -1; every other type reads
    // the slot as signed.
    return V.FType == varUInt64 ? __int128(static_cast<uint64_t>(V.FData.Int64)) : __int128(V.FData.Int64);
  }
};

}  // namespace internal

using internal::TVarArray;
using internal::TVarBound;
using internal::TVarString;

namespace {

// Unknown tags give nullptr, so VarTypeAsText prints them as hexadecimal.
const char* TypeName(TVarType T) {
  switch (T) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varDispatch: return "Dispatch";
    case varError: return "Error";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varUnknown: return "Unknown";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varUInt64: return "UInt64";
    default: return nullptr;
  }
}

[[noreturn]] void VarError(const char* Text) { throw EVariantError(Text); }

// Raised when the source type cannot become the target at all; OverflowError below is for a value
// that converts but falls outside the target's range.
[[noreturn]] void ConvertError(TVarType From, TVarType To) {
  throw EVariantError(internal::FormatText(comconst::SVarTypeCouldNotConvert,
                                           VarTypeAsText(From).c_str(), VarTypeAsText(To).c_str()));
}

[[noreturn]] void OverflowError(TVarType From, TVarType To) {
  throw EVariantError(internal::FormatText(comconst::SVarTypeConvertOverflow,
                                           VarTypeAsText(From).c_str(), VarTypeAsText(To).c_str()));
}

bool IsIntegerType(TVarType T) {
  switch (T) {
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

// Exactly the types for which VarTypeElementSize is nonzero, which are the types stored packed in
// an array's Bytes.
bool IsFixedElementType(TVarType T) {
  return IsIntegerType(T) || T == varSingle || T == varDouble || T == varCurrency ||
         T == varDate || T == varBoolean || T == varError;
}

// Types an array may hold; strings, interfaces and variants go into Items.
bool IsElementType(TVarType T) {
  return IsFixedElementType(T) || T == varOleStr || T == varDispatch || T == varUnknown ||
         T == varVariant;
}

// Only spaces and tabs are trimmed; line breaks stay and make parsing fail.
std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

// Case folds ASCII a-z only; every other byte must match exactly.
bool SameAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 32);
    if (X != Y) return false;
  }
  return true;
}

// Optional sign, then a "$" or "0x" hex prefix, then digits that must fit a uint64_t magnitude;
// "-$FF" gives -255. A second sign fails, since from_chars into an unsigned type takes none.
bool ParseInteger(std::string_view S, Int128& Value) {
  S = TrimBlanks(S);
  bool Negative = false;
  if (!S.empty() && (S.front() == '-' || S.front() == '+')) {
    Negative = S.front() == '-';
    S.remove_prefix(1);
  }
  int Base = 10;
  if (!S.empty() && S.front() == '$') {
    Base = 16;
    S.remove_prefix(1);
  } else if (S.size() > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
    Base = 16;
    S.remove_prefix(2);
  }
  if (S.empty()) return false;
  uint64_t U = 0;
  auto [End, Ec] = std::from_chars(S.data(), S.data() + S.size(), U, Base);
  // The digits must use up the whole rest, so "12abc" fails instead of reading 12.
  if (Ec != std::errc() || End != S.data() + S.size()) return false;
  // Int128 holds the negated full uint64_t magnitude, so the negation cannot overflow.
  Value = Negative ? -Int128(U) : Int128(U);
  return true;
}

// from_chars takes no leading '+', so one is stripped first; out-of-range values and the texts
// from_chars reads as infinity or NaN all fail.
bool ParseFloat(std::string_view S, double& Value) {
  S = TrimBlanks(S);
  if (!S.empty() && S.front() == '+') S.remove_prefix(1);
  if (S.empty()) return false;
  auto [End, Ec] = std::from_chars(S.data(), S.data() + S.size(), Value);
  if (Ec == std::errc::result_out_of_range) return false;
  return Ec == std::errc() && End == S.data() + S.size() && std::isfinite(Value);
}

// --- Dates: days since 1899-12-30, the fraction is the time of day.

constexpr double kMinDate = -657434.0;  // 0100-01-01
// Exclusive upper limit; AsDate takes only values in [kMinDate, kMaxDate).
constexpr double kMaxDate = 2958466.0;  // 10000-01-01, exclusive
constexpr int64_t kMsPerDay = 86400000;

// Days since 1899-12-30 of a calendar date, and back.
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  // CivilFromDays below undoes the same UnixDateDelta shift, so the pair round-trips a day number.
  return vcl::DaysFromCivil(Y, M, D) + vcl::UnixDateDelta;
}

void CivilFromDays(int64_t Days, int64_t& Y, unsigned& M, unsigned& D) {
  vcl::CivilFromDays(Days - vcl::UnixDateDelta, Y, M, D);
}

// For negative values the magnitude of the fraction is the time of day, as ParseDate builds it:
// -1.25 gives day -1 and 21600000 ms, so the result is the date of day -1 followed by 06:00:00.
std::string DateToText(double Value) {
  double IntPart = std::trunc(Value);
  int64_t Days = static_cast<int64_t>(IntPart);
  int64_t Ms = std::llround(std::fabs(Value - IntPart) * kMsPerDay);
  // A fraction that rounds up to a whole day prints 23:59:59 rather than 24:00:00; the day is not
  // advanced.
  if (Ms >= kMsPerDay) Ms = kMsPerDay - 1;
  // The milliseconds are dropped from the text, so a value parsed with ".500" prints without it.
  int64_t Seconds = Ms / 1000;
  std::string Time = internal::FormatText("%02d:%02d:%02d", static_cast<int>(Seconds / 3600),
                                          static_cast<int>(Seconds / 60 % 60),
                                          static_cast<int>(Seconds % 60));
  // Day 0 with a time prints the time alone, and so does -0.5, whose trunc is day 0; day 0 at
  // exactly midnight prints its date.
  if (Days == 0 && Ms != 0) return Time;
  int64_t Y;
  unsigned M, D;
  CivilFromDays(Days, Y, M, D);
  std::string Date = internal::FormatText("%04d-%02u-%02u", static_cast<int>(Y), M, D);
  return Ms == 0 ? Date : Date + " " + Time;
}

// Reads N digits as an unsigned number.
bool TakeDigits(std::string_view& S, size_t Min, size_t Max, unsigned& Value) {
  size_t N = 0;
  Value = 0;
  while (N < S.size() && N < Max && S[N] >= '0' && S[N] <= '9') Value = Value * 10 + (S[N++] - '0');
  // With too few digits S is left untouched; reading stops at Max, so "12345" with Max 4 gives
  // 1234 and leaves "5".
  if (N < Min) return false;
  S.remove_prefix(N);
  return true;
}

// Consumes the character only when it matches, so callers can try alternatives in turn.
bool TakeChar(std::string_view& S, char C) {
  if (S.empty() || S.front() != C) return false;
  S.remove_prefix(1);
  return true;
}

// "hh:nn[:ss[.zzz]]" as a fraction of a day.
bool ParseTime(std::string_view& S, double& Fraction) {
  // Hours take one or two digits and minutes exactly two; seconds are optional, and a fraction of
  // one to three digits counts as milliseconds.
  unsigned H, N, Sec = 0, Ms = 0;
  if (!TakeDigits(S, 1, 2, H) || !TakeChar(S, ':') || !TakeDigits(S, 2, 2, N)) return false;
  if (TakeChar(S, ':')) {
    if (!TakeDigits(S, 2, 2, Sec)) return false;
    if (TakeChar(S, '.')) {
      std::string_view Before = S;
      if (!TakeDigits(S, 1, 3, Ms)) return false;
      // Pads the fraction to three digits: ".5" reads 5 with one digit, and two multiplications by
      // 10 give 500 ms.
      for (size_t Len = Before.size() - S.size(); Len < 3; ++Len) Ms *= 10;
    }
  }
  // Ranges are checked only after the whole parse, so "24:00" and "12:60" fail.
  if (H > 23 || N > 59 || Sec > 59) return false;
  // 06:30 gives (6 * 60 + 30) * 60 * 1000 = 23400000 ms, and 23400000 / 86400000 = 0.2708333.
  Fraction = static_cast<double>(((H * 60 + N) * 60 + Sec) * 1000 + Ms) / kMsPerDay;
  return true;
}

// "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]" (or with "T"), or a time alone.
bool ParseDate(std::string_view S, double& Value) {
  S = TrimBlanks(S);
  std::string_view Copy = S;
  double Fraction = 0;
  // The time-alone attempt works on a copy, so when it fails S is still whole for the date parse.
  if (ParseTime(Copy, Fraction) && Copy.empty()) {
    Value = Fraction;
    return true;
  }
  unsigned Y, M, D;
  if (!TakeDigits(S, 4, 4, Y) || !TakeChar(S, '-') || !TakeDigits(S, 1, 2, M) ||
      !TakeChar(S, '-') || !TakeDigits(S, 1, 2, D))
    return false;
  // Years below 100 fail, matching kMinDate; the day is checked against the month's length with a
  // Gregorian leap day.
  if (Y < 100 || M < 1 || M > 12 || D < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool Leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (D > kDays[M - 1] + (M == 2 && Leap ? 1 : 0)) return false;
  if (!S.empty()) {
    // Date and time are joined by one space or a 'T'; any text left after the time fails.
    if (!TakeChar(S, ' ') && !TakeChar(S, 'T')) return false;
    if (!ParseTime(S, Fraction) || !S.empty()) return false;
  }
  int64_t Days = DaysFromCivil(Y, M, D);
  // Before day 0 the fraction is subtracted, so day -1 at 06:00 becomes -1.25, the form DateToText
  // reads back.
  Value = Days >= 0 ? static_cast<double>(Days) + Fraction : static_cast<double>(Days) - Fraction;
  return true;
}

// %G with 7 significant digits for Single and 15 for Double, as AsString passes; NaN and the
// infinities get fixed names instead of the C library's spelling.
std::string FloatToText(double Value, int Digits) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  return internal::FormatText("%.*G", Digits, Value);
}

// Scaled holds ten-thousandths; negating in unsigned arithmetic keeps INT64_MIN exact. -12345
// gives "-1.2345" and 15000 gives "1.5", since trailing zeros of the fraction are cut.
std::string CurrencyToText(int64_t Scaled) {
  bool Negative = Scaled < 0;
  uint64_t U = Negative ? uint64_t(0) - static_cast<uint64_t>(Scaled) : static_cast<uint64_t>(Scaled);
  std::string S = std::to_string(U / 10000);
  unsigned Frac = static_cast<unsigned>(U % 10000);
  if (Frac != 0) {
    std::string F = internal::FormatText("%04u", Frac);
    while (F.back() == '0') F.pop_back();
    S += "." + F;
  }
  return Negative ? "-" + S : S;
}

// nearbyint rounds under the current rounding mode, which by default sends ties to even: 2.5 gives
// 2 and 3.5 gives 4. The bound keeps the cast within the range Int128 can hold.
Int128 RoundHalfEven(double Value, TVarType From, TVarType To) {
  if (!std::isfinite(Value) || std::fabs(Value) >= 1.7e38) OverflowError(From, To);
  return static_cast<Int128>(std::nearbyint(Value));
}

// Ties go to even in scaled units: 25000 gives 2, 35000 gives 4, and -35000 gives -4, because Q
// truncates toward zero and -3 & 1 is 1.
Int128 CurrencyToInteger(int64_t Scaled) {
  Int128 Q = Scaled / 10000, R = Scaled % 10000;
  if (R > 5000 || (R == 5000 && (Q & 1))) ++Q;
  if (R < -5000 || (R == -5000 && (Q & 1))) --Q;
  return Q;
}

// --- The conversion core

Int128 IntegerValue(const Variant& V);  // for the integer types only

// Builds the exact value in Int128 first and range-checks it only at the end. Boolean True is -1,
// so True to Byte overflows. A string tries integer syntax first, so hex reads, then float syntax,
// which is rounded. Error codes convert only to Integer and LongWord.
Int128 ToInteger(const Variant& V, TVarType To, Int128 Min, Int128 Max) {
  const TVarType From = V.VarType();
  Int128 R;
  switch (From) {
    case varEmpty: R = 0; break;
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varUInt64:
      R = IntegerValue(V);
      break;
    case varBoolean: R = V.AsBoolean() ? -1 : 0; break;
    case varSingle: case varDouble: case varDate: R = RoundHalfEven(V.AsDouble(), From, To); break;
    case varCurrency: R = CurrencyToInteger(V.AsCurrency().Scaled); break;
    case varOleStr: {
      double D;
      if (ParseInteger(V.StringRef(), R)) break;
      if (!ParseFloat(V.StringRef(), D)) ConvertError(From, To);
      R = RoundHalfEven(D, From, To);
      break;
    }
    case varError:
      if (To != varInteger && To != varLongWord) ConvertError(From, To);
      R = V.AsError();
      break;
    default: ConvertError(From, To);
  }
  // AsByte on Integer 300 gives R = 300 > 255, which raises an overflow error rather than
  // wrapping.
  if (R < Min || R > Max) OverflowError(From, To);
  return R;
}

// Boolean True gives -1.0. Strings take float syntax only, so hexadecimal text fails here. Null,
// Error, interfaces and arrays raise a conversion error.
double ToDouble(const Variant& V, TVarType To) {
  const TVarType From = V.VarType();
  switch (From) {
    case varEmpty: return 0;
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varUInt64:
      return static_cast<double>(IntegerValue(V));
    case varBoolean: return V.AsBoolean() ? -1 : 0;
    case varSingle: case varDouble: case varDate: return V.AsDouble();
    case varCurrency: return static_cast<double>(V.AsCurrency().Scaled) / TCurrency::Scale;
    case varOleStr: {
      double D;
      if (!ParseFloat(V.StringRef(), D)) ConvertError(From, To);
      return D;
    }
    default: ConvertError(From, To);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and counting

Variant::Variant(std::string Value) : FType(varOleStr) {
  // The new block starts at count 1, owned by this Variant.
  FData.String = new TVarString(std::move(Value));
}

// Builds a Double variant and converts it through AsCurrency, so the same scaling, rounding and
// overflow check apply.
Variant Variant::FromCurrency(double Value) {
  Variant V(Value);
  return Variant(V.AsCurrency());
}

// The whole 64-bit slot is zeroed before the pointer is stored, so no bytes beside a narrower
// pointer are left over; the Variant then holds its own reference.
void Variant::SetInterface(TVarType Type, IUnknown* Value) noexcept {
  FType = Type;
  FData.Int64 = 0;
  FData.Unknown = Value;
  if (Value) Value->AddRef();
}

// The exact test for varOleStr comes first; a string array's tag also carries the varArray bit, so
// it fails that test and reaches the array branch. A null interface is skipped.
void Variant::AddRefPayload() const noexcept {
  if (FType == varOleStr) {
    FData.String->RefCount.fetch_add(1, std::memory_order_relaxed);
  } else if (FType & varArray) {
    FData.Array->RefCount.fetch_add(1, std::memory_order_relaxed);
  } else if (FData.Unknown) {
    FData.Unknown->AddRef();
  }
}

// A fetch_sub that returns 1 marks the last holder; acq_rel makes the other holders' earlier
// writes visible to the thread that deletes.
void Variant::ReleasePayload() noexcept {
  if (FType == varOleStr) {
    if (FData.String->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete FData.String;
  } else if (FType & varArray) {
    if (FData.Array->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete FData.Array;
  } else if (FData.Unknown) {
    FData.Unknown->Release();
  }
}

namespace {
// Forwards to TVarArray::IntegerPayload, so the UInt64 rule for reading the slot lives in one
// place.
Int128 IntegerValue(const Variant& V) { return TVarArray::IntegerPayload(V); }
}  // namespace

// ---------------------------------------------------------------------------
// Conversions

int8_t Variant::AsShortInt() const {
  // Each integer getter reads its own type straight from the slot; any other type goes through
  // ToInteger with the target's range, so AsShortInt on Integer 200 raises and on Double 2.5 gives
  // 2.
  if (FType == varShortInt) return static_cast<int8_t>(FData.Int64);
  return static_cast<int8_t>(ToInteger(*this, varShortInt, INT8_MIN, INT8_MAX));
}
uint8_t Variant::AsByte() const {
  if (FType == varByte) return static_cast<uint8_t>(FData.Int64);
  return static_cast<uint8_t>(ToInteger(*this, varByte, 0, UINT8_MAX));
}
int16_t Variant::AsSmallint() const {
  if (FType == varSmallint) return static_cast<int16_t>(FData.Int64);
  return static_cast<int16_t>(ToInteger(*this, varSmallint, INT16_MIN, INT16_MAX));
}
uint16_t Variant::AsWord() const {
  if (FType == varWord) return static_cast<uint16_t>(FData.Int64);
  return static_cast<uint16_t>(ToInteger(*this, varWord, 0, UINT16_MAX));
}
int32_t Variant::AsInteger() const {
  if (FType == varInteger) return static_cast<int32_t>(FData.Int64);
  return static_cast<int32_t>(ToInteger(*this, varInteger, INT32_MIN, INT32_MAX));
}
uint32_t Variant::AsLongWord() const {
  if (FType == varLongWord) return static_cast<uint32_t>(FData.Int64);
  // An error code reads as its 32-bit pattern.
  if (FType == varError) return static_cast<uint32_t>(FData.Int64);
  return static_cast<uint32_t>(ToInteger(*this, varLongWord, 0, UINT32_MAX));
}
int64_t Variant::AsInt64() const {
  if (FType == varInt64) return FData.Int64;
  return static_cast<int64_t>(ToInteger(*this, varInt64, INT64_MIN, INT64_MAX));
}
uint64_t Variant::AsUInt64() const {
  if (FType == varUInt64) return static_cast<uint64_t>(FData.Int64);
  return static_cast<uint64_t>(ToInteger(*this, varUInt64, 0, Int128(UINT64_MAX)));
}

// Finite values beyond the float range raise; an infinite or NaN double stored in the Variant
// passes the test and converts to the same float value.
float Variant::AsSingle() const {
  if (FType == varSingle) return FData.Single;
  double D = ToDouble(*this, varSingle);
  if (std::isfinite(D) && std::fabs(D) > std::numeric_limits<float>::max())
    OverflowError(FType, varSingle);
  return static_cast<float>(D);
}

// Date shares the double payload and is returned as its day number; Single widens exactly.
double Variant::AsDouble() const {
  if (FType == varDouble || FType == varDate) return FData.Double;
  if (FType == varSingle) return FData.Single;
  return ToDouble(*this, varDouble);
}

// Integer-like sources stay exact: ToInteger bounds them to INT64 / Scale, so the multiplication
// cannot overflow. Other sources are scaled as doubles, rounded to nearest, and raise once the
// scaled magnitude reaches the literal limit.
TCurrency Variant::AsCurrency() const {
  switch (FType) {
    case varCurrency: return TCurrency{FData.Int64};
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varUInt64:
    case varBoolean: case varEmpty: {
      // Boolean True becomes -1 here and then -1 in currency, scaled.
      Int128 I = ToInteger(*this, varCurrency, INT64_MIN / TCurrency::Scale, INT64_MAX / TCurrency::Scale);
      return TCurrency{static_cast<int64_t>(I * TCurrency::Scale)};
    }
    default: {
      double D = ToDouble(*this, varCurrency) * TCurrency::Scale;
      if (!std::isfinite(D) || std::fabs(D) >= 9.2233720368547758e18) OverflowError(FType, varCurrency);
      return TCurrency{static_cast<int64_t>(std::nearbyint(D))};
    }
  }
}

vcl::TDateTime Variant::AsDate() const {
  if (FType == varDate) return FData.Double;
  if (FType == varOleStr) {
    double D;
    if (!ParseDate(StringRef(), D)) ConvertError(FType, varDate);
    return D;
  }
  double D = ToDouble(*this, varDate);
  if (!(D >= kMinDate && D < kMaxDate)) OverflowError(FType, varDate);
  return D;
}

// Null, Error, interfaces and arrays (their tag carries the varArray bit) all reach the default
// and raise.
std::string Variant::AsString() const {
  switch (FType) {
    case varEmpty: return std::string();
    case varOleStr: return FData.String->Value;
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64:
      // These types keep their values sign- or zero-extended in the 64-bit slot, so printing it
      // signed is exact; only UInt64 needs the unsigned read.
      return std::to_string(FData.Int64);
    case varUInt64: return std::to_string(static_cast<uint64_t>(FData.Int64));
    case varSingle: return FloatToText(FData.Single, 7);
    case varDouble: return FloatToText(FData.Double, 15);
    case varCurrency: return CurrencyToText(FData.Int64);
    case varDate: return DateToText(FData.Double);
    case varBoolean: return FData.Bool ? "True" : "False";
    default: ConvertError(FType, varOleStr);
  }
}

// Any nonzero number is true. Strings read "True" or "False" in any case after trimming, else as a
// number, so " 0.0 " is false and "yes" raises.
bool Variant::AsBoolean() const {
  switch (FType) {
    case varBoolean: return FData.Bool != 0;
    case varEmpty: return false;
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varUInt64:
    case varCurrency:
      return FData.Int64 != 0;
    case varSingle: return FData.Single != 0;
    case varDouble: case varDate: return FData.Double != 0;
    case varOleStr: {
      std::string_view S = TrimBlanks(FData.String->Value);
      if (SameAscii(S, "True")) return true;
      if (SameAscii(S, "False")) return false;
      double D;
      if (ParseFloat(S, D)) return D != 0;
      ConvertError(FType, varBoolean);
    }
    default: ConvertError(FType, varBoolean);
  }
}

// Integers in [INT32_MIN, UINT32_MAX] are taken as their low 32 bits, so UINT32_MAX and -1 give
// the same code.
HRESULT Variant::AsError() const {
  if (FType == varError) return static_cast<HRESULT>(FData.Int64);
  if (IsIntegerType(FType)) {
    Int128 I = IntegerValue(*this);
    if (I < INT32_MIN || I > UINT32_MAX) OverflowError(FType, varError);
    return static_cast<HRESULT>(static_cast<uint32_t>(I));
  }
  ConvertError(FType, varError);
}

// The returned pointer holds its own counted reference. A null Dispatch or Unknown gives an empty
// pointer; an Unknown without IDispatch raises a conversion error.
TComPtr<IDispatch> Variant::AsDispatch() const {
  switch (FType) {
    case varEmpty: return {};
    case varDispatch: return TComPtr<IDispatch>(static_cast<IDispatch*>(FData.Unknown));
    case varUnknown: {
      if (!FData.Unknown) return {};
      TComPtr<IDispatch> D = TComPtr<IUnknown>(FData.Unknown).As<IDispatch>();
      if (!D) ConvertError(FType, varDispatch);
      return D;
    }
    default: ConvertError(FType, varDispatch);
  }
}

// A Dispatch payload is returned through the same IUnknown-typed slot, with a new counted
// reference.
TComPtr<IUnknown> Variant::AsUnknown() const {
  switch (FType) {
    case varEmpty: return {};
    case varDispatch:
    case varUnknown: return TComPtr<IUnknown>(FData.Unknown);
    default: ConvertError(FType, varUnknown);
  }
}

// The reference points into the shared string block and stays valid while this Variant keeps that
// block.
const std::string& Variant::StringRef() const {
  if (FType != varOleStr) ConvertError(FType, varOleStr);
  return FData.String->Value;
}

// ---------------------------------------------------------------------------
// Type tests

bool VarIsOrdinal(const Variant& V) { return IsIntegerType(V.VarType()); }

// Currency and Date count as float types here, even though Currency is stored as a scaled integer.
bool VarIsFloat(const Variant& V) {
  TVarType T = V.VarType();
  return T == varSingle || T == varDouble || T == varCurrency || T == varDate;
}

bool VarIsNumeric(const Variant& V) { return VarIsOrdinal(V) || VarIsFloat(V); }

// Only the tag is tested, so a byte array of any number of dimensions matches.
bool VarIsByteArray(const Variant& V) {
  return V.VarType() == (varArray | varByte);
}

// Unknown base types print as "$" and four hex digits; an array tag gets the prefix "Array ".
std::string VarTypeAsText(TVarType Type) {
  const char* Name = TypeName(Type & varTypeMask);
  std::string S = Name ? Name : internal::FormatText("$%04X", static_cast<unsigned>(Type & varTypeMask));
  return (Type & varArray) ? "Array " + S : S;
}

// A same-type request returns a copy. An array target needs an array source, no flag besides
// varArray, and an element type arrays allow; each element then passes through Put, so one element
// that fails to convert makes the whole call raise.
Variant VarAsType(const Variant& V, TVarType Type) {
  const TVarType From = V.VarType();
  if (Type == From) return V;
  if (Type & varArray) {
    TVarType Element = Type & varTypeMask;
    if (!V.IsArray() || (Type & ~(varArray | varTypeMask)) || !IsElementType(Element))
      ConvertError(From, Type);
    const TVarArray& Source = VarArrayRef(V);
    std::vector<int32_t> Bounds;
    // VarArrayCreate takes low/high pairs, so each bound is rebuilt into that form and the result
    // has the source's shape.
    for (const TVarBound& B : Source.Bounds) {
      Bounds.push_back(B.LowBound);
      Bounds.push_back(B.HighBound());
    }
    Variant Result = VarArrayCreate(Bounds, Element);
    TVarArray& Target = VarArrayMutable(Result);
    for (int64_t I = 0; I < Source.Count; ++I) Target.Put(I, Source.Get(I));
    return Result;
  }
  // No array converts to a scalar type.
  if (V.IsArray()) ConvertError(From, Type);
  switch (Type) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varShortInt: return Variant(V.AsShortInt());
    case varByte: return Variant(V.AsByte());
    case varSmallint: return Variant(V.AsSmallint());
    case varWord: return Variant(V.AsWord());
    case varInteger: return Variant(V.AsInteger());
    case varLongWord: return Variant(V.AsLongWord());
    case varInt64: return Variant(V.AsInt64());
    case varUInt64: return Variant(V.AsUInt64());
    case varSingle: return Variant(V.AsSingle());
    case varDouble: return Variant(V.AsDouble());
    case varCurrency: return Variant(V.AsCurrency());
    case varDate: return Variant::FromDate(V.AsDate());
    case varOleStr: return Variant(V.AsString());
    case varBoolean: return Variant(V.AsBoolean());
    case varError: return Variant::FromError(V.AsError());
    case varDispatch: return Variant(V.AsDispatch());
    case varUnknown: return Variant::FromUnknown(V.AsUnknown().Get());
    // A varVariant request keeps V as it is, whatever its type.
    case varVariant: return V;
    default: VarError(comconst::SVarBadType);
  }
}

// Only Null maps to the empty string; an interface or an array still raises through AsString.
std::string VarToStr(const Variant& V) { return V.IsNull() ? std::string() : V.AsString(); }

std::string VarToStrDef(const Variant& V, std::string_view Default) {
  return V.IsNull() ? std::string(Default) : V.AsString();
}

// ---------------------------------------------------------------------------
// Comparison

namespace {

TVariantRelationship Relate(Int128 A, Int128 B) {
  return A == B ? TVariantRelationship::vrEqual
                : (A < B ? TVariantRelationship::vrLessThan : TVariantRelationship::vrGreaterThan);
}

// A NaN on either side gives vrNotEqual, even when it is compared with itself.
TVariantRelationship Relate(double A, double B) {
  if (A == B) return TVariantRelationship::vrEqual;
  if (A < B) return TVariantRelationship::vrLessThan;
  if (A > B) return TVariantRelationship::vrGreaterThan;
  return TVariantRelationship::vrNotEqual;  // NaN
}

bool IsNumberLike(TVarType T) {
  return IsIntegerType(T) || T == varBoolean || T == varSingle || T == varDouble ||
         T == varCurrency || T == varDate;
}

// Boolean counts as the exact integer -1 or 0 in comparisons.
bool IsExactInteger(TVarType T) { return IsIntegerType(T) || T == varBoolean; }

}  // namespace

TVariantRelationship VarCompareValue(const Variant& A, const Variant& B) {
  using enum TVariantRelationship;
  const TVarType TA = A.VarType(), TB = B.VarType();
  // Null equals only Null; against any other value the result is vrNotEqual, never an order.
  if (TA == varNull || TB == varNull) return TA == TB ? vrEqual : vrNotEqual;
  // Arrays are equal only when VarIdentical holds; they are never ordered.
  if (A.IsArray() || B.IsArray()) return VarIdentical(A, B) ? vrEqual : vrNotEqual;
  if (TA == varEmpty && TB == varEmpty) return vrEqual;
  if (TA == varDispatch || TA == varUnknown || TB == varDispatch || TB == varUnknown) {
    // Empty counts as a null reference here, so Empty equals an interface variant that holds
    // nullptr.
    bool RefA = TA == varDispatch || TA == varUnknown || TA == varEmpty;
    bool RefB = TB == varDispatch || TB == varUnknown || TB == varEmpty;
    if (!RefA || !RefB) return vrNotEqual;
    return A.AsUnknown().Get() == B.AsUnknown().Get() ? vrEqual : vrNotEqual;
  }
  if (TA == varError || TB == varError) {
    // Error codes compare only with error codes, and then by their signed value.
    if (TA != TB) return vrNotEqual;
    return Relate(Int128(A.AsError()), Int128(B.AsError()));
  }
  if (TA == varOleStr || TB == varOleStr) {
    // Two strings, or a string with Empty: text order. A string and a number:
    // numeric when the string reads as one, else text order.
    if ((TA == varOleStr || TA == varEmpty) && (TB == varOleStr || TB == varEmpty)) {
      // Plain byte-wise order, so the comparison is case-sensitive and Empty sorts as "".
      int C = A.AsString().compare(B.AsString());
      return C == 0 ? vrEqual : (C < 0 ? vrLessThan : vrGreaterThan);
    }
    double DA, DB;
    // The non-string side counts as numeric without being parsed: "10" against Integer 9 compares
    // 10 with 9 and gives vrGreaterThan.
    bool NumA = TA != varOleStr || ParseFloat(A.StringRef(), DA);
    bool NumB = TB != varOleStr || ParseFloat(B.StringRef(), DB);
    if (NumA && NumB) return Relate(A.AsDouble(), B.AsDouble());
    // When the string is not a number, the other side is rendered with AsString, so "abc" against
    // 9 compares "abc" with "9".
    int C = A.AsString().compare(B.AsString());
    return C == 0 ? vrEqual : (C < 0 ? vrLessThan : vrGreaterThan);
  }
  if ((IsNumberLike(TA) || TA == varEmpty) && (IsNumberLike(TB) || TB == varEmpty)) {
    // Int128 holds every integer type exactly, so UInt64 2^64 - 1 correctly ranks above Int64 -1.
    if ((IsExactInteger(TA) || TA == varEmpty) && (IsExactInteger(TB) || TB == varEmpty)) {
      Int128 IA = TA == varEmpty ? 0 : (TA == varBoolean ? (A.AsBoolean() ? -1 : 0) : IntegerValue(A));
      Int128 IB = TB == varEmpty ? 0 : (TB == varBoolean ? (B.AsBoolean() ? -1 : 0) : IntegerValue(B));
      return Relate(IA, IB);
    }
    // Currency against an integer compares exactly in scaled units; the integer is multiplied by
    // Scale in Int128, which cannot overflow.
    if ((TA == varCurrency || IsExactInteger(TA)) && (TB == varCurrency || IsExactInteger(TB))) {
      auto Scaled = [](const Variant& V) -> Int128 {
        if (V.VarType() == varCurrency) return V.AsCurrency().Scaled;
        return ToInteger(V, varInt64, INT64_MIN, INT64_MAX) * TCurrency::Scale;
      };
      return Relate(Scaled(A), Scaled(B));
    }
    // Any mix that includes Single, Double or Date falls back to doubles, so Integer 1 equals
    // Double 1.0.
    return Relate(ToDouble(A, varDouble), ToDouble(B, varDouble));
  }
  // Reached only by type pairs that none of the cases above cover.
  return vrNotEqual;
}

// Loose equality: Integer 1, Double 1.0 and the string "1" are all equal to each other.
bool operator==(const Variant& A, const Variant& B) {
  return VarCompareValue(A, B) == TVariantRelationship::vrEqual;
}

// The types must match exactly. Floats compare by bit pattern, so +0 and -0 differ and a NaN
// matches a NaN with the same bits. Array elements compare recursively with the same rule.
bool VarIdentical(const Variant& A, const Variant& B) {
  const TVarType T = A.VarType();
  if (T != B.VarType()) return false;
  if (T & varArray) {
    const TVarArray& X = VarArrayRef(A);
    const TVarArray& Y = VarArrayRef(B);
    // Two variants that share one block are identical without any element check.
    if (&X == &Y) return true;
    if (X.Bounds != Y.Bounds) return false;
    // The types are equal, so the element types are too, and packed storage compares as raw bytes.
    if (X.ElementSize) return X.Bytes == Y.Bytes;
    for (int64_t I = 0; I < X.Count; ++I)
      if (!VarIdentical(X.Items[I], Y.Items[I])) return false;
    return true;
  }
  switch (T) {
    case varEmpty: case varNull: return true;
    case varOleStr: return A.StringRef() == B.StringRef();
    case varDispatch: case varUnknown: return A.AsUnknown().Get() == B.AsUnknown().Get();
    case varSingle: return std::bit_cast<uint32_t>(A.AsSingle()) == std::bit_cast<uint32_t>(B.AsSingle());
    case varDouble: case varDate:
      return std::bit_cast<uint64_t>(A.AsDouble()) == std::bit_cast<uint64_t>(B.AsDouble());
    case varBoolean: return A.AsBoolean() == B.AsBoolean();
    case varCurrency: return A.AsCurrency() == B.AsCurrency();
    case varError: return A.AsError() == B.AsError();
    // Only the integer types are left; their payloads compare as Int128.
    default: return IntegerValue(A) == IntegerValue(B);
  }
}

namespace {
// The value part of the debug text: quoted strings, hexadecimal error codes.
std::string DebugValue(const Variant& V) {
  switch (V.VarType()) {
    case varOleStr: return "\"" + V.StringRef() + "\"";
    case varDispatch: case varUnknown:
      return internal::FormatText("%p", static_cast<void*>(V.AsUnknown().Get()));
    case varError: return internal::FormatText("0x%08X", static_cast<unsigned>(V.AsError()));
    default: return V.AsString();
  }
}
}  // namespace

// Gives the type name, then the bounds of each dimension and up to 16 elements in flat order; a
// three-element Integer array from 0 prints "Array Integer[0..2](1, 2, 3)". Elements of variant
// arrays print with their own type.
std::string VarToDebugText(const Variant& V) {
  const TVarType T = V.VarType();
  std::string S = VarTypeAsText(T);
  if (T == varEmpty || T == varNull) return S;
  if (!(T & varArray)) return S + "(" + DebugValue(V) + ")";
  const TVarArray& A = VarArrayRef(V);
  for (const TVarBound& B : A.Bounds)
    S += internal::FormatText("[%d..%d]", B.LowBound, B.HighBound());
  S += "(";
  constexpr int64_t kShown = 16;
  for (int64_t I = 0; I < A.Count && I < kShown; ++I) {
    if (I) S += ", ";
    Variant E = A.Get(I);
    S += A.ElementType == varVariant ? VarToDebugText(E) : DebugValue(E);
  }
  // Twenty elements show the first 16 followed by ", ... 4 more".
  if (A.Count > kShown) S += internal::FormatText(", ... %lld more", static_cast<long long>(A.Count - kShown));
  return S + ")";
}

std::ostream& operator<<(std::ostream& S, const Variant& V) { return S << VarToDebugText(V); }

// ---------------------------------------------------------------------------
// Arrays

const TVarArray& VarArrayRef(const Variant& V) {
  if (!V.IsArray()) VarError(comconst::SVarNotArray);
  return *V.FData.Array;
}

// Copy-on-write: a shared block is copied, the copy of Items shares each element's payload by
// count, one reference to the old block is dropped, and the copy is installed. The delete covers
// another holder releasing in between.
TVarArray& VarArrayMutable(Variant& V) {
  if (!V.IsArray()) VarError(comconst::SVarNotArray);
  TVarArray* A = V.FData.Array;
  if (A->RefCount.load(std::memory_order_acquire) != 1) {
    auto* Copy = new TVarArray();
    Copy->ElementType = A->ElementType;
    Copy->ElementSize = A->ElementSize;
    Copy->Count = A->Count;
    Copy->Bounds = A->Bounds;
    Copy->Bytes = A->Bytes;
    Copy->Items = A->Items;
    if (A->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete A;
    V.FData.Array = A = Copy;
  }
  return *A;
}

// Boolean takes two bytes holding -1 or 0; a size of 0 sends the type to Items.
size_t VarTypeElementSize(TVarType T) {
  switch (T) {
    case varShortInt: case varByte: return 1;
    case varSmallint: case varWord: case varBoolean: return 2;
    case varInteger: case varLongWord: case varSingle: case varError: return 4;
    case varInt64: case varUInt64: case varDouble: case varCurrency: case varDate: return 8;
    default: return 0;
  }
}

namespace internal {

// No bounds check; Pos must lie in [0, Count).
Variant TVarArray::Get(int64_t Pos) const {
  if (!ElementSize) return Items[Pos];
  const uint8_t* P = Bytes.data() + Pos * ElementSize;
  auto Read = [P]<class T>(T) {
    T Value;
    std::memcpy(&Value, P, sizeof Value);
    return Value;
  };
  switch (ElementType) {
    case varShortInt: return Variant(Read(int8_t{}));
    case varByte: return Variant(Read(uint8_t{}));
    case varSmallint: return Variant(Read(int16_t{}));
    case varWord: return Variant(Read(uint16_t{}));
    case varInteger: return Variant(Read(int32_t{}));
    case varLongWord: return Variant(Read(uint32_t{}));
    case varInt64: return Variant(Read(int64_t{}));
    case varUInt64: return Variant(Read(uint64_t{}));
    case varSingle: return Variant(Read(float{}));
    case varDouble: return Variant(Read(double{}));
    case varDate: return Variant::FromDate(Read(double{}));
    case varCurrency: return Variant(TCurrency{Read(int64_t{})});
    // Any nonzero 16-bit value reads as True.
    case varBoolean: return Variant(Read(int16_t{}) != 0);
    case varError: return Variant::FromError(Read(int32_t{}));
    default: VarError(comconst::SVarBadType);
  }
}

void TVarArray::Put(int64_t Pos, const Variant& Value) {
  if (!ElementSize) {
    // A typed Items array converts each value to its element type, so a string array stores the
    // AsString text of a number; variant arrays store the value as given.
    Items[Pos] = ElementType == varVariant ? Value : VarAsType(Value, ElementType);
    return;
  }
  uint8_t* P = Bytes.data() + Pos * ElementSize;
  auto Write = [P](auto V) { std::memcpy(P, &V, sizeof V); };
  // Each As getter runs before memcpy, so a failed conversion raises and leaves the element's
  // bytes untouched.
  switch (ElementType) {
    case varShortInt: Write(Value.AsShortInt()); break;
    case varByte: Write(Value.AsByte()); break;
    case varSmallint: Write(Value.AsSmallint()); break;
    case varWord: Write(Value.AsWord()); break;
    case varInteger: Write(Value.AsInteger()); break;
    case varLongWord: Write(Value.AsLongWord()); break;
    case varInt64: Write(Value.AsInt64()); break;
    case varUInt64: Write(Value.AsUInt64()); break;
    case varSingle: Write(Value.AsSingle()); break;
    case varDouble: Write(Value.AsDouble()); break;
    case varDate: Write(Value.AsDate()); break;
    case varCurrency: Write(Value.AsCurrency().Scaled); break;
    // True is stored as -1, matching the Boolean convention that Get reads back as nonzero.
    case varBoolean: Write(static_cast<int16_t>(Value.AsBoolean() ? -1 : 0)); break;
    case varError: Write(Value.AsError()); break;
    default: VarError(comconst::SVarBadType);
  }
}

// The first index varies fastest: with dimensions [1..2][0..2] (counts 2 and 3), indices (2, 1)
// give offset 1 * 1 + 1 * 2 = 3.
int64_t TVarArray::Position(std::span<const int32_t> Indices) const {
  if (Indices.size() != Bounds.size()) VarError(comconst::SVarArrayBounds);
  int64_t Pos = 0, Stride = 1;
  for (size_t D = 0; D < Bounds.size(); ++D) {
    int64_t Offset = int64_t{Indices[D]} - Bounds[D].LowBound;
    if (Offset < 0 || Offset >= Bounds[D].ElementCount) VarError(comconst::SVarArrayBounds);
    Pos += Offset * Stride;
    Stride *= Bounds[D].ElementCount;
  }
  return Pos;
}

}  // namespace internal

namespace {
// Fills the storage of a new array for its Count elements.
void AllocateElements(TVarArray& A) {
  // Packed storage starts as zero bytes; Items start as typed empties (an empty string, a null
  // Dispatch or a null Unknown) so that each element carries the array's type, while variant
  // elements start Empty.
  if (A.ElementSize) {
    A.Bytes.assign(static_cast<size_t>(A.Count) * A.ElementSize, 0);
  } else {
    Variant Initial;
    if (A.ElementType == varOleStr) Initial = Variant(std::string());
    if (A.ElementType == varDispatch) Initial = Variant(TComPtr<IDispatch>());
    if (A.ElementType == varUnknown) Initial = Variant::FromUnknown(nullptr);
    A.Items.assign(static_cast<size_t>(A.Count), Initial);
  }
}

// Arrays stay below 2^31 elements and 2^40 bytes; so does every dimension,
// whose element count is kept as an int32_t.
constexpr int64_t kMaxElements = INT32_MAX;
constexpr int64_t kMaxBytes = int64_t{1} << 40;

// Product * Factor, raising SVarArrayTooLarge when it passes kMaxElements.
// Both are >= 0 and Product <= kMaxElements, so the product cannot overflow
// before it is checked.
int64_t CheckedElements(int64_t Product, int64_t Factor) {
  int64_t Result = 0;
  // The overflow builtin and the limit test both lead to the same error.
  if (__builtin_mul_overflow(Product, Factor, &Result) || Result > kMaxElements)
    VarError(comconst::SVarArrayTooLarge);
  return Result;
}
}  // namespace

// Bounds holds one low/high pair per dimension, and high = low - 1 makes an empty dimension. {0,
// 9, 1, 3} gives counts 10 and 3, so Count is 30.
Variant VarArrayCreate(std::span<const int32_t> Bounds, TVarType ElementType) {
  if (Bounds.empty() || Bounds.size() % 2 != 0 || !IsElementType(ElementType))
    VarError(comconst::SVarArrayCreate);
  auto A = std::make_unique<TVarArray>();
  A->ElementType = ElementType;
  A->ElementSize = VarTypeElementSize(ElementType);
  A->Count = 1;
  for (size_t I = 0; I < Bounds.size(); I += 2) {
    int64_t Count = int64_t{Bounds[I + 1]} - Bounds[I] + 1;
    if (Count < 0) VarError(comconst::SVarArrayCreate);
    // Every dimension fits on its own, also beside an empty one, so that the
    // count stays exact in its int32_t and a later resize starts from sound
    // bounds.
    if (Count > kMaxElements) VarError(comconst::SVarArrayTooLarge);
    A->Bounds.push_back(TVarBound{Bounds[I], static_cast<int32_t>(Count)});
    A->Count = CheckedElements(A->Count, Count);
  }
  if (A->Count * static_cast<int64_t>(A->ElementSize) > kMaxBytes) VarError(comconst::SVarArrayTooLarge);
  AllocateElements(*A);
  // The block leaves unique_ptr only after all checks and allocation, so any throw before this
  // point frees it.
  Variant V;
  V.FType = varArray | ElementType;
  V.FData.Array = A.release();
  return V;
}

Variant VarArrayOf(std::span<const Variant> Values) {
  // Indices run from 0 to N - 1; an empty span yields the pair {0, -1}, which is an empty array.
  Variant V = VarArrayCreate({0, static_cast<int32_t>(Values.size()) - 1}, varVariant);
  TVarArray& A = VarArrayMutable(V);
  for (size_t I = 0; I < Values.size(); ++I) A.Items[I] = Values[I];
  return V;
}

TVarType VarArrayElementType(const Variant& A) { return VarArrayRef(A).ElementType; }

// Non-arrays give 0 instead of raising, unlike the other array queries.
int VarArrayDimCount(const Variant& A) {
  return A.IsArray() ? static_cast<int>(VarArrayRef(A).Bounds.size()) : 0;
}

namespace {
const TVarBound& BoundOf(const Variant& A, int Dim) {
  const TVarArray& R = VarArrayRef(A);
  // Dimensions are numbered from 1.
  if (Dim < 1 || Dim > static_cast<int>(R.Bounds.size())) VarError(comconst::SVarArrayBounds);
  return R.Bounds[Dim - 1];
}
}  // namespace

int32_t VarArrayLowBound(const Variant& A, int Dim) { return BoundOf(A, Dim).LowBound; }

int32_t VarArrayHighBound(const Variant& A, int Dim) {
  return BoundOf(A, Dim).HighBound();
}

int64_t VarArrayElementCount(const Variant& A) { return VarArrayRef(A).Count; }

Variant VarArrayGet(const Variant& A, std::span<const int32_t> Indices) {
  const TVarArray& R = VarArrayRef(A);
  return R.Get(R.Position(Indices));
}

void VarArrayPut(Variant& A, const Variant& Value, std::span<const int32_t> Indices) {
  // The position is computed on the current block; the unshared copy has the same bounds, so it
  // stays valid.
  int64_t Pos = VarArrayRef(A).Position(Indices);
  // Value may be an element of A itself; keep it alive across the unsharing.
  Variant Keep(Value);
  VarArrayMutable(A).Put(Pos, Keep);
}

Variant VarArrayGetFlat(const Variant& A, int64_t Position) {
  const TVarArray& R = VarArrayRef(A);
  if (Position < 0 || Position >= R.Count) VarError(comconst::SVarArrayBounds);
  return R.Get(Position);
}

void VarArrayPutFlat(Variant& A, const Variant& Value, int64_t Position) {
  const TVarArray& R = VarArrayRef(A);
  if (Position < 0 || Position >= R.Count) VarError(comconst::SVarArrayBounds);
  Variant Keep(Value);
  VarArrayMutable(A).Put(Position, Keep);
}

// Only the last dimension's high bound changes. That dimension varies slowest in Position, so
// existing elements keep their flat positions: [0..1][0..2] redimmed to 4 has Count 2 * 5 = 10,
// and elements 0 to 5 stay. All checks run before unsharing, so a failure leaves A as it was.
void VarArrayRedim(Variant& A, int32_t HighBound) {
  const TVarArray& R = VarArrayRef(A);
  const TVarBound& Last = R.Bounds.back();
  int64_t NewCount = int64_t{HighBound} - Last.LowBound + 1;
  if (NewCount < 0) VarError(comconst::SVarArrayCreate);
  if (NewCount > kMaxElements) VarError(comconst::SVarArrayTooLarge);
  int64_t Slice = 1;
  for (size_t D = 0; D + 1 < R.Bounds.size(); ++D) Slice = CheckedElements(Slice, R.Bounds[D].ElementCount);
  const int64_t Count = CheckedElements(Slice, NewCount);
  TVarArray& M = VarArrayMutable(A);
  M.Bounds.back().ElementCount = static_cast<int32_t>(NewCount);
  M.Count = Count;
  if (M.ElementSize) {
    M.Bytes.resize(static_cast<size_t>(M.Count) * M.ElementSize, 0);
  } else {
    Variant Initial;
    if (M.ElementType == varOleStr) Initial = Variant(std::string());
    if (M.ElementType == varDispatch) Initial = Variant(TComPtr<IDispatch>());
    if (M.ElementType == varUnknown) Initial = Variant::FromUnknown(nullptr);
    M.Items.resize(static_cast<size_t>(M.Count), Initial);
  }
}

// Read-only access to the packed bytes, without unsharing; it points into the block that other
// copies may share.
const void* VarArrayData(const Variant& A) {
  const TVarArray& R = VarArrayRef(A);
  if (!R.ElementSize) VarError(comconst::SVarInvalid);
  return R.Bytes.data();
}

// Unshares first so writes through the pointer reach only A's block; a later VarArrayRedim may
// move the bytes.
void* VarArrayLock(Variant& A) {
  if (!VarArrayRef(A).ElementSize) VarError(comconst::SVarInvalid);
  return VarArrayMutable(A).Bytes.data();
}

// The vector is moved into the block without a copy and forms one dimension indexed from 0 to N -
// 1.
Variant VarByteArrayOf(std::vector<uint8_t> Bytes) {
  if (static_cast<int64_t>(Bytes.size()) > kMaxElements) VarError(comconst::SVarArrayTooLarge);
  auto A = std::make_unique<TVarArray>();
  A->ElementType = varByte;
  A->ElementSize = 1;
  A->Count = static_cast<int64_t>(Bytes.size());
  A->Bounds.push_back(TVarBound{0, static_cast<int32_t>(Bytes.size())});
  A->Bytes = std::move(Bytes);
  Variant V;
  V.FType = varArray | varByte;
  V.FData.Array = A.release();
  return V;
}

Variant VarByteArrayOf(const void* Data, size_t Size) {
  const auto* P = static_cast<const uint8_t*>(Data);
  // Copies Size bytes from Data into a new vector.
  return VarByteArrayOf(std::vector<uint8_t>(P, P + Size));
}

// The span points into the shared block and is only valid while a Variant still holds that block
// and its size does not change.
std::span<const uint8_t> VarByteArrayView(const Variant& A) {
  if (!VarIsByteArray(A)) VarError(comconst::SVarInvalid);
  const TVarArray& R = VarArrayRef(A);
  return std::span<const uint8_t>(R.Bytes.data(), R.Bytes.size());
}

}  // namespace com
