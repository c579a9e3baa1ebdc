/*
 * Describes the IProvider automation interface and the DBClient type library, each built once on
 * first use, and registers or unregisters that library. The first use of the library also adds it
 * to the compiled type libraries.
 */
#include "platform/packet/iprovider.h"

namespace packet {

const com::TInterfaceInfo& IProvider::TypeInfo() {
  // Each entry maps a dispatch id and name to a member; methods that take arguments also list
  // their parameter names.
  static const com::TInterfaceInfo Info =
      com::TInterfaceBuilder<IProvider>("IProvider", nullptr)
          .PropertyGet(DISPID_Provider_Data, "Data", &IProvider::Get_Data)
          .Method(DISPID_Provider_ApplyUpdates, "ApplyUpdates", &IProvider::ApplyUpdates,
                  {"Delta", "MaxErrors", "ErrorCount"})
          .Method(DISPID_Provider_GetMetaData, "GetMetaData", &IProvider::GetMetaData)
          .Method(DISPID_Provider_GetRecords, "GetRecords", &IProvider::GetRecords, {"Count", "RecsOut"})
          .Method(DISPID_Provider_DataRequest, "DataRequest", &IProvider::DataRequest, {"Input"})
          .PropertyGet(DISPID_Provider_Constraints, "Constraints", &IProvider::Get_Constraints)
          .PropertyPut(DISPID_Provider_Constraints, "Constraints", &IProvider::Set_Constraints)
          .Method(DISPID_Provider_Reset, "Reset", &IProvider::Reset, {"MetaData"})
          .Method(DISPID_Provider_SetParams, "SetParams", &IProvider::SetParams, {"Values"})
          .Build();
  return Info;
}

const com::TTypeLibInfo& DBClientTypeLib() {
  static const com::TTypeLibInfo Lib = [] {
    com::TTypeLibInfo L;
    L.LIBID = LIBID_DBClient;
    L.Name = "DBClient";
    L.HelpString = "Data packet library";
    L.Interfaces = {&IProvider::TypeInfo()};
    return L;
  }();
  // The comma expression runs AddCompiledTypeLib once, as part of initialising a static on the
  // first call.
  static const bool Known = (com::AddCompiledTypeLib(Lib), true);
  (void)Known;
  return Lib;
}

void RegisterDBClient(bool Register, const std::string& Path) {
  const com::TTypeLibInfo& Lib = DBClientTypeLib();
  // Unregistering needs no path.
  if (Register) com::RegisterTypeLib(Lib, Path);
  else com::UnRegisterTypeLib(Lib);
}

}  // namespace packet
