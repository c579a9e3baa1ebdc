// Between engine values and automation variants.
#pragma once

#include "platform/com/variant.h"
#include "platform/engine/types.h"

namespace engine::internal {

// Empty and Null give null; a byte array gives binary data; other arrays
// raise the variant error.
TDBValue VariantToDBValue(const com::Variant& V);
// The variant of a stored value of a field type (Null for null).
com::Variant DBValueToVariant(const TDBValue& V, TFieldType Type);

}  // namespace engine::internal
