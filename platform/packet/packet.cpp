/*
 * Encodes and decodes the MessagePack data packets declared in packet.h. TPacketWriter packs each
 * row into FRows as AddRow is called, through a msgpack::packer that appends to a std::string, and
 * Finish puts the header map in front, so the row list is the last entry of every packet it
 * writes. TPacketReader parses and checks the header in its constructor with a TCursor and
 * remembers where the rows begin; NextRow then decodes one row per call from that position.
 * TCursor compares every length with the bytes that remain before it reads, and every malformed
 * input ends in EPacketError through Malformed. DecodePacket runs a reader over all rows into
 * vectors.
 */
#include "platform/packet/packet.h"

#include <cstring>
#include <limits>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "platform/engine/internal/convert.h"
#include "platform/packet/dbclient_consts.h"

namespace packet {

using engine::TDBValue;

namespace {

// Every read failure passes through here, so callers see one exception type, with the specific
// detail wrapped in SPacketMalformed.
[[noreturn]] void Malformed(const std::string& Detail) {
  throw EPacketError(vcl::Format(consts::SPacketMalformed, Detail));
}

// Appends to a string; what msgpack::packer writes into.
struct TStringBuffer {
  // Not owned: it points at the writer's FRows or at Finish's header string, which must outlive
  // the packer.
  std::string* Out;
  void write(const char* Data, size_t Size) { Out->append(Data, Size); }
};

using TPacker = msgpack::packer<TStringBuffer>;

void PackStr(TPacker& P, std::string_view S) {
  // pack_str writes only the header with the length; the body is appended separately by
  // pack_str_body.
  P.pack_str(static_cast<uint32_t>(S.size()));
  P.pack_str_body(S.data(), static_cast<uint32_t>(S.size()));
}

void PackBin(TPacker& P, std::string_view S) {
  P.pack_bin(static_cast<uint32_t>(S.size()));
  P.pack_bin_body(S.data(), static_cast<uint32_t>(S.size()));
}

// A float 64 (cb and eight bytes, big-endian), whatever the value: the
// packer's own pack_double writes whole numbers as integers, which loses the
// field's kind, the sign of -0.0 and the range above 2^63.
void PackFloat64(TStringBuffer& Buf, double D) {
  uint64_t Bits;
  // memcpy takes the IEEE bits of the double without breaking aliasing rules.
  std::memcpy(&Bits, &D, 8);
  char Out[9];
  Out[0] = static_cast<char>(0xCB);
  // The most significant byte goes first. Example: 1.0 has the bits 0x3FF0000000000000 and is
  // written as CB 3F F0 00 00 00 00 00 00.
  for (int I = 0; I < 8; ++I) Out[1 + I] = static_cast<char>(Bits >> (56 - 8 * I));
  Buf.write(Out, 9);
}

// Text travels as str only when it is valid UTF-8; other bytes (a database
// that does not check its text, as SQLite) travel as bin so that no reader
// meets a str it cannot decode and the bytes come back unchanged.
void PackText(TPacker& P, std::string_view S) {
  // The reader's counterpart refuses a str that fails this check, so this choice keeps every
  // written str readable.
  if (IsValidUtf8(S)) PackStr(P, S);
  else PackBin(P, S);
}

// Currency is held as a float here, so both kinds go through PackFloat64.
bool IsFloatType(engine::TFieldType T) { return T == engine::ftFloat || T == engine::ftCurrency; }
// The date kinds are written as ISO text when the conversion succeeds.
bool IsDateType(engine::TFieldType T) {
  return T == engine::ftDate || T == engine::ftTime || T == engine::ftDateTime;
}

// Depth of nested arrays and maps that skipping accepts; packets of this
// library never nest deeper than 3.
constexpr int MaxSkipDepth = 32;

// A bounds-checked cursor over MessagePack bytes.
class TCursor {
 public:
  // Pos is where reading starts; NextRow builds a cursor at the saved row position.
  TCursor(std::span<const uint8_t> Bytes, size_t Pos) : FData(Bytes.data()), FSize(Bytes.size()), FPos(Pos) {}

  size_t Pos() const { return FPos; }
  // FPos only moves by amounts that Need has checked, so this subtraction does not wrap.
  size_t Remaining() const { return FSize - FPos; }

  uint8_t PeekByte() {
    Need(1);
    return FData[FPos];
  }

