/*
 * Implements lookups over compiled-in interface descriptions, a process-wide table of libraries
 * keyed by braced LIBID text, their entries in the registry store, and dispatch by those
 * descriptions. AddCompiledTypeLib fills the table that FindCompiledTypeLib, FindInterfaceInfo and
 * LoadRegTypeLib read. LoadRegTypeLib also requires the registry entry that RegisterTypeLib
 * writes. DispGetIDsOfNames and DispInvokeMember resolve names and dispatch ids through
 * TInterfaceInfo's base chain.
 */
#include "platform/com/typelib.h"

#include <map>

#include "platform/com/registry.h"
#include "platform/com/safecall.h"
#include "platform/vcl/syncobjs.h"

namespace com {

// ---------------------------------------------------------------------------
// Descriptions

const TMemberInfo* TInterfaceInfo::FindMember(TDispID DispID, uint16_t Kinds,
                                              const TInterfaceInfo** Owner) const {
  // The search runs from the interface itself through its bases, and the first member with the id
  // and an allowed kind wins.
  for (const TInterfaceInfo* I = this; I; I = I->Base) {
    for (const TMemberInfo& M : I->Members) {
      // Kinds is a bitmask of DISPATCH_* flags. 0xFFFF matches any member, so a get and put pair
      // sharing an id is told apart only by these bits.
      if (M.DispID == DispID && (M.InvokeKind & Kinds)) {
        if (Owner) *Owner = I;
        return &M;
      }
    }
  }
  return nullptr;
}

TDispID TInterfaceInfo::IDOfName(std::string_view Name) const {
  for (const TInterfaceInfo* I = this; I; I = I->Base)
    for (const TMemberInfo& M : I->Members)
      if (vcl::SameTextAscii(M.Name, Name)) return M.DispID;
  return DISPID_UNKNOWN;
}

std::vector<const TMemberInfo*> TInterfaceInfo::AllMembers() const {
  std::vector<const TMemberInfo*> Result;
  // Recursion puts the deepest base's members first.
  if (Base) Result = Base->AllMembers();
  for (const TMemberInfo& M : Members) Result.push_back(&M);
  return Result;
}

bool TInterfaceInfo::InheritsFrom(const GUID& Other) const {
  for (const TInterfaceInfo* I = this; I; I = I->Base)
    if (I->IID == Other) return true;
  // Every described interface derives from IDispatch, so both IDs match even when the base chain
  // does not list them.
  return Other == IID_IDispatch || Other == IID_IUnknown;
}

std::string TTypeLibInfo::VersionText() const {
  return std::to_string(MajorVersion) + "." + std::to_string(MinorVersion);
}

void ValidateInterfaceInfo(const TInterfaceInfo& Info) {
  auto Fail = [&](const TMemberInfo& M, const char* Why) {
    throw std::logic_error(Info.Name + "." + M.Name + ": " + Why);
  };
  for (size_t I = 0; I < Info.Members.size(); ++I) {
    const TMemberInfo& M = Info.Members[I];
    if (M.InvokeKind == DISPATCH_PROPERTYPUT && M.Params.empty()) Fail(M, "a property put needs its value");
    for (size_t J = 0; J < I; ++J) {
      const TMemberInfo& Other = Info.Members[J];
      if (Other.DispID != M.DispID) continue;
      // The one allowed reuse is a property's accessors: same name, different kinds, neither a
      // method. Get and put of "Name" at id 2 pass, while a method "Add" and a get "Name" both at
      // id 1 fail.
      bool Pair = vcl::SameTextAscii(Other.Name, M.Name) && Other.InvokeKind != M.InvokeKind &&
                  Other.InvokeKind != DISPATCH_METHOD && M.InvokeKind != DISPATCH_METHOD;
      if (!Pair) Fail(M, "dispatch id used twice");
    }
    // Base ids are reserved outright, even for a matching property pair.
    for (const TInterfaceInfo* B = Info.Base; B; B = B->Base)
      for (const TMemberInfo& Other : B->Members)
        if (Other.DispID == M.DispID) Fail(M, "dispatch id of a base interface");
  }
}

// ---------------------------------------------------------------------------
// Compiled-in libraries

namespace {

struct TLibraries {
  vcl::TMutex Lock;
  std::map<std::string, const TTypeLibInfo*> ByLibID GUARDED_BY(Lock);  // braced LIBID text
};

TLibraries& Libraries() {
  // The table is never destroyed, so lookups made during static destruction still find it.
  static auto* L = new TLibraries();
  return *L;
}

std::string Braced(const GUID& G) { return GUIDToString(G); }

}  // namespace

void AddCompiledTypeLib(const TTypeLibInfo& Lib) {
  TLibraries& L = Libraries();
  vcl::TMutexLock G(&L.Lock);
  // The library itself replaces any earlier entry. Its imports use emplace, so an import never
  // overwrites a library that is already known.
  L.ByLibID[Braced(Lib.LIBID)] = &Lib;
  for (const TTypeLibInfo* Import : Lib.Imports) L.ByLibID.emplace(Braced(Import->LIBID), Import);
}

const TTypeLibInfo* FindCompiledTypeLib(const GUID& LIBID) {
  TLibraries& L = Libraries();
  vcl::TMutexLock G(&L.Lock);
  auto It = L.ByLibID.find(Braced(LIBID));
  return It == L.ByLibID.end() ? nullptr : It->second;
}

const TInterfaceInfo* FindInterfaceInfo(const GUID& IID) {
  TLibraries& L = Libraries();
  vcl::TMutexLock G(&L.Lock);
  // The scan is linear over every library. With duplicate IIDs, the library whose LIBID text sorts
  // first wins.
  for (const auto& [Id, Lib] : L.ByLibID)
    for (const TInterfaceInfo* I : Lib->Interfaces)
      if (I->IID == IID) return I;
  return nullptr;
}

void RegisterTypeLib(const TTypeLibInfo& Lib, std::string_view Path) {
  AddCompiledTypeLib(Lib);
  const std::string LibID = Braced(Lib.LIBID);
  // All keys are written in one store transaction.
  TRegistryStore::Default().Update([&](TRegistryKey& Root) {
    TRegistryKey& Version = Root.CreateKey("TypeLib\\" + LibID + "\\" + Lib.VersionText());
    Version.WriteString("", Lib.HelpString.empty() ? Lib.Name : Lib.HelpString);
    Version.WriteString("Path", Path);
    for (const TInterfaceInfo* I : Lib.Interfaces) {
      TRegistryKey& Key = Root.CreateKey("Interface\\" + Braced(I->IID));
      Key.WriteString("", I->Name);
      TRegistryKey& TypeLib = Key.CreateKey("TypeLib");
      TypeLib.WriteString("", LibID);
      TypeLib.WriteString("Version", Lib.VersionText());
    }
  });
}

void UnRegisterTypeLib(const TTypeLibInfo& Lib) {
  const std::string LibID = Braced(Lib.LIBID);
  TRegistryStore::Default().Update([&](TRegistryKey& Root) {
    Root.DeleteKey("TypeLib\\" + LibID + "\\" + Lib.VersionText());
    // The library key is removed only when no other version key remains below it.
    if (const TRegistryKey* Key = Root.FindKey("TypeLib\\" + LibID); Key && Key->Keys.empty())
      Root.DeleteKey("TypeLib\\" + LibID);
    for (const TInterfaceInfo* I : Lib.Interfaces) Root.DeleteKey("Interface\\" + Braced(I->IID));
  });
}

HRESULT LoadRegTypeLib(const GUID& LIBID, uint16_t Major, uint16_t Minor, const TTypeLibInfo*& Lib) {
  Lib = nullptr;
  const TTypeLibInfo* Known = FindCompiledTypeLib(LIBID);
  // The major version must match and the minor must be at least the one asked for. A known 1.2
  // satisfies a request for 1.1 but not 1.3 or 2.0.
  if (!Known || Known->MajorVersion != Major || Known->MinorVersion < Minor) return TYPE_E_LIBNOTREGISTERED;
  try {
    if (!TRegistryStore::Default().KeyExists("TypeLib\\" + Braced(LIBID) + "\\" + Known->VersionText()))
      return TYPE_E_LIBNOTREGISTERED;
  } catch (const ERegistryException&) {
    return TYPE_E_LIBNOTREGISTERED;
  }
  Lib = Known;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Dispatch

HRESULT DispGetIDsOfNames(const TInterfaceInfo& Info, std::span<const std::string> Names, TDispID* DispIDs) {
  if (Names.empty()) return S_OK;
  HRESULT Result = S_OK;
  // DispIDs must have room for Names.size() entries. Unknown names are still filled with
  // DISPID_UNKNOWN while the error is returned.
  TDispID Member = Info.IDOfName(Names[0]);
  DispIDs[0] = Member;
  if (Member == DISPID_UNKNOWN) Result = DISP_E_UNKNOWNNAME;
  // Parameter names: their position in the member's parameter list.
  const TMemberInfo* M = Member == DISPID_UNKNOWN ? nullptr : Info.FindMember(Member, 0xFFFF);
  for (size_t I = 1; I < Names.size(); ++I) {
    DispIDs[I] = DISPID_UNKNOWN;
    if (M)
      for (size_t P = 0; P < M->Params.size(); ++P)
        if (vcl::SameTextAscii(M->Params[P].Name, Names[I])) DispIDs[I] = static_cast<TDispID>(P);
    if (DispIDs[I] == DISPID_UNKNOWN) Result = DISP_E_UNKNOWNNAME;
  }
  return Result;
}

HRESULT DispInvokeMember(const TInterfaceInfo& Info, IUnknown* Object, TDispID DispID, uint16_t Flags,
                         std::span<Variant> Args, Variant* Result) {
  const TInterfaceInfo* Owner = nullptr;
  // Assigning a reference reaches a property's put.
  if (Flags & DISPATCH_PROPERTYPUTREF) Flags |= DISPATCH_PROPERTYPUT;
  const TMemberInfo* M = Info.FindMember(DispID, Flags, &Owner);
  if (!M) return DISP_E_MEMBERNOTFOUND;
  // There are no optional or default parameters, so the argument count must match exactly.
  if (Args.size() != M->Params.size()) return DISP_E_BADPARAMCOUNT;
  void* Self = nullptr;
  // Self must be the declaring interface's pointer, because the invoker casts it to that C++ type.
  if (Failed(Object->QueryInterface(Owner->IID, &Self)) || !Self) return E_NOINTERFACE;
  // QueryInterface counted the reference; the caller holds the object alive.
  Object->Release();
  // Exceptions from argument conversion or from the member itself leave this function.
  M->Invoker(Self, Args, Result);
  return S_OK;
}

Variant DispInvoke(IDispatch* Object, std::string_view Name, uint16_t Flags, std::vector<Variant> Args) {
  if (!Object) OleError(E_POINTER);
  std::string Names[] = {std::string(Name)};
  TDispID DispID = DISPID_UNKNOWN;
  TExcepInfo Info;
  // Info is still empty here, so a name failure raises with the code's own text.
  HRESULT Code = Object->GetIDsOfNames(Names, &DispID);
  if (Failed(Code)) RaiseOleException(Code, Info);
  Variant Result;
  Code = Object->Invoke(DispID, Flags, Args, &Result, &Info);
  if (Failed(Code)) RaiseOleException(Code, Info);
  return Result;
}

}  // namespace com
