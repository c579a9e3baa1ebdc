// Feeds arbitrary bytes to the packet reader: it must either read them or
// raise EPacketError, never crash, read out of bounds or run out of memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/packet/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  try {
    packet::TPacketReader Reader(std::span<const uint8_t>(Data, Size));
    const size_t N = Reader.Header().Fields.size();
    std::vector<engine::TDBValue> Values(N);
    std::vector<packet::TBlankState> Blanks(N);
    packet::TRowInfo Info;
    while (Reader.NextRow(Info, Values.data(), Blanks.data())) {
    }
  } catch (const packet::EPacketError&) {
  }
  return 0;
}