  uint32_t ReadMapHeader(const char* What) {
    const size_t At = FPos;
    const uint8_t B = ReadByte();
    uint32_t N;
    // A fixmap (0x80 to 0x8F) holds its count in the low nibble; 0xDE and 0xDF carry a 16- or
    // 32-bit count. At keeps the header's start so the error names where it began.
    if ((B & 0xF0) == 0x80) N = B & 0x0F;
    else if (B == 0xDE) N = ReadBE<uint16_t>();
    else if (B == 0xDF) N = ReadBE<uint32_t>();
    else Expected(What, At);
    // Each entry takes at least two bytes.
    if (N > Remaining() / 2) Truncated();
    // Example: with 9 bytes left a map may claim at most 4 entries; a claim of 5 is reported as
    // truncated before any loop runs.
    return N;
  }

  uint32_t ReadArrayHeader(const char* What) {
    const size_t At = FPos;
    const uint8_t B = ReadByte();
    uint32_t N;
    if ((B & 0xF0) == 0x90) N = B & 0x0F;
    else if (B == 0xDC) N = ReadBE<uint16_t>();
    else if (B == 0xDD) N = ReadBE<uint32_t>();
    else Expected(What, At);
    // Each element takes at least one byte, so a larger count is refused before a caller loops or
    // allocates by it.
    if (N > Remaining()) Truncated();
    return N;
  }

  std::string_view ReadStr(const char* What) {
    const size_t At = FPos;
    const uint8_t B = ReadByte();
    uint32_t N;
    // A fixstr (0xA0 to 0xBF) holds its length in the low five bits. Bin forms are not accepted,
    // so names and keys must be str.
    if ((B & 0xE0) == 0xA0) N = B & 0x1F;
    else if (B == 0xD9) N = ReadBE<uint8_t>();
    else if (B == 0xDA) N = ReadBE<uint16_t>();
    else if (B == 0xDB) N = ReadBE<uint32_t>();
    else Expected(What, At);
    // The view points into the packet bytes and is valid only as long as they are.
    return ReadBody(N);
  }

  // An integer of any MessagePack width that fits into int64_t.
  int64_t ReadInt(const char* What) {
    const size_t At = FPos;
    int64_t V;
    // A failed read has already moved the cursor, but Expected throws, so that position is never
    // used.
    if (!TryReadIntAt(V)) Expected(What, At);
    return V;
  }

  bool ReadBool(const char* What) {
    const size_t At = FPos;
    const uint8_t B = ReadByte();
    // Only the two boolean bytes; an integer 0 or 1 is refused here.
    if (B == 0xC2) return false;
    if (B == 0xC3) return true;
    Expected(What, At);
  }

  enum TValueRead { vrValue, vrUnsupported, vrNotUtf8 };

