/*
 * Gives typed calls on IProvider, each one dispatch call made by id through Call. Every method
 * packs its arguments into a local variant array in the order the server expects. Out-parameters
 * are written back into that array by Invoke and read from it after the call returns.
 */
#include "platform/packet/provider_proxy.h"

#include "platform/com/safecall.h"
#include "platform/com/typelib.h"
#include "platform/packet/iprovider.h"

namespace packet {

// Raises E_POINTER when no object is held. A failed HRESULT is raised with the exception info the
// callee filled in, so each caller only handles a successful Result.
com::Variant TProviderProxy::Call(com::TDispID DispID, uint16_t Flags, std::span<com::Variant> Args) {
  if (!FObject) com::OleError(com::E_POINTER);
  com::TExcepInfo Info;
  com::Variant Result;
  const com::HRESULT Code = FObject->Invoke(DispID, Flags, Args, &Result, &Info);
  if (com::Failed(Code)) com::RaiseOleException(Code, Info);
  return Result;
}

com::Variant TProviderProxy::Data() { return Call(DISPID_Provider_Data, com::DISPATCH_PROPERTYGET, {}); }

com::Variant TProviderProxy::ApplyUpdates(const com::Variant& Delta, int32_t MaxErrors, int32_t& ErrorCount) {
  // Args[2] holds a place for ErrorCount, which is read back from it after Invoke has overwritten
  // it.
  com::Variant Args[] = {Delta, com::Variant(MaxErrors), com::Variant(int32_t(0))};
  com::Variant R = Call(DISPID_Provider_ApplyUpdates, com::DISPATCH_METHOD, Args);
  ErrorCount = Args[2].AsInteger();
  return R;
}

com::Variant TProviderProxy::GetMetaData() { return Call(DISPID_Provider_GetMetaData, com::DISPATCH_METHOD, {}); }

com::Variant TProviderProxy::GetRecords(int32_t Count, int32_t& RecsOut) {
  // RecsOut travels the same way, in slot 1.
  com::Variant Args[] = {com::Variant(Count), com::Variant(int32_t(0))};
  com::Variant R = Call(DISPID_Provider_GetRecords, com::DISPATCH_METHOD, Args);
  RecsOut = Args[1].AsInteger();
  return R;
}

com::Variant TProviderProxy::DataRequest(const com::Variant& Input) {
  com::Variant Args[] = {Input};
  return Call(DISPID_Provider_DataRequest, com::DISPATCH_METHOD, Args);
}

bool TProviderProxy::Constraints() {
  return Call(DISPID_Provider_Constraints, com::DISPATCH_PROPERTYGET, {}).AsBoolean();
}

// The getter uses the same dispatch id; only the flags separate reading from writing.
void TProviderProxy::SetConstraints(bool Value) {
  com::Variant Args[] = {com::Variant(Value)};
  Call(DISPID_Provider_Constraints, com::DISPATCH_PROPERTYPUT, Args);
}

void TProviderProxy::Reset(bool MetaData) {
  com::Variant Args[] = {com::Variant(MetaData)};
  Call(DISPID_Provider_Reset, com::DISPATCH_METHOD, Args);
}

void TProviderProxy::SetParams(const com::Variant& Values) {
  com::Variant Args[] = {Values};
  Call(DISPID_Provider_SetParams, com::DISPATCH_METHOD, Args);
}

}  // namespace packet
