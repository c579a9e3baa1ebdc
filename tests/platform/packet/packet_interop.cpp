// A helper for the cross-language tests (tests/python): writes packets made
// by the C++ library and prints packets it reads as JSON.
//   packet_interop sample OUT   every value kind and blank state
//   packet_interop dump IN      the packet as JSON (kind, props, fields, rows)
//   packet_interop delta OUT    a delta made by editing a client dataset
//   packet_interop serve DIR OUT  makes DIR/people.db (table person, 5 rows)
//                               and writes a provider's data packet of it
//   packet_interop select DIR OUT writes the provider's data packet of the
//                               existing DIR/people.db
//   packet_interop apply DIR IN applies the delta IN to DIR/people.db through
//                               a provider and prints the error count, the
//                               error rows and the table as JSON
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/engine/database.h"
#include "platform/engine/dbtables.h"
#include "platform/engine/engine.h"
#include "platform/packet/clientds.h"
#include "platform/packet/packet.h"
#include "platform/packet/provider.h"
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
  for (const TPacketField& F : P.Header.Fields) {
    nlohmann::json D = {F.Name, F.DataType, F.Size, F.Attributes, F.ProviderFlags};
    if (F.DataType == engine::ftBCD) D.push_back(F.Precision);
    J["fields"].push_back(D);
  }
  J["rows"] = nlohmann::json::array();
  for (const TDecodedRow& R : P.Rows) {
    nlohmann::json Row = {R.Info.Status, R.Info.RecNo};
    for (size_t I = 0; I < R.Values.size(); ++I)
      Row.push_back(ValueJson(R.Values[I], R.Blanks[I], P.Header.Fields[I].DataType));
    J["rows"].push_back(Row);
  }
  return J;
}

// The data packet that the delta mode edits: ID 1..3, NAME "name N".
com::Variant ThreePeople() {
  TPacketWriter W(pkData, {{"ID", engine::ftInteger, 0, faRequired, engine::pfInUpdate | engine::pfInWhere | engine::pfInKey},
                           {"NAME", engine::ftString, 20, 0, engine::pfInUpdate | engine::pfInWhere}});
  for (int I = 1; I <= 3; ++I) {
    engine::TDBValue Row[2];
    Row[0].SetInteger(I);
    Row[1].SetText("name " + std::to_string(I));
    W.AddRow({usUnmodified, I}, Row, nullptr);
  }
  return W.FinishVariant();
}

std::vector<uint8_t> EditedDelta() {
  TClientDataSet DS(nullptr);
  DS.SetData(ThreePeople());
  DS.First();
  DS.Edit();
  DS.FieldByName("NAME")->SetAsString("Ann");
  DS.Post();
  DS.Next();
  DS.Delete();
  DS.Append();
  DS.FieldByName("ID")->SetAsInteger(4);
  DS.Post();
  const com::Variant Delta = DS.Delta();
  const auto B = PacketBytes(Delta);
  return std::vector<uint8_t>(B.begin(), B.end());
}

// A provider over DIR/people.db.
struct TPeople {
  explicit TPeople(const std::string& Dir) {
    engine::SetEngineHome(Dir);
    engine::ReloadConfig();
    engine::AddPersistentAlias(engine::TAliasDef{"PEOPLE", "SQLITE", {{"PATH", Dir + "/people.db"}, {"CREATE", "TRUE"}}});
    Query = new engine::TQuery(&Owner);
    Query->SetDatabaseName("PEOPLE");
    Provider = new TProvider(&Owner);
    Provider->SetDataSet(Query);
  }
  void Exec(const std::string& SQL) {
    engine::TQuery Q(nullptr);
    Q.SetDatabaseName("PEOPLE");
    Q.SQL()->SetText(SQL);
    Q.ExecSQL();
  }
  void Select() { Query->SQL()->SetText("SELECT id, name, qty FROM person ORDER BY id"); }
  vcl::TComponent Owner{nullptr};
  engine::TQuery* Query;
  TProvider* Provider;
};

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 3) {
    std::fprintf(stderr, "usage: packet_interop sample|dump|delta FILE, serve|apply DIR FILE\n");
    return 2;
  }
  const std::string Mode = Argv[1];
  try {
    if (Mode == "sample") {
      WriteFile(Argv[2], interop::SamplePacket());
    } else if (Mode == "dump") {
      std::cout << PacketJson(DecodePacket(ReadFile(Argv[2]))).dump() << "\n";
    } else if (Mode == "delta") {
      WriteFile(Argv[2], EditedDelta());
    } else if (Mode == "serve" && Argc == 4) {
      TPeople P(Argv[2]);
      P.Exec("CREATE TABLE person(id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL, qty INTEGER DEFAULT 7)");
      for (int I = 1; I <= 5; ++I)
        P.Exec("INSERT INTO person VALUES (" + std::to_string(I) + ", 'name " + std::to_string(I) + "', " +
               std::to_string(I) + ")");
      P.Select();
      const com::Variant Data = P.Provider->Get_Data();
      const auto B = PacketBytes(Data);
      WriteFile(Argv[3], std::vector<uint8_t>(B.begin(), B.end()));
    } else if (Mode == "select" && Argc == 4) {
      TPeople P(Argv[2]);
      P.Select();
      const com::Variant Data = P.Provider->Get_Data();
      const auto B = PacketBytes(Data);
      WriteFile(Argv[3], std::vector<uint8_t>(B.begin(), B.end()));
    } else if (Mode == "apply" && Argc == 4) {
      TPeople P(Argv[2]);
      P.Select();
      const std::vector<uint8_t> Delta = ReadFile(Argv[3]);
      int32_t Errors = -1;
      const com::Variant Result = P.Provider->ApplyUpdates(com::VarByteArrayOf(Delta), -1, Errors);
      nlohmann::json J;
      J["errors"] = Errors;
      J["error_rows"] = Result.IsNull() ? nlohmann::json::array() : PacketJson(DecodePacket(PacketBytes(Result)))["rows"];
      P.Provider->Reset(false);
      const com::Variant Table = P.Provider->Get_Data();
      J["table"] = PacketJson(DecodePacket(PacketBytes(Table)))["rows"];
      std::cout << J.dump() << "\n";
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
