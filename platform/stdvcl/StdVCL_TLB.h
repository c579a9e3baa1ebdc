// The platform's standard automation interfaces and their type library
// "StdVCL" 1.0, shipped as libSTDVCL32.so.
//
// IStrings is a string list seen through automation: the indexed default
// property, the item count and the list operations.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/typelib.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace stdvcl {

inline constexpr com::GUID LIBID_StdVCL = com::GUIDOf("{EE05DFE0-5549-11D0-9EA9-0020AF3D82DA}");

class IStrings : public com::IDispatch {
  COM_INTERFACE("{EE05DFE2-5549-11D0-9EA9-0020AF3D82DA}", com::IDispatch)
  static const com::TInterfaceInfo& TypeInfo();

  // The default property: the line at Index.
  virtual com::Variant Get_ControlDefault(int32_t Index) = 0;
  virtual void Set_ControlDefault(int32_t Index, com::Variant Value) = 0;
  virtual int32_t Count() = 0;
  virtual com::Variant Get_Item(int32_t Index) = 0;
  virtual void Set_Item(int32_t Index, com::Variant Value) = 0;
  virtual void Remove(int32_t Index) = 0;
  virtual void Clear() = 0;
  // The index of the new line.
  virtual int32_t Add(com::Variant Item) = 0;
};

const com::TTypeLibInfo& StdVCLTypeLib();

// Enters the library in the registry store (Path: the file that holds it) or
// removes it: what DllRegisterServer and DllUnregisterServer of
// libSTDVCL32.so do.
void RegisterStdVCL(bool Register, const std::string& Path);

}  // namespace stdvcl
