// QZI0_TLB: the interfaces of the remote data framework that clients reach by
// dispatch, and the type library "QZI0" 1.0 that declares them.
//
// The library is shipped as libQZI0.so, whose DllRegisterServer enters it in
// the registry store; the server registers it at every start. Objects that
// serve these interfaces load it from the registry by identifier and version
// (LoadRegTypeLib) to answer dispatch calls.
//
// Dispatch ids: IqzRemoteDataModule uses 101 to 112, so that interfaces
// derived from it (ICorvane) can number their own members from 1; IDatabase
// numbers its members from 1 in table order, a property's read and write
// sharing one id.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/typelib.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/packet/iprovider.h"

namespace corvane {

inline constexpr com::GUID LIBID_QZI0 = com::GUIDOf("{36252182-F349-11D2-B616-4854E828D2EB}");
inline constexpr uint16_t QZI0MajorVersion = 1;
inline constexpr uint16_t QZI0MinorVersion = 0;

// The remote data module: every operation is safe-call (failures are
// exceptions, turned into result codes at the automation boundary).
class IqzRemoteDataModule : public com::IDispatch {
  COM_INTERFACE("{36252183-F349-11D2-B616-4854E828D2EC}", com::IDispatch)
  static const com::TInterfaceInfo& TypeInfo();

  // A name array (Null for none).
  virtual com::Variant GetProviderNames() = 0;
  virtual void Idle() = 0;
  virtual void Login(const std::string& Login, const std::string& Password) = 0;
  virtual void Logout() = 0;
  virtual std::string CloneProvider(const std::string& ProviderName) = 0;
  virtual std::string CreateProvider(com::Variant ProviderName) = 0;
  virtual void DestroyProvider(const std::string& ProviderName) = 0;
  virtual com::TComPtr<packet::IProvider> GetProvider(const std::string& ProviderName) = 0;
  // A variant holding the database object's dispatch interface.
  virtual com::Variant GetDatabase(const std::string& DatabaseName) = 0;
  virtual com::Variant GetDatabaseNames() = 0;
  virtual com::Variant AppInfo(const std::string& ParamName) = 0;
  virtual bool Logged() = 0;
};

// The database object handed to clients.
class IDatabase : public com::IDispatch {
  COM_INTERFACE("{A607E711-DC71-11D2-B611-4854E828D2EB}", com::IDispatch)
  static const com::TInterfaceInfo& TypeInfo();

  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual com::Variant GetTableNames(const std::string& Pattern, bool Extensions, bool SystemTables) = 0;
  virtual com::Variant GetStoredProcNames() = 0;
  virtual com::TComPtr<packet::IProvider> CreateTableProvider(const std::string& ProviderName,
                                                              com::Variant Params) = 0;
  virtual com::TComPtr<packet::IProvider> CreateQueryProvider(const std::string& ProviderName,
                                                              com::Variant Params) = 0;
  virtual com::TComPtr<packet::IProvider> CreateStoredProcProvider(const std::string& ProviderName,
                                                                   com::Variant Params) = 0;
  virtual void DestroyProvider(const std::string& ProviderName) = 0;
  virtual std::string GetNewProviderName() = 0;
  virtual com::TComPtr<packet::IProvider> GetProvider(const std::string& ProviderName) = 0;
  virtual com::Variant DataRequest(com::Variant Input) = 0;
  virtual bool Get_Connected() = 0;
  virtual void Set_Connected(bool Value) = 0;
  virtual bool Get_InTransaction() = 0;
  virtual com::Variant Get_Params() = 0;
  virtual void Set_Params(com::Variant Value) = 0;
  // The isolation level; writing stores its low byte.
  virtual int16_t Get_TransIsolation() = 0;
  virtual void Set_TransIsolation(int16_t Value) = 0;
  virtual bool Get_IsSQLBased() = 0;
  virtual std::string Get_QuoteChar() = 0;
};

// "QZI0" 1.0 with IqzRemoteDataModule and IDatabase. IProvider, which both
// hand out, is described by the data-packet library's own type library.
const com::TTypeLibInfo& QZI0TypeLib();

// Enters the library in the registry store with Path as the file that holds
// it, or removes it: what libQZI0.so's DllRegisterServer and
// DllUnregisterServer do.
void RegisterQZI0(bool Register, const std::string& Path);

}  // namespace corvane
