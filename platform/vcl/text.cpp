// Case-insensitive comparison of UTF-8 text.
//
// Unicode folding uses the C library's wide-character tables of the C.UTF-8
// locale (present on every Debian system), so the result does not depend on
// the process's own locale settings.
#include <locale.h>
#include <wctype.h>

#include <string>

#include "platform/vcl/sysutils.h"

namespace vcl {

namespace {

locale_t Utf8Locale() {
  static locale_t L = [] {
    locale_t R = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!R) R = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return R;
  }();
  return L;
}

// Decodes one code point at S[I]; advances I. Invalid bytes decode to
// 0x110000 + byte so that they compare by value and never equal a character.
char32_t Decode(std::string_view S, size_t& I) {
  unsigned char C = static_cast<unsigned char>(S[I]);
  if (C < 0x80) {
    ++I;
    return C;
  }
  int Len = (C & 0xE0) == 0xC0 ? 2 : (C & 0xF0) == 0xE0 ? 3 : (C & 0xF8) == 0xF0 ? 4 : 0;
  if (Len == 0 || I + Len > S.size()) {
    ++I;
    return 0x110000 + C;
  }
  char32_t V = C & (0xFF >> (Len + 1));
  for (int K = 1; K < Len; ++K) {
    unsigned char D = static_cast<unsigned char>(S[I + K]);
    if ((D & 0xC0) != 0x80) {
      ++I;
      return 0x110000 + C;
    }
    V = (V << 6) | (D & 0x3F);
  }
  I += Len;
  return V;
}

void Encode(char32_t V, std::string& Out) {
  if (V >= 0x110000) {
    Out += static_cast<char>(V - 0x110000);
  } else if (V < 0x80) {
    Out += static_cast<char>(V);
  } else if (V < 0x800) {
    Out += static_cast<char>(0xC0 | (V >> 6));
    Out += static_cast<char>(0x80 | (V & 0x3F));
  } else if (V < 0x10000) {
    Out += static_cast<char>(0xE0 | (V >> 12));
    Out += static_cast<char>(0x80 | ((V >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (V & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (V >> 18));
    Out += static_cast<char>(0x80 | ((V >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((V >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (V & 0x3F));
  }
}

char32_t FoldUpper(char32_t V) {
  if (V < 0x80) return (V >= 'a' && V <= 'z') ? V - 32 : V;
  if (V >= 0x110000) return V;
  locale_t L = Utf8Locale();
  return L ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(V), L)) : V;
}

char32_t FoldLower(char32_t V) {
  if (V < 0x80) return (V >= 'A' && V <= 'Z') ? V + 32 : V;
  if (V >= 0x110000) return V;
  locale_t L = Utf8Locale();
  return L ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(V), L)) : V;
}

// Comparison key of a character: the lower case of its upper case, so that
// forms like the final sigma meet their capital.
char32_t Key(char32_t V) { return FoldLower(FoldUpper(V)); }

char AsciiUpper(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; }

}  // namespace

int CompareText(std::string_view A, std::string_view B) {
  size_t I = 0, J = 0;
  while (I < A.size() && J < B.size()) {
    char32_t X = Key(Decode(A, I));
    char32_t Y = Key(Decode(B, J));
    if (X != Y) return X < Y ? -1 : 1;
  }
  if (I < A.size()) return 1;
  if (J < B.size()) return -1;
  return 0;
}

bool SameText(std::string_view A, std::string_view B) { return CompareText(A, B) == 0; }

std::string AnsiUpperCase(std::string_view S) {
  std::string R;
  R.reserve(S.size());
  for (size_t I = 0; I < S.size();) Encode(FoldUpper(Decode(S, I)), R);
  return R;
}

std::string AnsiLowerCase(std::string_view S) {
  std::string R;
  R.reserve(S.size());
  for (size_t I = 0; I < S.size();) Encode(FoldLower(Decode(S, I)), R);
  return R;
}

int CompareTextAscii(std::string_view A, std::string_view B) {
  size_t N = A.size() < B.size() ? A.size() : B.size();
  for (size_t I = 0; I < N; ++I) {
    unsigned char X = static_cast<unsigned char>(AsciiUpper(A[I]));
    unsigned char Y = static_cast<unsigned char>(AsciiUpper(B[I]));
    if (X != Y) return X < Y ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  const unsigned char* X = reinterpret_cast<const unsigned char*>(A.data());
  const unsigned char* Y = reinterpret_cast<const unsigned char*>(B.data());
  for (size_t I = 0, N = A.size(); I < N; ++I) {
    unsigned char P = X[I], Q = Y[I];
    if (P == Q) continue;
    // Equal apart from bit 5, and a letter: the same letter in the other case.
    unsigned char L = P | 0x20;
    if ((P ^ Q) != 0x20 || L < 'a' || L > 'z') return false;
  }
  return true;
}

std::string UpperCaseAscii(std::string_view S) {
  std::string R(S);
  for (char& C : R) C = AsciiUpper(C);
  return R;
}

std::string LowerCaseAscii(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return R;
}

}  // namespace vcl
