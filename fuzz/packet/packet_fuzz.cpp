// Feeds arbitrary bytes to the packet reader and to a client dataset: they
// must either read them or raise EPacketError, never crash, read out of
// bounds or run out of memory. What a client dataset loads, it must also
// give back as data and delta packets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/packet/clientds.h"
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
    return 0;
  }
  packet::TClientDataSet DataSet(nullptr);
  try {
    DataSet.LoadFromBytes(std::span<const uint8_t>(Data, Size));
    DataSet.FetchAll();
  } catch (const packet::EPacketError&) {
    return 0;
  } catch (const vcl::Exception&) {
    return 0;  // a packet the dataset refuses (for example two fields of one name)
  }
  packet::DecodePacket(packet::PacketBytes(DataSet.Data()));
  packet::DecodePacket(packet::PacketBytes(DataSet.Delta()));
  return 0;
}
