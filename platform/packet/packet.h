// Data packets: the self-describing MessagePack form in which records travel
// between a provider and a client dataset (docs/data-packet.md).
//
// A packet is a map with the entries "corvane.packet" (format version),
// "kind" (data or delta), "props" (packet properties), "fields" (one
// descriptor per field) and "rows" (one array per record: update status,
// record number, then one value per field). A value is nil for null, the
// extension type 1 with no payload for "not changed", or an integer, float,
// boolean, text or binary. The writer gives each field type one encoding:
// float kinds always as float 64, BCD as exact decimal text, dates as ISO
// text; text that is not valid UTF-8 goes as binary.
//
// TPacketWriter and TPacketReader work on engine values (engine::TDBValue)
// and reuse their buffers row after row: neither allocates per value once
// warm. The reader checks every length against the bytes that remain, so a
// malformed packet raises EPacketError and never reads out of bounds or
// allocates by a length it was told.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"
#include "platform/engine/dataset.h"
#include "platform/engine/types.h"
#include "platform/packet/export.h"
#include "platform/vcl/sysutils.h"

namespace packet {

// A packet that cannot be read.
class DBCLIENT_API EPacketError : public vcl::EDatabaseError {
 public:
  using vcl::EDatabaseError::EDatabaseError;
  const char* ClassName() const noexcept override { return "EPacketError"; }
};

// The format version this library writes; it reads every version up to it.
inline constexpr int PacketVersion = 1;
inline constexpr const char* PacketMagicKey = "corvane.packet";
// The MessagePack extension type that marks a value as not changed.
inline constexpr int8_t NotChangedExtType = 1;

// Update statuses are the engine's: unchanged 0, modified 1, inserted 2, deleted 3.
using engine::TUpdateStatus;
using engine::usUnmodified;
using engine::usModified;
using engine::usInserted;
using engine::usDeleted;

// Blank state of one value: a value, null, or not changed (unassigned).
enum TBlankState : uint8_t { bsValue = 0, bsNull = 1, bsNotChanged = 2 };

enum TPacketKind : uint8_t { pkData = 0, pkDelta = 1 };

// Field attributes (bits) and the blob kind held in bits 4 to 7.
enum TFieldAttribute : uint32_t { faRequired = 1u << 0, faReadOnly = 1u << 1, faHidden = 1u << 2 };
enum TBlobKind : uint8_t {
  bkNone = 0, bkBinary = 1, bkText = 2, bkGraphic = 3, bkFormattedText = 4, bkObject = 5
};
inline constexpr uint32_t BlobKindShift = 4;
inline constexpr uint32_t BlobKindMask = 0xF0;

// Provider flags of a descriptor, numbered as the engine numbers them.
inline constexpr uint32_t PacketProviderFlagsMask =
    engine::pfInUpdate | engine::pfInWhere | engine::pfInKey;

DBCLIENT_API TBlobKind BlobKindOf(engine::TFieldType Type);

// Whether S is well-formed UTF-8 (no overlong forms, no surrogates). Text
// that is not travels as binary data.
DBCLIENT_API bool IsValidUtf8(std::string_view S);

struct DBCLIENT_API TPacketField {
  std::string Name;
  engine::TFieldType DataType = engine::ftUnknown;
  int32_t Size = 0;            // for BCD: the scale (digits after the point)
  uint32_t Attributes = 0;     // TFieldAttribute bits and the blob kind
  uint32_t ProviderFlags = 0;  // engine::TProviderFlag bits
  int32_t Precision = 0;       // for BCD: the digits in all; 0 for other types

  bool Required() const { return Attributes & faRequired; }
  bool ReadOnly() const { return Attributes & faReadOnly; }
  bool Hidden() const { return Attributes & faHidden; }
  TBlobKind BlobKind() const { return static_cast<TBlobKind>((Attributes & BlobKindMask) >> BlobKindShift); }
  bool operator==(const TPacketField&) const = default;
};

struct DBCLIENT_API TPacketProps {
  bool MoreRecords = false;  // the provider holds further records
  bool MetaDataOnly = false; // descriptors only, by request
  bool operator==(const TPacketProps&) const = default;
};

struct DBCLIENT_API TPacketHeader {
  int Version = PacketVersion;
  TPacketKind Kind = pkData;
  TPacketProps Props;
  std::vector<TPacketField> Fields;
};

// The status and record number of one row.
struct TRowInfo {
  TUpdateStatus Status = usUnmodified;
  int32_t RecNo = 0;
};

// Builds one packet. Rows are written as they come; the header is written
// in front of them by Finish, so properties may be set at any time before.
class DBCLIENT_API TPacketWriter {
 public:
  TPacketWriter(TPacketKind Kind, std::vector<TPacketField> Fields);
  TPacketWriter(const TPacketWriter&) = delete;
  TPacketWriter& operator=(const TPacketWriter&) = delete;

  TPacketProps& Props() { return FProps; }
  const std::vector<TPacketField>& Fields() const { return FFields; }
  int64_t RowCount() const { return FRowCount; }

  // One row: Values and Blanks hold one entry per field; Blanks may be null
  // (then a null value is null and every other is a value).
  void AddRow(const TRowInfo& Info, const engine::TDBValue* Values, const TBlankState* Blanks);

  // The finished packet; the writer is empty afterwards.
  std::vector<uint8_t> Finish();
  com::Variant FinishVariant();

 private:
  void WriteValue(const engine::TDBValue& V, engine::TFieldType Type);

  TPacketKind FKind;
  std::vector<TPacketField> FFields;
  TPacketProps FProps;
  std::string FRows;  // the packed rows
  std::string FScratch;  // a value's text form, reused
  int64_t FRowCount = 0;
};

// Reads one packet. The bytes must stay alive and unchanged while the
// reader is used.
class DBCLIENT_API TPacketReader {
 public:
  // Reads and checks the header; raises EPacketError.
  explicit TPacketReader(std::span<const uint8_t> Bytes);

  const TPacketHeader& Header() const { return FHeader; }
  int FieldCount() const { return static_cast<int>(FHeader.Fields.size()); }
  int64_t RowCount() const { return FRowCount; }

  // Reads the next row into Values and Blanks (one entry each per field);
  // false after the last row. Raises EPacketError for a malformed row.
  bool NextRow(TRowInfo& Info, engine::TDBValue* Values, TBlankState* Blanks);

 private:
  std::span<const uint8_t> FBytes;
  TPacketHeader FHeader;
  size_t FRowsPos = 0;   // position of the next row
  bool FRowsLast = false;  // the rows are the packet's last entry
  int64_t FRowCount = 0;
  int64_t FRowIndex = 0;
};

// The bytes of a packet variant (a byte array); raises for other types. A
// Null or empty variant gives an empty span.
DBCLIENT_API std::span<const uint8_t> PacketBytes(const com::Variant& Packet);

// Reads a whole packet: header and rows, for tests and small packets.
struct TDecodedRow {
  TRowInfo Info;
  std::vector<engine::TDBValue> Values;
  std::vector<TBlankState> Blanks;
};
struct TDecodedPacket {
  TPacketHeader Header;
  std::vector<TDecodedRow> Rows;
};
DBCLIENT_API TDecodedPacket DecodePacket(std::span<const uint8_t> Bytes);

}  // namespace packet
