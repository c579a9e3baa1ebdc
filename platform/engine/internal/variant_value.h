// Between engine values and automation variants.
#pragma once

#include "platform/com/variant.h"
#include "platform/engine/types.h"

namespace engine::internal {

// Empty and Null give null; a byte array gives binary data; other arrays
// raise the variant error.
TDBValue VariantToDBValue(const com::Variant& V);
// The variant of a stored value of a field type (Null for null): the one
// conversion that fields, parameters and the client dataset use. Integer
// kinds give the type's variant, or Int64 for a value wider than it (never
// wrapped); Float double; Currency currency; BCD currency when it fits
// exactly, else its exact decimal text; dates a date; byte kinds a byte
// array; character kinds a string. A value that the type does not describe
// (text in an INTEGER column of SQLite) is given by its own kind.
com::Variant DBValueToVariant(const TDBValue& V, TFieldType Type);

}  // namespace engine::internal
