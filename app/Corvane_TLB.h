// Corvane_TLB: the type library "Corvane" 1.0 held by the executable: the
// coclass "Corvane" with its default interface ICorvane, which derives from
// IqzRemoteDataModule of the imported library QZI0.
#pragma once

#include <string>

#include "platform/com/typelib.h"
#include "remote/QZI0_TLB.h"

namespace corvane {

inline constexpr com::GUID LIBID_Corvane = com::GUIDOf("{F9CD9E71-E44D-11D2-B613-4854E828D2EB}");
inline constexpr com::GUID CLASS_Corvane = com::GUIDOf("{17F3513C-E9E2-11D2-B615-4854E828D2EB}");

// The server object's interface: the remote data module's operations and the
// four alias operations (dispatch ids 1 to 4), all safe-call.
class ICorvane : public IqzRemoteDataModule {
  COM_INTERFACE("{17F35126-E9E2-11D2-B615-4854E828D2EB}", IqzRemoteDataModule)
  static const com::TInterfaceInfo& TypeInfo();

  virtual std::string GetAliasName(const std::string& ADatabaseName) = 0;
  virtual void SetAliasName(const std::string& ADatabaseName, const std::string& Value) = 0;
  virtual std::string GetDriverName(const std::string& ADatabaseName) = 0;
  virtual void SetDriverName(const std::string& ADatabaseName, const std::string& Value) = 0;
};

const com::TTypeLibInfo& CorvaneTypeLib();

}  // namespace corvane