  // One field value: vrUnsupported when the value has a type that no field
  // holds, vrNotUtf8 for a str that is not valid UTF-8.
  TValueRead ReadValue(TDBValue& V, TBlankState& Blank) {
    const uint8_t B = ReadByte();
    // Blank changes only for nil and for the not-changed extension.
    Blank = bsValue;
    if (B <= 0x7F) {
      V.SetInteger(B);
      return vrValue;
    }
    if (B >= 0xE0) {
      // A negative fixint (0xE0 to 0xFF) is -32 to -1; for example 0xFF gives -1.
      V.SetInteger(static_cast<int8_t>(B));
      return vrValue;
    }
    if ((B & 0xE0) == 0xA0) {
      return SetText(V, B & 0x1Fu);
    }
    switch (B) {
      case 0xC0: V.SetNull(); Blank = bsNull; return vrValue;
      // Booleans come back as integers 0 and 1, the form in which WriteValue's ftBoolean values
      // are held.
      case 0xC2: V.SetInteger(0); return vrValue;
      case 0xC3: V.SetInteger(1); return vrValue;
      case 0xC4: SetBlob(V, ReadBE<uint8_t>()); return vrValue;
      case 0xC5: SetBlob(V, ReadBE<uint16_t>()); return vrValue;
      case 0xC6: SetBlob(V, ReadBE<uint32_t>()); return vrValue;
      // A float 32 is widened to double.
      case 0xCA: { const uint32_t Bits = ReadBE<uint32_t>(); float F; std::memcpy(&F, &Bits, 4); V.SetFloat(F); return vrValue; }
      case 0xCB: { const uint64_t Bits = ReadBE<uint64_t>(); double D; std::memcpy(&D, &Bits, 8); V.SetFloat(D); return vrValue; }
      case 0xCC: V.SetInteger(ReadBE<uint8_t>()); return vrValue;
      case 0xCD: V.SetInteger(ReadBE<uint16_t>()); return vrValue;
      case 0xCE: V.SetInteger(ReadBE<uint32_t>()); return vrValue;
      case 0xCF: {
        const uint64_t U = ReadBE<uint64_t>();
        // A uint 64 above INT64_MAX cannot be held and fails the row instead of wrapping to a
        // negative number.
        if (U > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return vrUnsupported;
        V.SetInteger(static_cast<int64_t>(U));
        return vrValue;
      }
      case 0xD0: V.SetInteger(static_cast<int8_t>(ReadBE<uint8_t>())); return vrValue;
      case 0xD1: V.SetInteger(static_cast<int16_t>(ReadBE<uint16_t>())); return vrValue;
      case 0xD2: V.SetInteger(static_cast<int32_t>(ReadBE<uint32_t>())); return vrValue;
      case 0xD3: V.SetInteger(static_cast<int64_t>(ReadBE<uint64_t>())); return vrValue;
      case 0xC7: {
        const uint8_t N = ReadBE<uint8_t>();
        const int8_t Type = static_cast<int8_t>(ReadBE<uint8_t>());
        ReadBody(N);
        // The body is consumed before the check. Only ext 8 of length zero and type
        // NotChangedExtType is accepted, the bytes C7 00 01 that AddRow writes for a not-changed
        // value.
        if (Type != NotChangedExtType || N != 0) return vrUnsupported;
        V.SetNull();
        Blank = bsNotChanged;
        return vrValue;
      }
      case 0xD9: return SetText(V, ReadBE<uint8_t>());
      case 0xDA: return SetText(V, ReadBE<uint16_t>());
      case 0xDB: return SetText(V, ReadBE<uint32_t>());
      // Arrays, maps, 0xC1 and the other extension forms are no field value.
      default: return vrUnsupported;
    }
  }

  // Skips one value of any type.
  void Skip(int Depth = 0) {
    // Bounds the recursion: input nested deeper than MaxSkipDepth raises an error instead of
    // descending further.
    if (Depth > MaxSkipDepth) Malformed(vcl::Format(consts::SDetailTooDeep, static_cast<int64_t>(FPos)));
    const uint8_t B = PeekByte();
    // The counts are read through the header functions, so each is checked against the remaining
    // bytes before the loop.
    if ((B & 0xF0) == 0x90 || B == 0xDC || B == 0xDD) {
      const uint32_t N = ReadArrayHeader("an array");
      for (uint32_t I = 0; I < N; ++I) Skip(Depth + 1);
      return;
    }
    if ((B & 0xF0) == 0x80 || B == 0xDE || B == 0xDF) {
      const uint32_t N = ReadMapHeader("a map");
      for (uint32_t I = 0; I < N; ++I) {
        // A map entry is a key and a value, both skipped.
        Skip(Depth + 1);
        Skip(Depth + 1);
      }
      return;
    }
    // Consumes the peeked type byte; arrays and maps above were consumed by their header readers
    // instead.
    ++FPos;
    switch (B) {
      case 0xC4: case 0xD9: ReadBody(ReadBE<uint8_t>()); return;
      case 0xC5: case 0xDA: ReadBody(ReadBE<uint16_t>()); return;
      case 0xC6: case 0xDB: ReadBody(ReadBE<uint32_t>()); return;
      // An ext carries its length, one type byte and then the body.
      case 0xC7: { const uint8_t N = ReadBE<uint8_t>(); ReadBody(1); ReadBody(N); return; }
      case 0xC8: { const uint16_t N = ReadBE<uint16_t>(); ReadBody(1); ReadBody(N); return; }
      case 0xC9: { const uint32_t N = ReadBE<uint32_t>(); ReadBody(1); ReadBody(N); return; }
      case 0xCA: ReadBody(4); return;
      case 0xCB: ReadBody(8); return;
      case 0xCC: case 0xD0: ReadBody(1); return;
      case 0xCD: case 0xD1: ReadBody(2); return;
      case 0xCE: case 0xD2: ReadBody(4); return;
      case 0xCF: case 0xD3: ReadBody(8); return;
      // fixext 1, 2, 4, 8 and 16 hold one type byte plus their data, hence 2, 3, 5, 9 and 17
      // bytes.
      case 0xD4: ReadBody(2); return;
      case 0xD5: ReadBody(3); return;
      case 0xD6: ReadBody(5); return;
      case 0xD7: ReadBody(9); return;
      case 0xD8: ReadBody(17); return;
      // 0xC1 is the one byte MessagePack never uses.
      case 0xC1: Expected("a value", FPos - 1);
      default:
        // A fixstr's body; every other byte left here is a whole value by itself.
        if ((B & 0xE0) == 0xA0) ReadBody(B & 0x1Fu);
        return;  // fixint, nil, booleans
    }
  }

  // The field reader uses this to undo a failed TryReadInt.
  void Rewind(size_t Pos) { FPos = Pos; }
  // An integer that fits int64_t; false (and the cursor past one byte or
  // more) for anything else.
  bool TryReadInt(int64_t& V) { return TryReadIntAt(V); }

  [[noreturn]] void Truncated() const {
    Malformed(vcl::Format(consts::SDetailTruncated, static_cast<int64_t>(FSize)));
  }
  [[noreturn]] static void Expected(const char* What, size_t At) {
    Malformed(vcl::Format(consts::SDetailExpected, What, static_cast<int64_t>(At)));
  }

 private:
  void Need(size_t N) const {
    // Written as FSize - FPos so that adding N to FPos cannot overflow.
    if (N > FSize - FPos) Truncated();
  }
  uint8_t ReadByte() {
    Need(1);
    return FData[FPos++];
  }
  template <class T>
  T ReadBE() {
    Need(sizeof(T));
    T V = 0;
    // Example for uint16_t with the bytes 01 02: V becomes 0x01, then 0x0102, that is 258.
    for (size_t I = 0; I < sizeof(T); ++I) V = static_cast<T>((static_cast<uint64_t>(V) << 8) | FData[FPos + I]);
    FPos += sizeof(T);
    return V;
  }
  std::string_view ReadBody(size_t N) {
    Need(N);
    std::string_view S(reinterpret_cast<const char*>(FData + FPos), N);
    FPos += N;
    return S;
  }
  TValueRead SetText(TDBValue& V, size_t N) {
    const std::string_view S = ReadBody(N);
    // Str bytes that are not UTF-8 are refused, while bin bytes go to SetBlob unchecked.
    if (!IsValidUtf8(S)) return vrNotUtf8;
    V.SetText(S.data(), S.size());
    return vrValue;
  }
  void SetBlob(TDBValue& V, size_t N) {
    const std::string_view S = ReadBody(N);
    V.SetBlob(S.data(), S.size());
  }
  bool TryReadIntAt(int64_t& V) {
    const uint8_t B = ReadByte();
    // The same integer forms as ReadValue, without nil, booleans or any other type, for header
    // fields.
    if (B <= 0x7F) { V = B; return true; }
    if (B >= 0xE0) { V = static_cast<int8_t>(B); return true; }
    switch (B) {
      case 0xCC: V = ReadBE<uint8_t>(); return true;
      case 0xCD: V = ReadBE<uint16_t>(); return true;
      case 0xCE: V = ReadBE<uint32_t>(); return true;
      case 0xCF: {
        const uint64_t U = ReadBE<uint64_t>();
        if (U > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        V = static_cast<int64_t>(U);
        return true;
      }
      case 0xD0: V = static_cast<int8_t>(ReadBE<uint8_t>()); return true;
      case 0xD1: V = static_cast<int16_t>(ReadBE<uint16_t>()); return true;
      case 0xD2: V = static_cast<int32_t>(ReadBE<uint32_t>()); return true;
      case 0xD3: V = static_cast<int64_t>(ReadBE<uint64_t>()); return true;
      default: return false;
    }
  }

  const uint8_t* FData;
  size_t FSize;
  size_t FPos;
};

// At is where the integer began, so the error points at the value rather than past it.
int32_t ToInt32(int64_t V, const char* What, size_t At) {
  if (V < std::numeric_limits<int32_t>::min() || V > std::numeric_limits<int32_t>::max())
    TCursor::Expected(What, At);
  return static_cast<int32_t>(V);
}

}  // namespace

bool IsValidUtf8(std::string_view S) {
  const auto* P = reinterpret_cast<const unsigned char*>(S.data());
  const size_t N = S.size();
  size_t I = 0;
  while (I < N) {
    const unsigned char C = P[I];
    if (C < 0x80) {
      ++I;
      continue;
    }
    size_t Len;
    uint32_t Cp;
    // Lead bytes 0xC0 and 0xC1 could only begin overlong two-byte forms, and 0xF5 to 0xFF lie past
    // the code point range, so they fail here.
    if (C >= 0xC2 && C <= 0xDF) { Len = 2; Cp = C & 0x1F; }
    else if (C >= 0xE0 && C <= 0xEF) { Len = 3; Cp = C & 0x0F; }
    else if (C >= 0xF0 && C <= 0xF4) { Len = 4; Cp = C & 0x07; }
    else return false;
    // A sequence cut off by the end of the text.
    if (N - I < Len) return false;
    for (size_t K = 1; K < Len; ++K) {
      if ((P[I + K] & 0xC0) != 0x80) return false;
      // Example: C3 A9 gives Cp = (0x03 << 6) | 0x29 = 0xE9. E0 80 80 decodes to 0, below 0x800,
      // and fails the check below.
      Cp = (Cp << 6) | (P[I + K] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((Len == 3 && Cp < 0x800) || (Len == 4 && Cp < 0x10000) || Cp > 0x10FFFF ||
        (Cp >= 0xD800 && Cp <= 0xDFFF))
      return false;
    I += Len;
  }
  return true;
}

// The blob kind a descriptor keeps in bits 4 to 7 of its attributes; any type not listed gives
// bkNone.
TBlobKind BlobKindOf(engine::TFieldType Type) {
  switch (Type) {
    case engine::ftBlob: case engine::ftTypedBinary: return bkBinary;
    case engine::ftMemo: return bkText;
    case engine::ftGraphic: return bkGraphic;
    case engine::ftFmtMemo: return bkFormattedText;
    case engine::ftParadoxOle: case engine::ftDBaseOle: return bkObject;
    default: return bkNone;
  }
}

// ---------------------------------------------------------------------------
// Writer

TPacketWriter::TPacketWriter(TPacketKind Kind, std::vector<TPacketField> Fields)
    : FKind(Kind), FFields(std::move(Fields)) {}

// Each call appends one complete row array to FRows; the packer keeps nothing between rows, so a
// new one per call is enough.
void TPacketWriter::AddRow(const TRowInfo& Info, const TDBValue* Values, const TBlankState* Blanks) {
  TStringBuffer Buf{&FRows};
  TPacker P(Buf);
  const size_t N = FFields.size();
  // Status, record number, then one entry per field; NextRow requires exactly this count.
  P.pack_array(static_cast<uint32_t>(N + 2));
  P.pack_uint8(static_cast<uint8_t>(Info.Status));
  P.pack_int32(Info.RecNo);
  for (size_t I = 0; I < N; ++I) {
    if (Blanks && Blanks[I] == bsNotChanged) {
      // Writes C7 00 01, the one extension ReadValue accepts.
      P.pack_ext(0, NotChangedExtType);
    } else if (Blanks && Blanks[I] == bsNull) {
      P.pack_nil();
    } else {
      // Without Blanks a null value still comes out as nil through WriteValue's vkNull case.
      WriteValue(Values[I], FFields[I].DataType);
    }
  }
  // Counted because Finish must write the row count into the header before the rows.
  ++FRowCount;
}

void TPacketWriter::WriteValue(const TDBValue& V, engine::TFieldType Type) {
  TStringBuffer Buf{&FRows};
  TPacker P(Buf);
  switch (V.Kind) {
    case TDBValue::vkNull: P.pack_nil(); break;
    case TDBValue::vkInteger:
      if (Type == engine::ftBoolean) {
        if (V.Int) P.pack_true();
        else P.pack_false();
      } else if (IsFloatType(Type)) {
        // A whole number in a float field still goes as float 64, so it is read back as a float,
        // not an integer.
        PackFloat64(Buf, static_cast<double>(V.Int));
      } else if (Type == engine::ftBCD) {
        // An integer in a BCD field goes as decimal text, for example 42 as "42".
        PackStr(P, std::to_string(V.Int));
      } else if (IsDateType(Type) && engine::internal::TryDateTimeToISO(static_cast<double>(V.Int), Type, FScratch)) {
        PackStr(P, FScratch);
      } else {
        P.pack_int64(V.Int);
      }
      break;
    case TDBValue::vkFloat:
      if (Type == engine::ftBCD) PackStr(P, engine::internal::DecimalText(V));
      else if (IsDateType(Type) && engine::internal::TryDateTimeToISO(V.Float, Type, FScratch)) PackStr(P, FScratch);
      else PackFloat64(Buf, V.Float);
      break;
    case TDBValue::vkText: PackText(P, V.Text); break;
    // Blob bytes travel as bin without any UTF-8 check.
    case TDBValue::vkBlob: PackBin(P, V.Text); break;
  }
}

// The header is built in its own string; the row list's header, written last once FRowCount is
// known, is what lets rows be packed before Finish.
std::vector<uint8_t> TPacketWriter::Finish() {
  std::string Head;
  TStringBuffer Buf{&Head};
  TPacker P(Buf);
  // Five entries: the magic key with the version, kind, props, fields and rows. The reader
  // requires the magic key first.
  P.pack_map(5);
  PackStr(P, PacketMagicKey);
  // The version is the value of the magic key entry.
  P.pack_int32(PacketVersion);
  PackStr(P, "kind");
  P.pack_uint8(FKind);
  PackStr(P, "props");
  P.pack_map(2);
  PackStr(P, "more");
  P.pack(FProps.MoreRecords);
  PackStr(P, "metadata");
  P.pack(FProps.MetaDataOnly);
  PackStr(P, "fields");
  P.pack_array(static_cast<uint32_t>(FFields.size()));
  for (const TPacketField& F : FFields) {
    // A BCD field also carries its precision; its size is the scale.
    const bool Precision = F.DataType == engine::ftBCD;
    // Example: a BCD field is sent as name, type, size (the scale), attributes, provider flags and
    // precision; every other field stops after the flags.
    P.pack_array(Precision ? 6 : 5);
    PackStr(P, F.Name);
    P.pack_int32(F.DataType);
    P.pack_int32(F.Size);
    P.pack_uint32(F.Attributes);
    P.pack_uint32(F.ProviderFlags);
    if (Precision) P.pack_int32(F.Precision);
  }
  // With the rows last, the reader finds them at the end and does not have to step over them in
  // its constructor.
  PackStr(P, "rows");
  P.pack_array(static_cast<uint32_t>(FRowCount));
  std::vector<uint8_t> Out;
  Out.reserve(Head.size() + FRows.size());
  Out.insert(Out.end(), Head.begin(), Head.end());
  Out.insert(Out.end(), FRows.begin(), FRows.end());
  // Only the rows are cleared; kind, fields and props stay for a following packet.
  FRows.clear();
  FRowCount = 0;
  return Out;
}

com::Variant TPacketWriter::FinishVariant() { return com::VarByteArrayOf(Finish()); }

// ---------------------------------------------------------------------------
// Reader

TPacketReader::TPacketReader(std::span<const uint8_t> Bytes) : FBytes(Bytes) {
  TCursor C(Bytes, 0);
  // An empty span would fail PeekByte as truncated; this reports it as not a packet instead.
  if (Bytes.empty()) Malformed(consts::SDetailNotPacket);
  const uint8_t First = C.PeekByte();
  // A packet must start with a map header.
  if (!((First & 0xF0) == 0x80 || First == 0xDE || First == 0xDF)) Malformed(consts::SDetailNotPacket);
  const uint32_t Entries = C.ReadMapHeader("a map");
  if (Entries == 0) Malformed(consts::SDetailNotPacket);
  // The magic key must be the first entry, and its value is the version.
  if (C.ReadStr("the format key") != PacketMagicKey) Malformed(consts::SDetailNotPacket);
  const int64_t Version = C.ReadInt("the format version");
  // A version above PacketVersion raises SPacketVersion, distinct from the malformed-packet error.
  if (Version < 1 || Version > PacketVersion)
    throw EPacketError(vcl::Format(consts::SPacketVersion, Version, PacketVersion));
  FHeader.Version = static_cast<int>(Version);

  bool HaveKind = false, HaveFields = false, HaveRows = false, HaveProps = false;
  // Rejects a second entry of the same name.
  auto Once = [](bool& Seen, const char* Name) {
    if (Seen) Malformed(vcl::Format(consts::SDetailDuplicate, Name));
    Seen = true;
  };
  // E starts at 1 because the magic entry is one of Entries.
  for (uint32_t E = 1; E < Entries; ++E) {
    const std::string_view Key = C.ReadStr("an entry name");
    if (Key == "kind") {
      Once(HaveKind, "kind");
      const int64_t K = C.ReadInt("the packet kind");
      // Only the data and delta kinds are accepted.
      if (K != pkData && K != pkDelta) Malformed(vcl::Format(consts::SDetailKind, K));
      FHeader.Kind = static_cast<TPacketKind>(K);
    } else if (Key == "props") {
      Once(HaveProps, "props");
      const uint32_t N = C.ReadMapHeader("the property map");
      for (uint32_t I = 0; I < N; ++I) {
        const std::string_view Name = C.ReadStr("a property name");
        // Unknown property names are skipped with their values.
        if (Name == "more") FHeader.Props.MoreRecords = C.ReadBool("a Boolean");
        else if (Name == "metadata") FHeader.Props.MetaDataOnly = C.ReadBool("a Boolean");
        else C.Skip();
      }
    } else if (Key == "fields") {
      Once(HaveFields, "fields");
      // The list grows by the descriptors actually read, never by the count
      // the packet claims.
      const uint32_t N = C.ReadArrayHeader("the field list");
      for (uint32_t I = 0; I < N; ++I) {
        const uint32_t Parts = C.ReadArrayHeader("a field descriptor");
        // Fewer than five parts is malformed; more are allowed and skipped below.
        if (Parts < 5) TCursor::Expected("a field descriptor of five entries", C.Pos());
        TPacketField F;
        F.Name = std::string(C.ReadStr("a field name"));
        size_t At = C.Pos();
        const int64_t Type = C.ReadInt("a field type");
        // The type must lie after ftUnknown and no later than ftDataSet.
        if (Type <= engine::ftUnknown || Type > engine::ftDataSet)
          Malformed(vcl::Format(consts::SDetailFieldType, static_cast<int>(I + 1), Type));
        F.DataType = static_cast<engine::TFieldType>(Type);
        At = C.Pos();
        F.Size = ToInt32(C.ReadInt("a field size"), "a field size", At);
        At = C.Pos();
        F.Attributes = static_cast<uint32_t>(ToInt32(C.ReadInt("field attributes"), "field attributes", At));
        At = C.Pos();
        F.ProviderFlags = static_cast<uint32_t>(ToInt32(C.ReadInt("provider flags"), "provider flags", At));
        // The precision of a BCD field; an entry of another kind there is an
        // extension that this reader skips.
        uint32_t Read = 5;
        if (Parts > 5 && F.DataType == engine::ftBCD) {
          At = C.Pos();
          int64_t Precision;
          // TryReadInt consumes bytes even when it fails, so Rewind returns to the entry's start
          // and the loop below skips it as an extension.
          if (C.TryReadInt(Precision)) {
            F.Precision = ToInt32(Precision, "a precision", At);
            Read = 6;
          } else {
            C.Rewind(At);
          }
        }
        // Read counts the parts already consumed; the rest are skipped.
        for (uint32_t X = Read; X < Parts; ++X) C.Skip();
        FHeader.Fields.push_back(std::move(F));
      }
    } else if (Key == "rows") {
      Once(HaveRows, "rows");
      FRowCount = C.ReadArrayHeader("the row list");
      // The start of the first row, where NextRow begins.
      FRowsPos = C.Pos();
      // E + 1 == Entries means the rows are the map's last entry. Rows followed by other entries
      // are skipped now so those entries can be read, and NextRow decodes each row again later.
      FRowsLast = E + 1 == Entries;
      // Rows before further entries: step over them now.
      if (!FRowsLast)
        for (int64_t R = 0; R < FRowCount; ++R) C.Skip();
    } else {
      C.Skip();
    }
  }
  // props is optional; kind, fields and rows are required.
  if (!HaveKind) Malformed(vcl::Format(consts::SDetailMissing, "kind"));
  if (!HaveFields) Malformed(vcl::Format(consts::SDetailMissing, "fields"));
  if (!HaveRows) Malformed(vcl::Format(consts::SDetailMissing, "rows"));
  // Rows that come last end the packet; NextRow checks what follows them.
  if (!FRowsLast && C.Pos() != Bytes.size())
    Malformed(vcl::Format(consts::SDetailTrailing, static_cast<int64_t>(Bytes.size() - C.Pos())));
  // Each row takes at least three bytes and one more per field; a longer
  // count cannot be true.
  const size_t RowBytes = 3 + FHeader.Fields.size();
  // Each row needs at least 3 + field count bytes. Example: with 3 fields a row takes at least 6
  // bytes (array header, status, record number, three values), so 100 bytes after the row list
  // header allow at most 16 rows.
  if (FRowCount > 0 && static_cast<uint64_t>(FRowCount) > (Bytes.size() - FRowsPos) / RowBytes) {
    TCursor(Bytes, Bytes.size()).Truncated();
  }
}

bool TPacketReader::NextRow(TRowInfo& Info, TDBValue* Values, TBlankState* Blanks) {
  if (FRowIndex >= FRowCount) {
    // After the last row of a packet whose rows come last, nothing may follow.
    if (FRowsLast && FRowsPos != FBytes.size()) {
      // Trailing bytes after rows that come last are found only here, once every row has been
      // read; a caller that stops early never meets this check.
      Malformed(vcl::Format(consts::SDetailTrailing, static_cast<int64_t>(FBytes.size() - FRowsPos)));
    }
    return false;
  }
  // A fresh cursor per row at the saved position; the reader's state between rows is only FRowsPos
  // and FRowIndex.
  TCursor C(FBytes, FRowsPos);
  // One-based, for the error messages.
  const int64_t Row = FRowIndex + 1;
  const uint32_t N = C.ReadArrayHeader("a row");
  const size_t Fields = FHeader.Fields.size();
  // The row array must hold exactly two entries more than there are fields.
  if (N != Fields + 2)
    Malformed(vcl::Format(consts::SDetailFieldCount, Row, static_cast<int64_t>(N) - 2, static_cast<int64_t>(Fields)));
  const int64_t Status = C.ReadInt("an update status");
  // The status must be one of the four engine statuses, 0 to 3.
  if (Status < usUnmodified || Status > usDeleted) Malformed(vcl::Format(consts::SDetailStatus, Row, Status));
  Info.Status = static_cast<TUpdateStatus>(Status);
  const size_t At = C.Pos();
  Info.RecNo = ToInt32(C.ReadInt("a record number"), "a record number", At);
  for (size_t I = 0; I < Fields; ++I) {
    // Values and Blanks must hold one entry per field; both are written in place.
    switch (C.ReadValue(Values[I], Blanks[I])) {
      case TCursor::vrValue: break;
      case TCursor::vrUnsupported:
        Malformed(vcl::Format(consts::SDetailValue, Row, static_cast<int64_t>(I + 1)));
      case TCursor::vrNotUtf8:
        Malformed(vcl::Format(consts::SDetailNotUtf8, Row, static_cast<int64_t>(I + 1)));
    }
  }
  // Advanced only after a complete row, so a row that throws leaves the position at that row's
  // start.
  FRowsPos = C.Pos();
  ++FRowIndex;
  return true;
}

std::span<const uint8_t> PacketBytes(const com::Variant& Packet) {
  // An empty span here is later refused by TPacketReader as not a packet.
  if (Packet.IsNull() || Packet.IsEmpty()) return {};
  if (!com::VarIsByteArray(Packet)) throw EPacketError(consts::SPacketNotAByteArray);
  // The view points into the variant's storage and is valid only while the variant lives.
  return com::VarByteArrayView(Packet);
}

TDecodedPacket DecodePacket(std::span<const uint8_t> Bytes) {
  TPacketReader R(Bytes);
  TDecodedPacket Out;
  Out.Header = R.Header();
  const size_t N = Out.Header.Fields.size();
  for (;;) {
    TDecodedRow Row;
    // Each row gets its own vectors sized to the field count, unlike callers of NextRow that reuse
    // theirs.
    Row.Values.resize(N);
    Row.Blanks.resize(N);
    // The Row prepared for the call that returns false is discarded.
    if (!R.NextRow(Row.Info, Row.Values.data(), Row.Blanks.data())) break;
    Out.Rows.push_back(std::move(Row));
  }
  return Out;
}

}  // namespace packet
