// GUID: the 16-byte identifier of classes, interfaces and type libraries.
//
// The text form is the braced one, upper-case hexadecimal:
// "{17F3513C-E9E2-11D2-B615-4854E828D2EB}". Parsing accepts either letter case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace com {

struct GUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  friend constexpr bool operator==(const GUID& A, const GUID& B) {
    if (A.D1 != B.D1 || A.D2 != B.D2 || A.D3 != B.D3) return false;
    for (int I = 0; I < 8; ++I)
      if (A.D4[I] != B.D4[I]) return false;
    return true;
  }
  constexpr bool IsNull() const { return *this == GUID{}; }
};

using TIID = GUID;
using TCLSID = GUID;

constexpr GUID GUID_NULL{};

namespace internal {
constexpr int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}
// Parses the braced form; false when Text is not exactly one.
constexpr bool ParseGUID(std::string_view Text, GUID& Result) {
  if (Text.size() != 38 || Text.front() != '{' || Text.back() != '}') return false;
  constexpr int kDashes[] = {9, 14, 19, 24};
  for (int D : kDashes)
    if (Text[D] != '-') return false;
  uint8_t Bytes[16] = {};
  int N = 0;
  for (size_t I = 1; I < 37; ++I) {
    if (I == 9 || I == 14 || I == 19 || I == 24) continue;
    int Hi = HexDigit(Text[I]);
    int Lo = HexDigit(Text[I + 1]);
    if (Hi < 0 || Lo < 0) return false;
    Bytes[N++] = static_cast<uint8_t>(Hi * 16 + Lo);
    ++I;
  }
  GUID G;
  G.D1 = (uint32_t{Bytes[0]} << 24) | (uint32_t{Bytes[1]} << 16) | (uint32_t{Bytes[2]} << 8) |
         uint32_t{Bytes[3]};
  G.D2 = static_cast<uint16_t>((Bytes[4] << 8) | Bytes[5]);
  G.D3 = static_cast<uint16_t>((Bytes[6] << 8) | Bytes[7]);
  for (int I = 0; I < 8; ++I) G.D4[I] = Bytes[8 + I];
  Result = G;
  return true;
}
}  // namespace internal

// A GUID from a braced literal at compile time; a malformed literal does not compile.
consteval GUID GUIDOf(std::string_view Text) {
  GUID G;
  if (!internal::ParseGUID(Text, G)) throw "malformed GUID literal";
  return G;
}

// Braced, upper-case text.
std::string GUIDToString(const GUID& Value);
// Parses the braced form; raises EConvertError "'%s' is not a valid GUID value".
GUID StringToGUID(std::string_view Text);
bool TryStringToGUID(std::string_view Text, GUID& Value);
// A new random (version 4) GUID.
GUID CreateGUID();

}  // namespace com

template <>
struct std::hash<com::GUID> {
  size_t operator()(const com::GUID& G) const noexcept {
    uint64_t H = (uint64_t{G.D1} << 32) | (uint64_t{G.D2} << 16) | G.D3;
    for (uint8_t B : G.D4) H = H * 1099511628211ull ^ B;
    return static_cast<size_t>(H);
  }
};
