/*
 * Builds the automation description of IStrings and the StdVCL type library once each, on first
 * use, and enters the library in or removes it from the registry store. RegisterStdVCL reaches the
 * library through StdVCLTypeLib, so the library is always built and added as compiled before it is
 * registered or removed.
 */
#include "platform/stdvcl/StdVCL_TLB.h"

namespace stdvcl {

const com::TInterfaceInfo& IStrings::TypeInfo() {
  using I = IStrings;
  // The get and put of one property share a dispatch id; id 0 makes ControlDefault the default
  // property.
  static const com::TInterfaceInfo Info = com::TInterfaceBuilder<I>("IStrings", nullptr)
      .PropertyGet(0, "ControlDefault", &I::Get_ControlDefault, {"Index"})
      .PropertyPut(0, "ControlDefault", &I::Set_ControlDefault, {"Index"})
      .Method(1, "Count", &I::Count)
      .PropertyGet(2, "Item", &I::Get_Item, {"Index"})
      .PropertyPut(2, "Item", &I::Set_Item, {"Index"})
      .Method(3, "Remove", &I::Remove, {"Index"})
      .Method(4, "Clear", &I::Clear)
      .Method(5, "Add", &I::Add, {"Item"})
      .Build();
  return Info;
}

const com::TTypeLibInfo& StdVCLTypeLib() {
  static const com::TTypeLibInfo Lib = [] {
    com::TTypeLibInfo L;
    L.LIBID = LIBID_StdVCL;
    L.Name = "StdVCL";
    L.HelpString = "Standard automation interfaces";
    L.Interfaces = {&IStrings::TypeInfo()};
    return L;
  }();
  // The comma expression runs AddCompiledTypeLib exactly once, on the first call, inside the
  // static initialization of Known.
  static const bool Known = (com::AddCompiledTypeLib(Lib), true);
  (void)Known;
  return Lib;
}

void RegisterStdVCL(bool Register, const std::string& Path) {
  const com::TTypeLibInfo& Lib = StdVCLTypeLib();
  if (Register)
    com::RegisterTypeLib(Lib, Path);
  else
    com::UnRegisterTypeLib(Lib);
}

}  // namespace stdvcl
