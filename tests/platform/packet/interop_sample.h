// The packet that the cross-language tests expect from the C++ side.
#pragma once

#include <string>
#include <vector>

#include "platform/packet/packet.h"

namespace packet::interop {

inline std::vector<uint8_t> SamplePacket() {
  using engine::TDBValue;
  // Each helper builds one engine value of one kind; a boolean column such as ACTIVE takes I(1) or
  // I(0).
  auto I = [](int64_t V) { TDBValue D; D.SetInteger(V); return D; };
  auto F = [](double V) { TDBValue D; D.SetFloat(V); return D; };
  auto S = [](std::string_view V) { TDBValue D; D.SetText(V); return D; };
  auto B = [](std::string_view V) { TDBValue D; D.SetBlob(V.data(), V.size()); return D; };
  // Each field lists name, type, size, attributes and provider flags, plus a precision for the BCD
  // column (AMOUNT, 20); PHOTO's attributes carry its blob kind shifted by BlobKindShift.
  TPacketWriter W(pkDelta, {{"ID", engine::ftInteger, 0, faRequired, engine::pfInUpdate | engine::pfInWhere | engine::pfInKey},
                            {"NAME", engine::ftString, 30, 0, engine::pfInUpdate | engine::pfInWhere},
                            {"ACTIVE", engine::ftBoolean, 0, 0, engine::pfInUpdate},
                            {"PRICE", engine::ftCurrency, 0, faReadOnly, 0},
                            {"BORN", engine::ftDate, 0, faHidden, engine::pfInUpdate},
                            {"PHOTO", engine::ftGraphic, 0, uint32_t(bkGraphic) << BlobKindShift, 0},
                            {"BIG", engine::ftLargeint, 0, 0, engine::pfInUpdate},
                            {"AMOUNT", engine::ftBCD, 2, 0, engine::pfInUpdate, 20}});
  W.Props().MoreRecords = true;
  // R1 mixes non-ASCII text, a blob holding a zero byte, the large integer -2^40 (-1099511627776)
  // and a decimal kept as text.
  const TDBValue R1[] = {I(1), S("Zoë"), I(1), F(9.75), S("1990-04-01"), B(std::string("\x89PNG\0", 5)), I(-(int64_t(1) << 40)), S("12345678901234567.89")};
  const TDBValue R2[] = {I(1), S("Zoe"), I(0), F(9.75), S("1990-04-01"), B(""), I(7), S("-0.10")};
  // B2 gives R2 one blank state per column: four columns are not changed, and PHOTO is null
  // although R2 holds an empty blob there.
  const TBlankState B2[] = {bsNotChanged, bsValue, bsValue, bsNotChanged, bsNotChanged, bsNull, bsNotChanged, bsValue};
  const TDBValue R3[] = {I(2), TDBValue(), TDBValue(), TDBValue(), TDBValue(), TDBValue(), I(INT64_MAX), TDBValue()};
  W.AddRow({usUnmodified, 4}, R1, nullptr);
  W.AddRow({usModified, 4}, R2, B2);
  W.AddRow({usDeleted, 9}, R3, nullptr);
  // R1 is written a second time, now as an inserted row with record number 12.
  W.AddRow({usInserted, 12}, R1, nullptr);
  return W.Finish();
}

}  // namespace packet::interop
