/*
 * Tests the packet codec: TPacketWriter turns field descriptors and rows, each value with an
 * optional blank state, into MessagePack bytes, and DecodePacket reads them back into a header and
 * decoded rows or throws EPacketError. The tests compare a written example with the bytes in
 * docs/data-packet.md, round-trip every value kind, cut and corrupt packets, and bound the largest
 * allocation made for inflated counts. Hand-built packets are a map that opens with the key
 * "corvane.packet" and version 1, then "kind", "fields", "rows" and optionally "props"; a row is
 * an array of status, record number and one value per field.
 */
#include "platform/packet/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/packet/clientds.h"
#include "tests/platform/packet/allocation_probe.h"

namespace packet {
namespace {

using engine::TDBValue;

TDBValue Int(int64_t V) { TDBValue D; D.SetInteger(V); return D; }
TDBValue Flt(double V) { TDBValue D; D.SetFloat(V); return D; }
TDBValue Txt(std::string_view V) { TDBValue D; D.SetText(V); return D; }
TDBValue Blob(std::string_view V) { TDBValue D; D.SetBlob(V.data(), V.size()); return D; }
TDBValue Nul() { return TDBValue(); }

// Two lowercase digits per byte, high nibble first: 0xC4 gives "c4".
std::string Hex(const std::vector<uint8_t>& B) {
  static const char* Digits = "0123456789abcdef";
  std::string S;
  for (uint8_t C : B) {
    S += Digits[C >> 4];
    S += Digits[C & 15];
  }
  return S;
}

// The example of the format document: a delta with one modified record
// (original row, then the changed row) and one inserted record.
std::vector<uint8_t> ExamplePacket() {
  TPacketWriter W(pkDelta, {{"ID", engine::ftInteger, 0, faRequired,
                             engine::pfInUpdate | engine::pfInWhere | engine::pfInKey},
                            {"NAME", engine::ftString, 20, 0, engine::pfInUpdate | engine::pfInWhere}});
  const TDBValue Original[] = {Int(1), Txt("Ann")};
  const TDBValue Changed[] = {Int(1), Txt("Anna")};
  // In the changed row, ID is marked not changed and only NAME carries a new value.
  const TBlankState ChangedBlanks[] = {bsNotChanged, bsValue};
  // With no blanks array, the null NAME is written as null and reads back as bsNull.
  const TDBValue Inserted[] = {Int(7), Nul()};
  W.AddRow({usUnmodified, 1}, Original, nullptr);
  W.AddRow({usModified, 1}, Changed, ChangedBlanks);
  W.AddRow({usInserted, 3}, Inserted, nullptr);
  return W.Finish();
}

// The hexadecimal lines of the first block that follows "<!-- example-bytes -->".
std::string DocumentedExampleHex() {
  std::ifstream In(std::string(CORVANE_SOURCE_DIR) + "/docs/data-packet.md");
  std::string Line, Hex;
  bool InBlock = false, Found = false;
  while (std::getline(In, Line)) {
    // Only the first fenced block after the marker counts; its closing fence ends the scan.
    if (Line.find("<!-- example-bytes -->") != std::string::npos) { Found = true; continue; }
    if (!Found) continue;
    if (Line.rfind("```", 0) == 0) {
      if (InBlock) break;
      InBlock = true;
      continue;
    }
    if (!InBlock) continue;
    // Text from '#' on is a comment; without '#', find gives npos and substr keeps the whole line.
    // Every hex digit before it is kept in lowercase, so spacing and line breaks between bytes
    // don't matter.
    const size_t Hash = Line.find('#');
    for (char C : Line.substr(0, Hash))
      if (std::isxdigit(static_cast<unsigned char>(C))) Hex += static_cast<char>(std::tolower(C));
  }
  return Hex;
}

TEST(PacketFormat, EncodesTheDocumentedExampleByteForByte) {
  const std::string Documented = DocumentedExampleHex();
  ASSERT_FALSE(Documented.empty()) << "docs/data-packet.md has no example block";
  EXPECT_EQ(Hex(ExamplePacket()), Documented);
}

TEST(PacketFormat, DecodesTheExampleToItsRowsStatesAndBlanks) {
  const TDecodedPacket P = DecodePacket(ExamplePacket());
  EXPECT_EQ(P.Header.Kind, pkDelta);
  ASSERT_EQ(P.Header.Fields.size(), 2u);
  EXPECT_EQ(P.Header.Fields[0].Name, "ID");
  EXPECT_TRUE(P.Header.Fields[0].Required());
  EXPECT_EQ(P.Header.Fields[0].ProviderFlags & engine::pfInKey, engine::pfInKey);
  EXPECT_EQ(P.Header.Fields[1].Size, 20);
  ASSERT_EQ(P.Rows.size(), 3u);
  EXPECT_EQ(P.Rows[0].Info.Status, usUnmodified);
  EXPECT_EQ(P.Rows[1].Info.Status, usModified);
  EXPECT_EQ(P.Rows[1].Blanks[0], bsNotChanged);
  EXPECT_EQ(P.Rows[1].Values[1].Text, "Anna");
  EXPECT_EQ(P.Rows[2].Info.RecNo, 3);
  EXPECT_EQ(P.Rows[2].Blanks[1], bsNull);
}

TEST(PacketFormat, EveryValueKindRoundTripsWithBlankStatesKeptApart) {
  // The decoded descriptors must compare equal to these, so every descriptor member has to
  // survive; memo and blob fields carry their blob kind in the attributes.
  std::vector<TPacketField> Fields = {
      {"I", engine::ftInteger, 0, 0, 0},    {"L", engine::ftLargeint, 0, 0, 0},
      {"B", engine::ftBoolean, 0, 0, 0},    {"F", engine::ftFloat, 0, 0, 0},
      {"S", engine::ftString, 40, 0, 0},    {"D", engine::ftDateTime, 0, 0, 0},
      {"M", engine::ftMemo, 0, uint32_t(bkText) << BlobKindShift, 0},
      {"G", engine::ftBlob, 0, uint32_t(bkBinary) << BlobKindShift, 0}};
  // 70000 bytes exceed the 65535 a 16-bit MessagePack length holds, so Big needs the 32-bit str
  // and bin forms.
  const std::string Big(70000, 'x');
  // Values sit on encoding edges: 127 and 128 straddle the positive fixint range, -33 is one below
  // the negative fixint range (-32..-1), a 300-byte text needs a 16-bit length, and INT64_MIN and
  // INT64_MAX are the extremes.
  const std::vector<std::vector<TDBValue>> Rows = {
      {Int(0), Int(INT64_MIN), Int(1), Flt(-0.5), Txt(""), Txt("2024-02-29 12:00:00"), Txt(Big), Blob(std::string("\0\1\2", 3))},
      {Int(-33), Int(INT64_MAX), Int(0), Flt(1e300), Txt("ÄRGER"), Nul(), Nul(), Blob("")},
      {Int(127), Int(128), Nul(), Nul(), Txt(std::string(300, 's')), Nul(), Nul(), Blob(Big)}};
  // Only the third row gets explicit blank states; where they say not changed or null, its values
  // (all Nul there) are not compared.
  const std::vector<TBlankState> Third = {bsValue, bsValue, bsNotChanged, bsNull, bsValue, bsNotChanged, bsNull, bsValue};
  TPacketWriter W(pkData, Fields);
  W.Props().MoreRecords = true;
  W.AddRow({usUnmodified, 1}, Rows[0].data(), nullptr);
  W.AddRow({usDeleted, 2}, Rows[1].data(), nullptr);
  W.AddRow({usInserted, -5}, Rows[2].data(), Third.data());
  const std::vector<uint8_t> Bytes = W.Finish();

  const TDecodedPacket P = DecodePacket(Bytes);
  EXPECT_TRUE(P.Header.Props.MoreRecords);
  EXPECT_EQ(P.Header.Fields, Fields);
  ASSERT_EQ(P.Rows.size(), 3u);
  for (size_t R = 0; R < 3; ++R) {
    for (size_t I = 0; I < Fields.size(); ++I) {
      SCOPED_TRACE(testing::Message() << "row " << R << " field " << Fields[I].Name);
      // Rows written without blanks decode as bsNull for a null value and bsValue otherwise; the
      // third row must give back exactly Third.
      const TBlankState Want = R == 2 ? Third[I] : (Rows[R][I].IsNull() ? bsNull : bsValue);
      EXPECT_EQ(P.Rows[R].Blanks[I], Want);
      if (Want == bsValue) {
        // Checking the kind as well as equality catches a float that returns as an integer or text
        // that returns as a blob.
        EXPECT_TRUE(P.Rows[R].Values[I] == Rows[R][I]);
        EXPECT_EQ(P.Rows[R].Values[I].Kind, Rows[R][I].Kind);
      }
    }
  }
  EXPECT_EQ(P.Rows[2].Info.RecNo, -5);

  // Written again, the decoded rows give the same bytes.
  TPacketWriter Again(pkData, P.Header.Fields);
  Again.Props() = P.Header.Props;
  for (const TDecodedRow& Row : P.Rows) Again.AddRow(Row.Info, Row.Values.data(), Row.Blanks.data());
  // Equal bytes show that the encoding depends only on the decoded content.
  EXPECT_EQ(Again.Finish(), Bytes);
}

// Every prefix, from empty to one byte short, must throw EPacketError rather than read past the
// end or return a partial packet.
TEST(PacketFormat, EveryTruncationFailsCleanly) {
  const std::vector<uint8_t> Bytes = ExamplePacket();
  for (size_t N = 0; N < Bytes.size(); ++N) {
    SCOPED_TRACE(N);
    std::vector<uint8_t> Cut(Bytes.begin(), Bytes.begin() + static_cast<ptrdiff_t>(N));
    EXPECT_THROW(DecodePacket(Cut), EPacketError);
  }
}

TEST(PacketFormat, MalformedPacketsGiveAClearError) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* MessagePart;
  };
  // A single nil after a complete packet is an error, not ignored.
  std::vector<uint8_t> Trailing = ExamplePacket();
  Trailing.push_back(0xC0);
  std::vector<uint8_t> Future = ExamplePacket();
  Future[16] = 2;  // the version follows the 15 bytes of the map header and the key
  // In these byte lists 0x84 opens a four-entry map, 0xAE the 14-character key, 0x9N an array of N
  // items and 0xDD an array with a 32-bit count; "huge row count" claims 4294967295 rows with no
  // bytes after, and in "row of wrong width" the row [0, 1, 5] holds a value for an empty field
  // list.
  const TCase Cases[] = {
      {"empty", {}, "not a data packet"},
      {"not a map", {0x93, 1, 2, 3}, "not a data packet"},
      {"another map", {0x81, 0xA1, 'x', 0x01}, "not a data packet"},
      {"future version", Future, "version 2 is not supported"},
      {"trailing bytes", Trailing, "1 bytes follow"},
      {"huge row count",
       {0x84, 0xAE, 'c', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'p', 'a', 'c', 'k', 'e', 't', 0x01,
        0xA4, 'k', 'i', 'n', 'd', 0x00, 0xA6, 'f', 'i', 'e', 'l', 'd', 's', 0x90,
        0xA4, 'r', 'o', 'w', 's', 0xDD, 0xFF, 0xFF, 0xFF, 0xFF},
       "ends at byte"},
      {"missing rows",
       {0x83, 0xAE, 'c', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'p', 'a', 'c', 'k', 'e', 't', 0x01,
        0xA4, 'k', 'i', 'n', 'd', 0x00, 0xA6, 'f', 'i', 'e', 'l', 'd', 's', 0x90},
       "'rows' is missing"},
      {"row of wrong width",
       {0x84, 0xAE, 'c', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'p', 'a', 'c', 'k', 'e', 't', 0x01,
        0xA4, 'k', 'i', 'n', 'd', 0x00, 0xA6, 'f', 'i', 'e', 'l', 'd', 's', 0x90,
        0xA4, 'r', 'o', 'w', 's', 0x91, 0x93, 0x00, 0x01, 0x05},
       "row 1 has 1 values for 0 fields"},
      {"unknown status",
       {0x84, 0xAE, 'c', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'p', 'a', 'c', 'k', 'e', 't', 0x01,
        0xA4, 'k', 'i', 'n', 'd', 0x00, 0xA6, 'f', 'i', 'e', 'l', 'd', 's', 0x90,
        0xA4, 'r', 'o', 'w', 's', 0x91, 0x92, 0x09, 0x01},
       "unknown update status 9"},
      {"array as a value",
       {0x84, 0xAE, 'c', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'p', 'a', 'c', 'k', 'e', 't', 0x01,
        0xA4, 'k', 'i', 'n', 'd', 0x00, 0xA6, 'f', 'i', 'e', 'l', 'd', 's', 0x91,
        0x95, 0xA1, 'A', 0x03, 0x00, 0x00, 0x00,
        0xA4, 'r', 'o', 'w', 's', 0x91, 0x93, 0x00, 0x01, 0x90},
       "row 1, field 1 holds an unsupported value"},
      {"unknown field type",
       {0x84, 0xAE, 'c', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'p', 'a', 'c', 'k', 'e', 't', 0x01,
        0xA4, 'k', 'i', 'n', 'd', 0x00, 0xA6, 'f', 'i', 'e', 'l', 'd', 's', 0x91,
        0x95, 0xA1, 'A', 0x7F, 0x00, 0x00, 0x00, 0xA4, 'r', 'o', 'w', 's', 0x90},
       "unknown type 127"},
      {"deep nesting in an unknown entry",
       [] {
         // A two-entry map of the key and version, then an unknown entry "z" holding 100 arrays
         // nested one in another around a nil; skipping an unknown entry still stops at a depth
         // limit.
         std::vector<uint8_t> B = {0x82, 0xAE, 'c', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'p', 'a', 'c', 'k', 'e', 't', 0x01, 0xA1, 'z'};
         B.insert(B.end(), 100, 0x91);
         B.push_back(0xC0);
         return B;
       }(),
       "nested too deeply"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    try {
      DecodePacket(C.Bytes);
      ADD_FAILURE() << "no error";
    } catch (const EPacketError& E) {
      EXPECT_NE(std::string(E.Message()).find(C.MessagePart), std::string::npos) << E.Message();
    }
  }
}

TEST(PacketFormat, UnknownEntriesAndPropertiesAreSkippedInAnyOrder) {
  // rows before fields, an unknown entry and an unknown property.
  const std::vector<uint8_t> B = {
      0x86, 0xAE, 'c', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'p', 'a', 'c', 'k', 'e', 't', 0x01,
      0xA4, 'r', 'o', 'w', 's', 0x91, 0x93, 0x02, 0x07, 0x2A,
      0xA5, 'e', 'x', 't', 'r', 'a', 0x82, 0x01, 0x92, 0xC3, 0xC2, 0xA1, 'k', 0xC4, 0x01, 0x00,
      0xA5, 'p', 'r', 'o', 'p', 's', 0x82, 0xA4, 'm', 'o', 'r', 'e', 0xC3, 0xA3, 'n', 'e', 'w', 0xA1, 'y',
      0xA4, 'k', 'i', 'n', 'd', 0x01,
      0xA6, 'f', 'i', 'e', 'l', 'd', 's', 0x91, 0x96, 0xA1, 'A', 0x03, 0x00, 0x00, 0x00, 0xC0};
  // The "extra" entry holds a map with an integer key, an array and a bin, the descriptor has a
  // sixth item (a nil), and props has an unknown "new"; none of these stops decoding.
  const TDecodedPacket P = DecodePacket(B);
  EXPECT_EQ(P.Header.Kind, pkDelta);
  EXPECT_TRUE(P.Header.Props.MoreRecords);
  ASSERT_EQ(P.Rows.size(), 1u);
  // The row [2, 7, 42] reads as status usInserted, record number 7 and the integer 42; kind 1
  // above reads as pkDelta.
  EXPECT_EQ(P.Rows[0].Info.Status, usInserted);
  EXPECT_EQ(P.Rows[0].Info.RecNo, 7);
  EXPECT_EQ(P.Rows[0].Values[0].Int, 42);
}

TEST(PacketFormat, PacketBytesAcceptsByteArraysAndNullOnly) {
  EXPECT_TRUE(PacketBytes(com::Null()).empty());
  const com::Variant V = com::VarByteArrayOf(ExamplePacket());
  EXPECT_EQ(PacketBytes(V).size(), ExamplePacket().size());
  EXPECT_THROW(PacketBytes(com::Variant("text")), EPacketError);
}

// A packet whose field list claims Count entries and holds Filler bytes of
// nils after it.
std::vector<uint8_t> ClaimingFields(uint32_t Count, size_t Filler) {
  // A three-entry map: the 14-character key after 0xae, version 1, kind 0, then "fields" with 0xdd
  // and a big-endian 32-bit count.
  std::vector<uint8_t> P = {0x83, 0xae};
  const std::string Key = "corvane.packet";
  P.insert(P.end(), Key.begin(), Key.end());
  P.insert(P.end(), {0x01, 0xa4, 'k', 'i', 'n', 'd', 0x00, 0xa6, 'f', 'i', 'e', 'l', 'd', 's', 0xdd});
  for (int Shift = 24; Shift >= 0; Shift -= 8) P.push_back(static_cast<uint8_t>(Count >> Shift));
  // Nils stand where descriptors should be, so the first claimed descriptor is already invalid.
  P.insert(P.end(), Filler, 0xc0);
  return P;
}

TEST(PacketFormat, ClaimedCountsReserveNothingBeyondWhatIsRead) {
  // Two million claimed descriptors in 2 MB of bytes: the reader must not
  // reserve room for them (about 150 MB) before it finds the first one bad.
  const std::vector<uint8_t> Fields = ClaimingFields(2'000'000, 2'000'000);
  // Rows: a packet of one field whose row list claims as many rows as four
  // bytes each would allow, with only nils after it.
  TPacketWriter W(pkData, {{"ID", engine::ftInteger, 0, 0, 0}});
  std::vector<uint8_t> Rows = W.Finish();
  // A packet without rows ends in 0x90, the empty rows array, since rows is its last entry.
  Rows.pop_back();  // the empty row list
  // 0x000A0000 is 655360; at four bytes a row that needs 2621440 bytes, which the 2700000 nils
  // that follow cover.
  Rows.insert(Rows.end(), {0xdd, 0x00, 0x0a, 0x00, 0x00});  // 655360 rows
  Rows.insert(Rows.end(), 2'700'000, 0xc0);
  // The probe records the largest single allocation; resetting it before each half makes each
  // limit apply to one decode.
  test::ResetLargestAllocation();
  EXPECT_THROW(DecodePacket(Fields), EPacketError);
  EXPECT_LT(test::LargestAllocation(), size_t(1) << 20);
  test::ResetLargestAllocation();
  TClientDataSet DS(nullptr);
  // Walking every row makes sure the first nil row is reached and throws, even if the dataset
  // reads rows only as it moves.
  EXPECT_THROW(
      {
        DS.LoadFromBytes(Rows);
        for (DS.First(); !DS.Eof(); DS.Next()) {
        }
      },
      EPacketError);
  // The dataset copies the packet once; it reserved four times its size
  // for the claimed rows.
  EXPECT_LT(test::LargestAllocation(), 2 * Rows.size());
}

TEST(PacketFormat, FloatsAreAlwaysFloat64) {
  // MessagePack libraries like to write a whole double as an integer; the
  // field would read back as an integer, -0.0 would lose its sign and 1e19
  // would become an unsigned integer that no reader takes.
  const double Cases[] = {2.0, -0.0, 0.0, 1e19, -1e19, 1.5, 1e300, 9007199254740993.0};
  for (double D : Cases) {
    SCOPED_TRACE(D);
    TPacketWriter W(pkData, {{"F", engine::ftFloat, 0, 0, 0}});
    const TDBValue Row[] = {Flt(D)};
    W.AddRow({usUnmodified, 1}, Row, nullptr);
    const std::vector<uint8_t> B = W.Finish();
    ASSERT_GE(B.size(), 9u);
    // MessagePack's float64 marker 0xCB plus 8 bytes; as the packet's last value, it sits in the
    // last 9 bytes. memcmp below compares bit patterns, so -0.0 must not come back as 0.0.
    EXPECT_EQ(B[B.size() - 9], 0xCB);
    const TDecodedPacket P = DecodePacket(B);
    ASSERT_EQ(P.Rows[0].Values[0].Kind, TDBValue::vkFloat);
    EXPECT_EQ(std::memcmp(&P.Rows[0].Values[0].Float, &D, sizeof D), 0);
  }
}

TEST(PacketFormat, TextThatIsNotUtf8TravelsAsBytesAndAStrThatIsNotIsRefused) {
  TPacketWriter W(pkData, {{"S", engine::ftString, 10, 0, 0}});
  // The byte 0xF6 in this text is not valid UTF-8, so the writer sends it as bin and the reader
  // hands back a blob with the same bytes.
  const TDBValue Row[] = {Txt(std::string("L\xf6we", 4))};
  W.AddRow({usUnmodified, 1}, Row, nullptr);
  std::vector<uint8_t> B = W.Finish();
  const TDecodedPacket P = DecodePacket(B);
  EXPECT_EQ(P.Rows[0].Values[0].Kind, TDBValue::vkBlob);
  EXPECT_EQ(P.Rows[0].Values[0].Text, std::string("L\xf6we", 4));
  // The same bytes as a str.
  B[B.size() - 6] = 0xa4;
  B.erase(B.end() - 5);
  try {
    DecodePacket(B);
    ADD_FAILURE() << "read";
  } catch (const EPacketError& E) {
    EXPECT_STREQ(E.what(), "Invalid data packet: row 1, field 1 holds text that is not valid UTF-8");
  }
  // Valid: ASCII, a two-byte and a four-byte sequence. Invalid: a lead byte cut short, overlong
  // two- and three-byte forms, an encoded surrogate, a code point above U+10FFFF and the byte
  // 0xFF.
  struct TCase {
    const char* Bytes;
    bool Valid;
  } Cases[] = {{"plain", true}, {"Zo\xc3\xab", true}, {"\xf0\x9f\x98\x80", true},
               {"\xc3", false}, {"\xc0\xaf", false}, {"\xed\xa0\x80", false},
               {"\xf4\x90\x80\x80", false}, {"\xff", false}, {"\xe0\x80\xaf", false}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Bytes);
    EXPECT_EQ(IsValidUtf8(C.Bytes), C.Valid);
  }
}

}  // namespace
}  // namespace packet
