// Conversions between engine values and the typed accessors of fields and
// parameters. The canonical stored form by field type: integer kinds and
// Boolean as integers, float kinds as floats, character kinds as text, byte
// kinds as binary, date and time kinds as ISO text ("yyyy-mm-dd",
// "hh:nn:ss[.zzz]", "yyyy-mm-dd hh:nn:ss[.zzz]").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/engine/types.h"

namespace engine::internal {

std::string ValueToString(const TDBValue& V, TFieldType Type);
int64_t ValueToInt64(const TDBValue& V);
double ValueToFloat(const TDBValue& V);
bool ValueToBool(const TDBValue& V);
double ValueToDateTime(const TDBValue& V);

// Dates are days since 1899-12-30 with the time of day as fraction.
std::string DateTimeToISO(double Value, TFieldType Type);
bool ISOToDateTime(std::string_view Text, double& Value);

// V in the stored form of Type (raising EConvertError when it cannot);
// ftUnknown keeps V as it is.
TDBValue ConvertForType(const TDBValue& V, TFieldType Type);

// Compares two values of one field: exact, or ignoring letter case / as a
// prefix for text.
bool ValuesMatch(const TDBValue& Stored, const TDBValue& Key, bool CaseInsensitive, bool Partial);

std::string FloatToText(double Value);

}  // namespace engine::internal
