/*
 * Builds the dispatch descriptions of the two interfaces and the type library that holds them,
 * then enters that library in the registry store or removes it. Each TypeInfo builds its
 * description once, in a function-local static, mapping dispatch ids and names to member
 * functions. QZI0TypeLib gathers both descriptions into one library record and passes it once to
 * com::AddCompiledTypeLib. RegisterQZI0 always goes through QZI0TypeLib, so the record exists
 * before it is registered or removed.
 */
#include "remote/QZI0_TLB.h"

namespace corvane {

const com::TInterfaceInfo& IqzRemoteDataModule::TypeInfo() {
  using I = IqzRemoteDataModule;
  // The name lists give parameter names in declaration order, so Login's first argument is "Login"
  // and its second is "Password".
  static const com::TInterfaceInfo Info = com::TInterfaceBuilder<I>("IqzRemoteDataModule", nullptr)
      .Method(101, "GetProviderNames", &I::GetProviderNames)
      .Method(102, "Idle", &I::Idle)
      .Method(103, "Login", &I::Login, {"Login", "Password"})
      .Method(104, "Logout", &I::Logout)
      .Method(105, "CloneProvider", &I::CloneProvider, {"ProviderName"})
      .Method(106, "CreateProvider", &I::CreateProvider, {"ProviderName"})
      .Method(107, "DestroyProvider", &I::DestroyProvider, {"ProviderName"})
      .Method(108, "GetProvider", &I::GetProvider, {"ProviderName"})
      .Method(109, "GetDatabase", &I::GetDatabase, {"DatabaseName"})
      .Method(110, "GetDatabaseNames", &I::GetDatabaseNames)
      .Method(111, "AppInfo", &I::AppInfo, {"ParamName"})
      .Method(112, "Logged", &I::Logged)
      .Build();
  return Info;
}

const com::TInterfaceInfo& IDatabase::TypeInfo() {
  using I = IDatabase;
  // A read and a write entry share one id, as Connected's 13 does; InTransaction, IsSQLBased and
  // QuoteChar have only a read entry.
  static const com::TInterfaceInfo Info = com::TInterfaceBuilder<I>("IDatabase", nullptr)
      .Method(1, "StartTransaction", &I::StartTransaction)
      .Method(2, "Commit", &I::Commit)
      .Method(3, "Rollback", &I::Rollback)
      .Method(4, "GetTableNames", &I::GetTableNames, {"Pattern", "Extensions", "SystemTables"})
      .Method(5, "GetStoredProcNames", &I::GetStoredProcNames)
      .Method(6, "CreateTableProvider", &I::CreateTableProvider, {"ProviderName", "Params"})
      .Method(7, "CreateQueryProvider", &I::CreateQueryProvider, {"ProviderName", "Params"})
      .Method(8, "CreateStoredProcProvider", &I::CreateStoredProcProvider, {"ProviderName", "Params"})
      .Method(9, "DestroyProvider", &I::DestroyProvider, {"ProviderName"})
      .Method(10, "GetNewProviderName", &I::GetNewProviderName)
      .Method(11, "GetProvider", &I::GetProvider, {"ProviderName"})
      .Method(12, "DataRequest", &I::DataRequest, {"Input"})
      .PropertyGet(13, "Connected", &I::Get_Connected)
      .PropertyPut(13, "Connected", &I::Set_Connected)
      .PropertyGet(14, "InTransaction", &I::Get_InTransaction)
      .PropertyGet(15, "Params", &I::Get_Params)
      .PropertyPut(15, "Params", &I::Set_Params)
      .PropertyGet(16, "TransIsolation", &I::Get_TransIsolation)
      .PropertyPut(16, "TransIsolation", &I::Set_TransIsolation)
      .PropertyGet(17, "IsSQLBased", &I::Get_IsSQLBased)
      .PropertyGet(18, "QuoteChar", &I::Get_QuoteChar)
      .Build();
  return Info;
}

const com::TTypeLibInfo& QZI0TypeLib() {
  // IProvider, which both interfaces hand out, is described by the
  // data-packet library's own type library.
  static const com::TTypeLibInfo Lib = [] {
    com::TTypeLibInfo L;
    L.LIBID = LIBID_QZI0;
    L.Name = "QZI0";
    L.HelpString = "QZI0 Library";
    L.MajorVersion = QZI0MajorVersion;
    L.MinorVersion = QZI0MinorVersion;
    // Building this list also builds both TypeInfo statics if no earlier call has built them.
    L.Interfaces = {&IqzRemoteDataModule::TypeInfo(), &IDatabase::TypeInfo()};
    return L;
  }();
  // The comma expression runs AddCompiledTypeLib once, on the first call and after Lib is
  // complete; later calls only return Lib.
  static const bool Known = (com::AddCompiledTypeLib(Lib), true);
  (void)Known;
  return Lib;
}

// Path is used only when registering; removal goes by the library record alone.
void RegisterQZI0(bool Register, const std::string& Path) {
  const com::TTypeLibInfo& Lib = QZI0TypeLib();
  if (Register)
    com::RegisterTypeLib(Lib, Path);
  else
    com::UnRegisterTypeLib(Lib);
}

}  // namespace corvane
