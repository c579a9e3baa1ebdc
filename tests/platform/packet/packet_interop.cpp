// A helper for the cross-language tests (tests/python): writes packets made
// by the C++ library and prints packets it reads as JSON.
//   packet_interop sample OUT   every value kind and blank state
//   packet_interop dump IN      the packet as JSON (kind, props, fields, rows)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/packet/packet.h"
#include "tests/platform/packet/interop_sample.h"

namespace {

using namespace packet;

std::vector<uint8_t> ReadFile(const char* Name) {
  std::ifstream In(Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

void WriteFile(const char* Name, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Name, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

nlohmann::json ValueJson(const engine::TDBValue& V, TBlankState Blank, engine::TFieldType Type) {
  if (Blank == bsNotChanged) return {{"not_changed", true}};
  if (Blank == bsNull || V.IsNull()) return nullptr;
  switch (V.Kind) {
    case engine::TDBValue::vkInteger:
      if (Type == engine::ftBoolean) return V.Int != 0;
      return V.Int;
    case engine::TDBValue::vkFloat: return V.Float;
    case engine::TDBValue::vkText: return V.Text;
    case engine::TDBValue::vkBlob: {
      static const char* D = "0123456789abcdef";
      std::string H;
      for (unsigned char C : V.Text) { H += D[C >> 4]; H += D[C & 15]; }
      return {{"bin", H}};
    }
    default: return nullptr;
  }
}

nlohmann::json PacketJson(const TDecodedPacket& P) {
  nlohmann::json J;
  J["kind"] = P.Header.Kind;
  J["more"] = P.Header.Props.MoreRecords;
  J["metadata"] = P.Header.Props.MetaDataOnly;
  J["fields"] = nlohmann::json::array();
  for (const TPacketField& F : P.Header.Fields)
    J["fields"].push_back({F.Name, F.DataType, F.Size, F.Attributes, F.ProviderFlags});
  J["rows"] = nlohmann::json::array();
  for (const TDecodedRow& R : P.Rows) {
    nlohmann::json Row = {R.Info.Status, R.Info.RecNo};
    for (size_t I = 0; I < R.Values.size(); ++I)
      Row.push_back(ValueJson(R.Values[I], R.Blanks[I], P.Header.Fields[I].DataType));
    J["rows"].push_back(Row);
  }
  return J;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: packet_interop sample|dump FILE\n");
    return 2;
  }
  const std::string Mode = Argv[1];
  try {
    if (Mode == "sample") {
      WriteFile(Argv[2], interop::SamplePacket());
    } else if (Mode == "dump") {
      std::cout << PacketJson(DecodePacket(ReadFile(Argv[2]))).dump() << "\n";
    } else {
      std::fprintf(stderr, "unknown mode %s\n", Mode.c_str());
      return 2;
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "error: %s\n", E.what());
    return 1;
  }
  return 0;
}
