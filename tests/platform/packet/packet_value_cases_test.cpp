// The cases of value_cases.json, shared with the Python codec's tests: each
// value written in a field of its type gives the listed bytes, and the bytes
// read back give the listed value (or the listed refusal).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/engine/internal/convert.h"
#include "platform/packet/packet.h"

namespace packet {
namespace {

using engine::TDBValue;
using nlohmann::json;

// Lowercase, so the result compares directly with the lowercase row prefix "930001" joined to the
// case's bytes.
std::string Hex(std::span<const uint8_t> B) {
  static const char* Digits = "0123456789abcdef";
  std::string S;
  for (uint8_t C : B) {
    S += Digits[C >> 4];
    S += Digits[C & 15];
  }
  return S;
}

// Reads two hex digits per byte, "c0a1" giving 0xC0 0xA1; an odd last digit is dropped.
std::string Unhex(const std::string& H) {
  std::string Out;
  for (size_t I = 0; I + 1 < H.size(); I += 2) Out += static_cast<char>(std::stoi(H.substr(I, 2), nullptr, 16));
  return Out;
}

// Tries each type from ftString through ftDataSet until FieldTypeName matches; a name that none
// matches fails the test and gives ftUnknown.
engine::TFieldType TypeNamed(const std::string& Name) {
  for (int T = engine::ftString; T <= engine::ftDataSet; ++T)
    if (Name == engine::FieldTypeName(static_cast<engine::TFieldType>(T))) return static_cast<engine::TFieldType>(T);
  ADD_FAILURE() << "unknown field type " << Name;
  return engine::ftUnknown;
}

// The engine value of a case's value; Blank is set for null and not changed.
TDBValue ValueOf(const json& J, TBlankState& Blank) {
  // Floats are given as strings for strtod, so a case can name an exact double such as "-0.0";
  // bools become the integers 1 or 0, decimals become text and datetimes the double that
  // ISOToDateTime makes.
  TDBValue V;
  Blank = bsValue;
  if (J.is_null()) {
    Blank = bsNull;
  } else if (J.contains("not_changed")) {
    Blank = bsNotChanged;
  } else if (J.contains("int")) {
    V.SetInteger(J["int"].get<int64_t>());
  } else if (J.contains("float")) {
    V.SetFloat(std::strtod(J["float"].get<std::string>().c_str(), nullptr));
  } else if (J.contains("bool")) {
    V.SetInteger(J["bool"].get<bool>() ? 1 : 0);
  } else if (J.contains("text")) {
    V.SetText(J["text"].get<std::string>());
  } else if (J.contains("text_hex")) {
    V.SetText(Unhex(J["text_hex"].get<std::string>()));
  } else if (J.contains("bytes")) {
    const std::string B = Unhex(J["bytes"].get<std::string>());
    V.SetBlob(B.data(), B.size());
  } else if (J.contains("decimal")) {
    V.SetText(J["decimal"].get<std::string>());
  } else if (J.contains("datetime")) {
    double D = 0;
    EXPECT_TRUE(engine::internal::ISOToDateTime(J["datetime"].get<std::string>(), D));
    V.SetFloat(D);
  } else {
    ADD_FAILURE() << "unknown value form " << J.dump();
  }
  return V;
}

// A packet of one field of Type and one row whose value has the bytes
// ValueHex.
std::vector<uint8_t> PacketWith(engine::TFieldType Type, const std::string& ValueHex) {
  // BCD gets precision 20, as in the writer's other tests; other types get none.
  TPacketWriter W(pkData, {{"V", Type, 0, 0, 0, Type == engine::ftBCD ? 20 : 0}});
  const TDBValue Row[] = {TDBValue()};
  W.AddRow({usUnmodified, 1}, Row, nullptr);
  std::vector<uint8_t> P = W.Finish();
  // The row's single value is the packet's last byte, so the case's bytes take exactly its place.
  P.pop_back();  // the nil
  const std::string V = Unhex(ValueHex);
  P.insert(P.end(), V.begin(), V.end());
  return P;
}

void ExpectRead(const json& Expected, const TDBValue& V, TBlankState Blank) {
  TBlankState ExpectedBlank;
  const TDBValue E = ValueOf(Expected, ExpectedBlank);
  EXPECT_EQ(Blank, ExpectedBlank);
  // Floats compare bit for bit, so 0.0 and -0.0 are told apart.
  if (Expected.is_object() && Expected.contains("float")) {
    ASSERT_EQ(V.Kind, TDBValue::vkFloat);
    EXPECT_EQ(std::memcmp(&V.Float, &E.Float, sizeof(double)), 0) << V.Float << " read";
    return;
  }
  // Datetime cases are checked only when writing.
  if (Expected.is_object() && Expected.contains("datetime")) return;  // written only
  EXPECT_EQ(V.Kind, E.Kind);
  EXPECT_TRUE(V == E);
}

TEST(PacketValueCases, BothCodecsWriteAndReadEveryCaseAlike) {
  std::ifstream In(std::string(CORVANE_SOURCE_DIR) + "/tests/platform/packet/value_cases.json");
  ASSERT_TRUE(In) << "value_cases.json not found";
  const json Doc = json::parse(In);
  int Count = 0;
  for (const json& C : Doc["cases"]) {
    SCOPED_TRACE(C["name"].get<std::string>());
    ++Count;
    const engine::TFieldType Type = TypeNamed(C["type"].get<std::string>());
    const std::string Bytes = C["bytes"].get<std::string>();
    if (C.contains("value")) {
      TBlankState Blank;
      const TDBValue V = ValueOf(C["value"], Blank);
      TPacketWriter W(pkData, {{"V", Type, 0, 0, 0, Type == engine::ftBCD ? 20 : 0}});
      // Passing the blank state lets null and not-changed cases be written as well.
      W.AddRow({usUnmodified, 1}, &V, &Blank);
      const std::string Written = Hex(W.Finish());
      // 93 opens a three-item row, 00 is the status and 01 the record number; the written packet
      // must end with this row.
      const std::string Row = "930001" + Bytes;
      EXPECT_TRUE(Written.size() >= Row.size() && Written.compare(Written.size() - Row.size(), Row.size(), Row) == 0)
          << "wrote " << Written << ", expected the row " << Row;
    }
    // Every case is read back, write-only ones included, from a packet carrying its exact bytes; a
    // case with "error" must be refused with that text.
    const std::vector<uint8_t> P = PacketWith(Type, Bytes);
    if (C.contains("error")) {
      try {
        DecodePacket(P);
        ADD_FAILURE() << "read without an error";
      } catch (const EPacketError& E) {
        EXPECT_NE(std::string(E.what()).find(C["error"].get<std::string>()), std::string::npos) << E.what();
      }
      continue;
    }
    const TDecodedPacket D = DecodePacket(P);
    ASSERT_EQ(D.Rows.size(), 1u);
    // A "read" entry, when present, gives the decoded value in place of "value".
    ExpectRead(C.contains("read") ? C["read"] : C["value"], D.Rows[0].Values[0], D.Rows[0].Blanks[0]);
  }
  // More than 30 cases guards against a missing or cut-short case list.
  EXPECT_GT(Count, 30);
}

}  // namespace
}  // namespace packet
