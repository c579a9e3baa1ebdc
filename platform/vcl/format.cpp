/*
 * Implements printf-like formatting over tagged arguments. Each
 * "%[index:][-][width][.precision]type" spec takes the next argument, or the one the index
 * selects, converts it by its type letter and pads it to the width. A width or precision of "*"
 * takes an int argument. A bad spec or a wrong argument kind throws EConvertError carrying the
 * whole format string.
 */
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/vcl/sysutils.h"

namespace vcl {

namespace {

constexpr const char* SInvalidFormat = "Format '%s' invalid or incompatible with argument";

[[noreturn]] void FormatError(std::string_view Fmt) {
  // Built by hand: a failure of Format itself must not recurse into Format.
  std::string M = SInvalidFormat;
  // Puts the format text where the template's "%s" stands.
  M.replace(M.find("%s"), 2, Fmt);
  throw EConvertError(M);
}

// Pad("42", 5, false) gives "   42"; a width not above the length leaves S as it is.
std::string Pad(std::string S, int Width, bool Left) {
  if (Width > static_cast<int>(S.size())) {
    std::string Fill(Width - S.size(), ' ');
    S = Left ? S + Fill : Fill + S;
  }
  return S;
}

// Groups the integer part of a plain decimal text with commas ("%n").
std::string GroupThousands(const std::string& S) {
  // Tracing "-1234567.50": Start 1, End 8; commas follow '1' (6 digits left) and '4' (3 left),
  // giving "-1,234,567.50".
  size_t Start = (!S.empty() && S[0] == '-') ? 1 : 0;
  size_t End = S.find('.');
  if (End == std::string::npos) End = S.size();
  std::string R = S.substr(0, Start);
  for (size_t I = Start; I < End; ++I) {
    R += S[I];
    size_t Left = End - I - 1;
    if (Left > 0 && Left % 3 == 0) R += ',';
  }
  return R + S.substr(End);
}

}  // namespace

std::string FormatArgs(std::string_view Fmt, const std::vector<TFormatArg>& Args) {
  std::string Out;
  Out.reserve(Fmt.size() + 16 * Args.size());
  // Each spec and each "*" advances ArgIndex; an index prefix resets it, and later specs continue
  // from there.
  size_t ArgIndex = 0;
  size_t I = 0;
  const size_t N = Fmt.size();
  while (I < N) {
    char C = Fmt[I];
    if (C != '%') {
      Out += C;
      ++I;
      continue;
    }
    ++I;
    // A lone '%' at the end of the format is an error.
    if (I >= N) FormatError(Fmt);
    if (Fmt[I] == '%') {
      Out += '%';
      ++I;
      continue;
    }
    // [index:]
    auto ReadNumber = [&](int& Value) -> bool {
      if (I < N && Fmt[I] == '*') {
        if (ArgIndex >= Args.size() || Args[ArgIndex].Kind != TFormatArg::kInt) FormatError(Fmt);
        Value = static_cast<int>(Args[ArgIndex++].Int);
        ++I;
        return true;
      }
      bool Any = false;
      Value = 0;
      while (I < N && Fmt[I] >= '0' && Fmt[I] <= '9') {
        Value = Value * 10 + (Fmt[I] - '0');
        // Values above 100000 are rejected, which bounds width, precision and the padding they
        // cause.
        if (Value > 100000) FormatError(Fmt);
        ++I;
        Any = true;
      }
      return Any;
    };
    {
      // Looks ahead with J so that digits without a ':' are left to be read as the width: "%1:d"
      // selects argument 1, "%10d" has width 10.
      size_t J = I;
      size_t Index = 0;
      while (J < N && Fmt[J] >= '0' && Fmt[J] <= '9' && Index < 100000) Index = Index * 10 + (Fmt[J++] - '0');
      if (J > I && J < N && Fmt[J] == ':') {
        ArgIndex = Index;
        I = J + 1;
      }
    }
    bool Left = false;
    if (I < N && Fmt[I] == '-') {
      Left = true;
      ++I;
    }
    int Width = 0;
    ReadNumber(Width);
    // A negative width from "*" means left-justify.
    if (Width < 0) {
      Left = true;
      Width = -Width;
    }
    int Precision = -1;
    if (I < N && Fmt[I] == '.') {
      ++I;
      // A '.' with no digits means precision 0.
      if (!ReadNumber(Precision)) Precision = 0;
    }
    if (I >= N) FormatError(Fmt);
    // OR with 0x20 folds ASCII capitals, so "%D" acts like "%d".
    char Type = static_cast<char>(Fmt[I] | 0x20);  // lower case
    ++I;
    if (ArgIndex >= Args.size()) FormatError(Fmt);
    const TFormatArg& A = Args[ArgIndex++];
    std::string S;
    switch (Type) {
      case 'd':
      case 'u': {
        bool Neg = false;
        uint64_t Mag = 0;
        if (A.Kind == TFormatArg::kInt) {
          if (Type == 'u') {
            // A value in 32-bit range prints as its unsigned 32-bit reading, so -1 gives
            // 4294967295; beyond that the 64-bit pattern is used.
            Mag = static_cast<uint32_t>(A.Int);  // the 32-bit reading of the value
            if (A.Int < INT32_MIN || A.Int > UINT32_MAX) Mag = static_cast<uint64_t>(A.Int);
          } else {
            Neg = A.Int < 0;
            // Negating in unsigned arithmetic also gives the most negative value its magnitude.
            Mag = Neg ? 0 - static_cast<uint64_t>(A.Int) : static_cast<uint64_t>(A.Int);
          }
        } else if (A.Kind == TFormatArg::kUInt) {
          Mag = A.UInt;
        } else {
          FormatError(Fmt);
        }
        S = std::to_string(Mag);
        // Zeros go before the sign is added: -5 with "%.3d" gives "-005".
        if (Precision > static_cast<int>(S.size())) S.insert(0, Precision - S.size(), '0');
        if (Neg) S.insert(0, 1, '-');
        break;
      }
      case 'x': {
        uint64_t V;
        if (A.Kind == TFormatArg::kInt)
          V = (A.Int >= INT32_MIN && A.Int <= INT32_MAX) ? static_cast<uint32_t>(A.Int)
                                                         : static_cast<uint64_t>(A.Int);
        else if (A.Kind == TFormatArg::kUInt)
          V = A.UInt;
        else
          FormatError(Fmt);
        S = IntToHex(V, Precision > 0 ? Precision : 0);
        break;
      }
      case 's':
        if (A.Kind != TFormatArg::kString) FormatError(Fmt);
        S = std::string(A.String);
        // Precision cuts strings: "%.2s" of "abc" gives "ab".
        if (Precision >= 0 && Precision < static_cast<int>(S.size())) S.resize(Precision);
        break;
      case 'c':
        if (A.Kind == TFormatArg::kInt || A.Kind == TFormatArg::kUInt)
          S = std::string(1, static_cast<char>(A.Kind == TFormatArg::kInt ? A.Int : A.UInt));
        else if (A.Kind == TFormatArg::kString)
          S = std::string(A.String.substr(0, 1));
        else
          FormatError(Fmt);
        break;
      case 'p': {
        if (A.Kind != TFormatArg::kPointer) FormatError(Fmt);
        // Always two hex digits per pointer byte.
        S = IntToHex(reinterpret_cast<uintptr_t>(A.Pointer), 2 * sizeof(void*));
        break;
      }
      case 'f':
      case 'e':
      case 'g':
      case 'n':
      case 'm': {
        double V;
        if (A.Kind == TFormatArg::kFloat)
          V = A.Float;
        else if (A.Kind == TFormatArg::kInt)
          V = static_cast<double>(A.Int);
        else if (A.Kind == TFormatArg::kUInt)
          V = static_cast<double>(A.UInt);
        else
          FormatError(Fmt);
        char Buf[512];
        if (std::isnan(V) || std::isinf(V)) {
          // NaN and infinities skip snprintf, precision and grouping.
          S = std::isnan(V) ? "NAN" : (V < 0 ? "-INF" : "INF");
          break;
        }
        if (Type == 'f' || Type == 'n' || Type == 'm') {
          // Two decimals by default; 'n' and 'm' are then grouped alike.
          int P = Precision < 0 ? 2 : Precision;
          std::snprintf(Buf, sizeof Buf, "%.*f", P > 60 ? 60 : P, V);
          S = Buf;
          if (Type != 'f') S = GroupThousands(S);
        } else if (Type == 'e') {
          int P = Precision < 0 ? 15 : Precision;
          // Precision counts significant digits: 12345 with "%.3e" gives "1.23E+04".
          std::snprintf(Buf, sizeof Buf, "%.*E", P > 1 ? P - 1 : 0, V);
          S = Buf;
        } else {
          int P = Precision < 0 ? 15 : Precision;
          std::snprintf(Buf, sizeof Buf, "%.*G", P > 60 ? 60 : P, V);
          S = Buf;
        }
        break;
      }
      default:
        FormatError(Fmt);
    }
    Out += Pad(std::move(S), Width, Left);
  }
  return Out;
}

}  // namespace vcl
