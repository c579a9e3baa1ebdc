// Conversion between automation variants and their wire form, in both
// directions. The one place where variants meet protobuf messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/variant.h"
#include "platform/remoting/internal/wire.h"

namespace remoting::internal {

// Text as valid UTF-8: valid sequences are kept, every other byte is read as
// Latin-1. True when Text had to change.
bool MakeValidUtf8(std::string& Text);

// Deepest nesting of arrays of variants accepted from the wire.
constexpr int kMaxVariantDepth = 32;

// The handle that stands for a non-nil interface reference of V (varDispatch
// or varUnknown); 0 when it cannot be sent.
using TRefToHandle = std::function<uint64_t(const com::Variant& Ref)>;
// The reference (varDispatch or varUnknown by Type) that a non-zero handle
// stands for. Raises an EOleSysError when the handle is unknown.
using THandleToRef = std::function<com::Variant(uint64_t Handle, com::TVarType Type)>;

// Raises EOleSysError (E_INVALIDARG) when V holds a reference that Export
// refuses.
void VariantToWire(const com::Variant& V, wire::Variant& W, const TRefToHandle& Export);

// Raises EOleSysError with E_INVALIDARG and "Malformed message: ..." for
// anything that is not a well-formed variant; never crashes on input.
com::Variant VariantFromWire(const wire::Variant& W, const THandleToRef& Import);

// Calls Visit for every reference handle in W (arrays included).
void ForEachHandle(const wire::Variant& W, const std::function<void(uint64_t)>& Visit);

[[noreturn]] void RaiseMalformed(const std::string& What);

}  // namespace remoting::internal
