/*
 * Formats, parses and creates GUIDs: the text form is the 38-character braced upper-case one,
 * parsing goes through internal::ParseGUID, and StringToGUID raises EConvertError where
 * TryStringToGUID returns false.
 */
#include "platform/com/guid.h"

#include <cstdio>
#include <random>

#include "platform/com/comconst.h"
#include "platform/com/internal/format.h"
#include "platform/vcl/sysutils.h"

namespace com {

std::string GUIDToString(const GUID& G) {
  // The braced form is 38 characters plus the terminator.
  char Buf[40];
  std::snprintf(Buf, sizeof Buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.D1,
                unsigned{G.D2}, unsigned{G.D3}, unsigned{G.D4[0]}, unsigned{G.D4[1]},
                unsigned{G.D4[2]}, unsigned{G.D4[3]}, unsigned{G.D4[4]}, unsigned{G.D4[5]},
                unsigned{G.D4[6]}, unsigned{G.D4[7]});
  return Buf;
}

bool TryStringToGUID(std::string_view Text, GUID& Value) { return internal::ParseGUID(Text, Value); }

GUID StringToGUID(std::string_view Text) {
  GUID G;
  if (!internal::ParseGUID(Text, G)) throw vcl::EConvertError(internal::FormatText(comconst::SInvalidGUID, std::string(Text).c_str()));
  return G;
}

GUID CreateGUID() {
  // One engine per thread, seeded once, so calls from different threads share no state.
  thread_local std::mt19937_64 Engine{std::random_device{}()};
  uint64_t A = Engine(), B = Engine();
  GUID G;
  G.D1 = static_cast<uint32_t>(A >> 32);
  G.D2 = static_cast<uint16_t>(A >> 16);
  // Version 4: the top nibble of D3 becomes 4 above 12 random bits, e.g. 0xABCD in A gives 0x4BCD.
  G.D3 = static_cast<uint16_t>((A & 0x0FFF) | 0x4000);
  for (int I = 0; I < 8; ++I) G.D4[I] = static_cast<uint8_t>(B >> (8 * I));
  // Variant bits 10 at the top of D4[0]: 0xFF becomes 0xBF.
  G.D4[0] = static_cast<uint8_t>((G.D4[0] & 0x3F) | 0x80);
  return G;
}

}  // namespace com
