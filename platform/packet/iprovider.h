// IProvider: the automation interface through which clients read data
// packets and send deltas back, and the type library "DBClient" that
// describes it.
#pragma once

#include <cstdint>

#include "platform/com/typelib.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/packet/export.h"

namespace packet {

// Dispatch ids, in the interface's table order; Constraints' get and put share one.
enum : com::TDispID {
  DISPID_Provider_Data = 1,
  DISPID_Provider_ApplyUpdates = 2,
  DISPID_Provider_GetMetaData = 3,
  DISPID_Provider_GetRecords = 4,
  DISPID_Provider_DataRequest = 5,
  DISPID_Provider_Constraints = 6,
  DISPID_Provider_Reset = 7,
  DISPID_Provider_SetParams = 8,
};

class DBCLIENT_API IProvider : public com::IDispatch {
  COM_INTERFACE("{6E644935-51F7-11D0-8D41-00A0248E4B9A}", com::IDispatch)
  static const com::TInterfaceInfo& TypeInfo();

  // Every operation is safe-call: failures are exceptions.
  virtual com::Variant Get_Data() = 0;
  virtual com::Variant ApplyUpdates(com::Variant Delta, int32_t MaxErrors, int32_t& ErrorCount) = 0;
  virtual com::Variant GetMetaData() = 0;
  virtual com::Variant GetRecords(int32_t Count, int32_t& RecsOut) = 0;
  virtual com::Variant DataRequest(com::Variant Input) = 0;
  virtual bool Get_Constraints() = 0;
  virtual void Set_Constraints(bool Value) = 0;
  virtual void Reset(bool MetaData) = 0;
  virtual void SetParams(com::Variant Values) = 0;
};

// The library's type library: "DBClient" 1.0 with IProvider.
DBCLIENT_API const com::TTypeLibInfo& DBClientTypeLib();
inline constexpr com::GUID LIBID_DBClient = com::GUIDOf("{3B1E5A40-7C2D-4F18-9A63-0D5E8B2C4F71}");

// Enters the type library in the registry store (Path: the file that holds
// it) or removes it. What DllRegisterServer and DllUnregisterServer of
// libDBClient.so do.
DBCLIENT_API void RegisterDBClient(bool Register, const std::string& Path);

}  // namespace packet
