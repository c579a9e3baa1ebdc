/*
 * Builds the engine error from its entries and raises it, and packs a five-character SQLSTATE into
 * a positive native error number and back.
 */
#include "platform/engine/errors.h"

namespace engine {

namespace {
// Joins the non-empty entry messages with newlines, so an entry without a message adds no blank
// line.
std::string JoinMessages(const std::vector<TDBError>& Errors) {
  std::string Result;
  for (const TDBError& E : Errors) {
    if (E.Message().empty()) continue;
    if (!Result.empty()) Result += '\n';
    Result += E.Message();
  }
  return Result;
}

// Adds a DBIERR_INTERNAL entry to an empty list, which keeps ErrorCode() and NativeError() valid,
// since they read the first entry.
std::vector<TDBError> AtLeastOne(std::vector<TDBError> Errors) {
  if (Errors.empty()) Errors.emplace_back(DBIERR_INTERNAL, 0, std::string());
  return Errors;
}
}  // namespace

EDBEngineError::EDBEngineError(std::vector<TDBError> Errors)
    : vcl::EDatabaseError(std::string()), FErrors(AtLeastOne(std::move(Errors))) {
  SetMessage(JoinMessages(FErrors));
}

EDBEngineError::EDBEngineError(uint16_t ErrorCode, int32_t NativeError, std::string Message)
    : EDBEngineError(std::vector<TDBError>{TDBError(ErrorCode, NativeError, std::move(Message))}) {}

void DbiError(uint16_t ErrorCode, std::string Message, int32_t NativeError) {
  throw EDBEngineError(ErrorCode, NativeError, std::move(Message));
}

void DatabaseError(const std::string& Message) { throw vcl::EDatabaseError(Message); }

// Example: "23505" gives the values 3, 4, 6, 1, 6, packed as 51404870. Any length but five or any
// character outside 0-9 and A-Z gives 0.
int32_t EncodeSqlState(std::string_view SqlState) {
  if (SqlState.size() != 5) return 0;
  int32_t Result = 0;
  for (char C : SqlState) {
    const bool Digit = C >= '0' && C <= '9';
    const bool Upper = C >= 'A' && C <= 'Z';
    if (!Digit && !Upper) return 0;
    Result = (Result << 6) | (C - 0x2F);
  }
  return Result;
}

// Reverses EncodeSqlState from the last character back, six bits at a time; zero or a negative
// number gives an empty text.
std::string DecodeSqlState(int32_t Native) {
  if (Native <= 0) return std::string();
  std::string Result(5, '0');
  for (int I = 4; I >= 0; --I) {
    Result[static_cast<size_t>(I)] = static_cast<char>((Native & 0x3F) + 0x2F);
    Native >>= 6;
  }
  return Result;
}

}  // namespace engine
