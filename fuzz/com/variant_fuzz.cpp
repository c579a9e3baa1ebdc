// Arbitrary bytes as text to convert to every variant type, as array bounds
// and element writes, and as GUID text. Every failure must be EVariantError or
// EConvertError; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/variant.h"

namespace {

using namespace com;

// The types every value is converted to; Shape also picks an array's element type from the input's
// last byte, modulo their count.
constexpr TVarType kTypes[] = {varEmpty,  varNull,     varSmallint, varInteger, varSingle, varDouble,
                               varCurrency, varDate,   varOleStr,   varError,   varBoolean, varVariant,
                               varShortInt, varByte,   varWord,     varLongWord, varInt64, varUInt64};

// An EVariantError ends only the attempt for that one type, so the remaining types are still
// tried.
void Convert(const Variant& V) {
  for (TVarType T : kTypes) {
    try {
      Variant R = VarAsType(V, T);
      (void)VarToDebugText(R);
      (void)VarCompareValue(R, V);
      Variant Back = VarAsType(R, varOleStr);
      (void)Back;
    } catch (const EVariantError&) {
    }
  }
}

// Data[0] gives 1 to 3 dimensions; each takes a signed low bound from one byte and from the next
// high = low + byte % 8 - 1, so bytes 0xFE, 3 give bounds -2..0.
void Shape(const uint8_t* Data, size_t Size) {
  if (Size < 5) return;
  int Dims = 1 + Data[0] % 3;
  std::vector<int32_t> Bounds;
  for (int D = 0; D < Dims && 1 + 2 * D + 1 < static_cast<int>(Size); ++D) {
    int32_t Low = static_cast<int8_t>(Data[1 + 2 * D]);
    Bounds.push_back(Low);
    Bounds.push_back(Low + Data[2 + 2 * D] % 8 - 1);
  }
  TVarType Element = kTypes[Data[Size - 1] % std::size(kTypes)];
  try {
    Variant A = VarArrayCreate(Bounds, Element);
    int64_t Count = VarArrayElementCount(A);
    // A zero-element array skips the writes, so % Count never divides by zero.
    for (size_t I = 0; I < Size && Count > 0; ++I) {
      VarArrayPutFlat(A, Variant(static_cast<int32_t>(Data[I]) - 64), static_cast<int64_t>(Data[I]) % Count);
      (void)VarArrayGetFlat(A, static_cast<int64_t>(I) % Count);
    }
    VarArrayRedim(A, static_cast<int8_t>(Data[1]));
    Convert(A);
  } catch (const EVariantError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string Text(reinterpret_cast<const char*>(Data), Size);
  Convert(Variant(Text));
  Shape(Data, Size);
  GUID G;
  if (TryStringToGUID(Text, G)) {
    // A GUID that parses must print and parse back to itself.
    if (!(StringToGUID(GUIDToString(G)) == G)) __builtin_trap();
  }
  if (Size >= 8) {
    double D;
    // The first eight bytes as a double, of any bit pattern.
    std::memcpy(&D, Data, sizeof D);
    Convert(Variant(D));
    Convert(Variant::FromDate(D));
  }
  return 0;
}
