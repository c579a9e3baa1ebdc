// The engine error and the table of engine error codes.
//
// An engine error code is 16 bits: the category in the high byte, the code
// within the category in the low byte. Every driver translates its own
// failures into one of these codes and keeps its own number as the entry's
// native error (SQLite: the extended result code; PostgreSQL: the SQLSTATE
// packed by EncodeSqlState).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/sysutils.h"

namespace engine {

// Categories (the high byte of a code).
enum : uint8_t {
  ERRCAT_NONE = 0x00,
  ERRCAT_SYSTEM = 0x21,
  ERRCAT_NOTFOUND = 0x22,
  ERRCAT_DATACORRUPT = 0x23,
  ERRCAT_IO = 0x24,
  ERRCAT_LIMIT = 0x25,
  ERRCAT_INTEGRITY = 0x26,
  ERRCAT_INVALIDREQ = 0x27,
  ERRCAT_LOCKCONFLICT = 0x28,
  ERRCAT_SECURITY = 0x29,
  ERRCAT_INVALIDCONTEXT = 0x2A,
  ERRCAT_OS = 0x2B,
  ERRCAT_NETWORK = 0x2C,      // connection failures and lost connections
  ERRCAT_OPTPARAM = 0x2D,
  ERRCAT_QUERY = 0x2E,        // statement text the driver refused
  ERRCAT_CAPABILITY = 0x30,   // not supported by this driver
  ERRCAT_CONFIG = 0x31,       // aliases, drivers, engine.ini
  ERRCAT_DRIVER = 0x3E,       // any other failure reported by a driver
};

constexpr uint16_t ErrCode(uint8_t Category, uint8_t Code) {
  return static_cast<uint16_t>((Category << 8) | Code);
}

// The code table. Values are fixed: clients see them in error rows.
enum : uint16_t {
  DBIERR_NONE = 0,
  DBIERR_NOMEMORY = ErrCode(ERRCAT_SYSTEM, 0x01),
  DBIERR_INTERNAL = ErrCode(ERRCAT_SYSTEM, 0x02),
  DBIERR_BUSY = ErrCode(ERRCAT_SYSTEM, 0x03),
  DBIERR_BOF = ErrCode(ERRCAT_NOTFOUND, 0x01),
  DBIERR_EOF = ErrCode(ERRCAT_NOTFOUND, 0x02),
  DBIERR_NOSUCHTABLE = ErrCode(ERRCAT_NOTFOUND, 0x05),
  DBIERR_RECNOTFOUND = ErrCode(ERRCAT_NOTFOUND, 0x06),
  DBIERR_NOSUCHFILE = ErrCode(ERRCAT_NOTFOUND, 0x07),
  DBIERR_NOSUCHINDEX = ErrCode(ERRCAT_NOTFOUND, 0x0D),
  DBIERR_OBJNOTFOUND = ErrCode(ERRCAT_NOTFOUND, 0x10),
  DBIERR_FILECORRUPT = ErrCode(ERRCAT_DATACORRUPT, 0x01),
  DBIERR_READERR = ErrCode(ERRCAT_IO, 0x01),
  DBIERR_WRITEERR = ErrCode(ERRCAT_IO, 0x02),
  DBIERR_DISKFULL = ErrCode(ERRCAT_IO, 0x03),
  DBIERR_CANTOPENFILE = ErrCode(ERRCAT_IO, 0x04),
  DBIERR_TOOBIG = ErrCode(ERRCAT_LIMIT, 0x01),
  DBIERR_KEYVIOL = ErrCode(ERRCAT_INTEGRITY, 0x01),               // 0x2601
  DBIERR_REQDERR = ErrCode(ERRCAT_INTEGRITY, 0x04),               // 0x2604
  DBIERR_FORIEGNKEYERR = ErrCode(ERRCAT_INTEGRITY, 0x05),         // 0x2605: master missing
  DBIERR_DETAILRECORDSEXIST = ErrCode(ERRCAT_INTEGRITY, 0x06),    // 0x2606
  DBIERR_INTEGRITYVIOL = ErrCode(ERRCAT_INTEGRITY, 0x0D),         // 0x260D: check and others
  DBIERR_INVALIDPARAM = ErrCode(ERRCAT_INVALIDREQ, 0x02),
  DBIERR_INVALIDHNDL = ErrCode(ERRCAT_INVALIDREQ, 0x06),
  DBIERR_TABLEREADONLY = ErrCode(ERRCAT_INVALIDREQ, 0x0B),
  DBIERR_ACTIVETRAN = ErrCode(ERRCAT_INVALIDREQ, 0x1D),
  DBIERR_NOACTIVETRAN = ErrCode(ERRCAT_INVALIDREQ, 0x1E),
  DBIERR_INVALIDISOLATION = ErrCode(ERRCAT_INVALIDREQ, 0x1F),     // 0x271F
  DBIERR_LOCKED = ErrCode(ERRCAT_LOCKCONFLICT, 0x01),
  DBIERR_FILELOCKED = ErrCode(ERRCAT_LOCKCONFLICT, 0x03),
  DBIERR_DEADLOCK = ErrCode(ERRCAT_LOCKCONFLICT, 0x06),
  DBIERR_SERIALIZATION = ErrCode(ERRCAT_LOCKCONFLICT, 0x07),
  DBIERR_MULTILEVELLOCK = ErrCode(ERRCAT_LOCKCONFLICT, 0x0F),
  DBIERR_OPTRECLOCKFAILED = ErrCode(ERRCAT_LOCKCONFLICT, 0x13),   // 0x2813: record changed
  DBIERR_NOTSUFFTABLERIGHTS = ErrCode(ERRCAT_SECURITY, 0x09),
  DBIERR_INVALIDPASSWORD = ErrCode(ERRCAT_SECURITY, 0x02),
  DBIERR_NOTCONNECTED = ErrCode(ERRCAT_INVALIDCONTEXT, 0x01),
  DBIERR_CONNECTFAILED = ErrCode(ERRCAT_NETWORK, 0x01),
  DBIERR_CONNECTIONLOST = ErrCode(ERRCAT_NETWORK, 0x02),
  DBIERR_QRYSYNTAX = ErrCode(ERRCAT_QUERY, 0x01),
  DBIERR_QRYNORESULT = ErrCode(ERRCAT_QUERY, 0x02),
  DBIERR_NOTSUPPORTED = ErrCode(ERRCAT_CAPABILITY, 0x01),         // 0x3001
  DBIERR_UNKNOWNDRIVER = ErrCode(ERRCAT_CONFIG, 0x01),
  DBIERR_UNKNOWNDB = ErrCode(ERRCAT_CONFIG, 0x02),
  DBIERR_INVALIDCFGFILE = ErrCode(ERRCAT_CONFIG, 0x03),
  DBIERR_DRIVERERROR = ErrCode(ERRCAT_DRIVER, 0x01),
};

inline constexpr uint8_t ErrCat(uint16_t Code) { return static_cast<uint8_t>(Code >> 8); }
inline constexpr uint8_t ErrSubCode(uint16_t Code) { return static_cast<uint8_t>(Code & 0xFF); }

// SQLSTATE (five characters of 0-9 and A-Z) packed into 30 bits, 6 bits per
// character in order, each character's ASCII code minus 0x2F ("0" is 1,
// "Z" is 43). The result is positive; an empty or malformed state gives 0.
int32_t EncodeSqlState(std::string_view SqlState);
std::string DecodeSqlState(int32_t Native);

// One entry of an engine error.
class TDBError {
 public:
  TDBError(uint16_t ErrorCode, int32_t NativeError, std::string Message)
      : FErrorCode(ErrorCode), FNativeError(NativeError), FMessage(std::move(Message)) {}
  uint16_t ErrorCode() const { return FErrorCode; }
  uint8_t Category() const { return ErrCat(FErrorCode); }
  uint8_t SubCode() const { return ErrSubCode(FErrorCode); }
  int32_t NativeError() const { return FNativeError; }
  const std::string& Message() const { return FMessage; }

 private:
  uint16_t FErrorCode;
  int32_t FNativeError;
  std::string FMessage;
};

// The engine error: the exception's message is the first entry's message
// followed by the messages of the others, one per line. It always holds at
// least one entry.
class EDBEngineError : public vcl::EDatabaseError {
 public:
  explicit EDBEngineError(std::vector<TDBError> Errors);
  EDBEngineError(uint16_t ErrorCode, int32_t NativeError, std::string Message);
  const char* ClassName() const noexcept override { return "EDBEngineError"; }

  int ErrorCount() const { return static_cast<int>(FErrors.size()); }
  const TDBError& Errors(int Index) const { return FErrors.at(static_cast<size_t>(Index)); }
  // The code of the first entry.
  uint16_t ErrorCode() const { return FErrors.front().ErrorCode(); }
  int32_t NativeError() const { return FErrors.front().NativeError(); }

 private:
  std::vector<TDBError> FErrors;
};

// Raises an engine error with one entry.
[[noreturn]] void DbiError(uint16_t ErrorCode, std::string Message, int32_t NativeError = 0);

// Raises vcl::EDatabaseError with a message of the string table.
[[noreturn]] void DatabaseError(const std::string& Message);

}  // namespace engine
