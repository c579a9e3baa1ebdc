// Conversions between engine values and the typed accessors of fields and
// parameters. The canonical stored form by field type: integer kinds and
// Boolean as integers, Float and Currency as floats, BCD as exact decimal
// text ("-1234.50"), character kinds as text, byte kinds as binary, date and
// time kinds as ISO text ("yyyy-mm-dd", "hh:nn:ss[.zzz]",
// "yyyy-mm-dd hh:nn:ss[.zzz]"; years past 9999 take more digits, years
// before 1 are written "yyyy-mm-dd ... BC" as PostgreSQL does, and the
// infinite dates are "infinity" and "-infinity").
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

// Dates are days since 1899-12-30 with the time of day as fraction; the
// infinite dates are the infinite doubles. DateTimeToISO raises
// EConvertError for a value no date text describes (NaN, beyond about a
// million years); TryDateTimeToISO returns false for it.
std::string DateTimeToISO(double Value, TFieldType Type);
bool TryDateTimeToISO(double Value, TFieldType Type, std::string& Out);
// Reads the forms above; a zone offset after the time is read past.
bool ISOToDateTime(std::string_view Text, double& Value);
// The same, also telling the form: ftDate, ftTime, ftDateTime, or ftUnknown
// for the infinite dates.
bool ReadDateText(std::string_view Text, double& Value, TFieldType& Form);

// The exact decimal text of a BCD value ("-1234.50", no exponent; "NaN",
// "Infinity" and "-Infinity" as PostgreSQL writes them); raises
// EConvertError for text that is no number.
std::string DecimalText(const TDBValue& V);

// V in the stored form of Type (raising EConvertError when it cannot);
// ftUnknown keeps V as it is. Date text already in the form of Type is kept
// as it is (with its fraction digits, zone offset or " BC"); other date
// values are written by DateTimeToISO.
TDBValue ConvertForType(const TDBValue& V, TFieldType Type);

// Compares two values of one field: exact, or ignoring letter case / as a
// prefix for text.
bool ValuesMatch(const TDBValue& Stored, const TDBValue& Key, bool CaseInsensitive, bool Partial);

std::string FloatToText(double Value);

}  // namespace engine::internal
