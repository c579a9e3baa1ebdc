/*
 * Builds the type information of ICorvane and of the Corvane type library on first use, in
 * function-local statics. The library lists ICorvane as its interface and coclass default, and
 * imports QZI0 for the base interface. It is added to the known compiled libraries on its first
 * fetch.
 */
#include "app/Corvane_TLB.h"

namespace corvane {

const com::TInterfaceInfo& ICorvane::TypeInfo() {
  using I = ICorvane;
  // Built once. Each method gets its dispatch id and parameter names, after the methods it
  // inherits from IqzRemoteDataModule.
  static const com::TInterfaceInfo Info =
      com::TInterfaceBuilder<I>("ICorvane", &IqzRemoteDataModule::TypeInfo())
          .Method(1, "GetAliasName", &I::GetAliasName, {"ADatabaseName"})
          .Method(2, "SetAliasName", &I::SetAliasName, {"ADatabaseName", "Value"})
          .Method(3, "GetDriverName", &I::GetDriverName, {"ADatabaseName"})
          .Method(4, "SetDriverName", &I::SetDriverName, {"ADatabaseName", "Value"})
          .Build();
  return Info;
}

const com::TTypeLibInfo& CorvaneTypeLib() {
  static const com::TTypeLibInfo Lib = [] {
    com::TTypeLibInfo L;
    L.LIBID = LIBID_Corvane;
    L.Name = "Corvane";
    L.HelpString = "Corvane Library";
    L.Interfaces = {&ICorvane::TypeInfo()};
    L.CoClasses = {com::TCoClassInfo{CLASS_Corvane, "Corvane", &ICorvane::TypeInfo()}};
    L.Imports = {&QZI0TypeLib()};
    return L;
  }();
  // The static initializer runs AddCompiledTypeLib exactly once, however often or from how many
  // threads CorvaneTypeLib is called.
  static const bool Known = (com::AddCompiledTypeLib(Lib), true);
  (void)Known;
  return Lib;
}

}  // namespace corvane
