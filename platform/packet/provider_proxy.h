// TProviderProxy: the typed client side of IProvider over any dispatch
// reference (a local object or a proxy of a remote one). Each operation is
// one dispatch call by dispatch id; a failed call raises com::EOleException
// with the server's description.
#pragma once

#include <cstdint>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/packet/export.h"

namespace packet {

class DBCLIENT_API TProviderProxy {
 public:
  TProviderProxy() = default;
  explicit TProviderProxy(com::TComPtr<com::IDispatch> Object) : FObject(std::move(Object)) {}
  // From a variant holding a dispatch reference (as GetProvider returns it).
  explicit TProviderProxy(const com::Variant& Object) : FObject(Object.AsDispatch()) {}

  com::IDispatch* Object() const { return FObject.Get(); }

  com::Variant Data();
  com::Variant ApplyUpdates(const com::Variant& Delta, int32_t MaxErrors, int32_t& ErrorCount);
  com::Variant GetMetaData();
  com::Variant GetRecords(int32_t Count, int32_t& RecsOut);
  com::Variant DataRequest(const com::Variant& Input);
  bool Constraints();
  void SetConstraints(bool Value);
  void Reset(bool MetaData);
  void SetParams(const com::Variant& Values);

 private:
  com::Variant Call(com::TDispID DispID, uint16_t Flags, std::span<com::Variant> Args);

  com::TComPtr<com::IDispatch> FObject;
};

}  // namespace packet
