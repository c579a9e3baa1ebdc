// Type libraries: compiled-in descriptions of automation interfaces, and
// dispatch driven by them.
//
// Each interface that clients reach by dispatch describes itself once:
//
//   class ICalc : public IDispatch {
//     COM_INTERFACE("{...}", IDispatch)
//     static const TInterfaceInfo& TypeInfo();
//     virtual int32_t Add(int32_t A, int32_t B) = 0;
//     virtual std::string Name() = 0;
//     virtual void SetName(const std::string& Value) = 0;
//   };
//   const TInterfaceInfo& ICalc::TypeInfo() {
//     static const TInterfaceInfo Info = TInterfaceBuilder<ICalc>("ICalc", nullptr)
//         .Method(1, "Add", &ICalc::Add, {"A", "B"})
//         .PropertyGet(2, "Name", &ICalc::Name)
//         .PropertyPut(2, "Name", &ICalc::SetName)
//         .Build();
//     return Info;
//   }
//
// The builder takes parameter and result types from the member's C++
// signature (std::string is a string, int16_t a 16-bit integer, bool a 16-bit
// Boolean, Variant any variant, TComPtr<I> a dispatch or unknown reference; a
// non-const reference parameter is an out parameter). A property's get and put
// share one dispatch id; an interface never reuses a dispatch id of its bases.
//
// Members raise exceptions (they are safe-call); TAutoObject::Invoke
// (platform/com/comobj.h) turns them into result codes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace com {

struct TInterfaceInfo;

// Calls a member on Self (the member's own interface, from QueryInterface).
// Args have the member's parameter count; out parameters are written back.
// Raises EDispArgError when an argument does not convert to its parameter type.
using TDispInvoker = std::function<void(void* Self, std::span<Variant> Args, Variant* Result)>;

// An argument that does not convert to its parameter's type.
class EDispArgError : public vcl::Exception {
 public:
  EDispArgError(std::string Message, HRESULT Code, int ArgIndex)
      : vcl::Exception(std::move(Message)), FCode(Code), FArgIndex(ArgIndex) {}
  const char* ClassName() const noexcept override { return "EDispArgError"; }
  HRESULT Code() const { return FCode; }
  int ArgIndex() const { return FArgIndex; }

 private:
  HRESULT FCode;
  int FArgIndex;
};

struct TParamInfo {
  std::string Name;
  TVarType Type = varVariant;
  bool Out = false;  // written back by the call (in/out)
};

struct TMemberInfo {
  TDispID DispID = DISPID_UNKNOWN;
  std::string Name;
  uint16_t InvokeKind = DISPATCH_METHOD;  // one of the DISPATCH_* kinds
  std::vector<TParamInfo> Params;
  TVarType ResultType = varEmpty;  // varEmpty: no result
  TDispInvoker Invoker;
};

struct TInterfaceInfo {
  GUID IID;
  std::string Name;
  const TInterfaceInfo* Base = nullptr;  // nullptr: derives from IDispatch
  std::vector<TMemberInfo> Members;

  // A member of this interface or its bases whose kind is one of the Kinds
  // bits; Owner (when given) receives the interface that declares it.
  const TMemberInfo* FindMember(TDispID DispID, uint16_t Kinds, const TInterfaceInfo** Owner = nullptr) const;
  // The dispatch id of a member name (ASCII letter case ignored), or DISPID_UNKNOWN.
  TDispID IDOfName(std::string_view Name) const;
  // Members of the bases first, then this interface's.
  std::vector<const TMemberInfo*> AllMembers() const;
  bool InheritsFrom(const GUID& Other) const;
};

struct TCoClassInfo {
  GUID CLSID;
  std::string Name;
  const TInterfaceInfo* DefaultInterface = nullptr;
};

struct TTypeLibInfo {
  GUID LIBID;
  std::string Name;
  std::string HelpString;
  uint16_t MajorVersion = 1;
  uint16_t MinorVersion = 0;
  std::vector<const TInterfaceInfo*> Interfaces;
  std::vector<TCoClassInfo> CoClasses;
  std::vector<const TTypeLibInfo*> Imports;  // libraries whose interfaces this one uses

  std::string VersionText() const;  // "1.0"
};

// ---------------------------------------------------------------------------
// Compiled-in libraries and their registration

// Makes a library known to the process (idempotent). The library must live as
// long as the process.
void AddCompiledTypeLib(const TTypeLibInfo& Lib);
const TTypeLibInfo* FindCompiledTypeLib(const GUID& LIBID);
// The description of an interface of any known library, or nullptr.
const TInterfaceInfo* FindInterfaceInfo(const GUID& IID);

// Enters a library in the registry store: "TypeLib\{LIBID}\<major>.<minor>"
// (default value the help string, "Path" the file that holds it) and, for each
// of its interfaces, "Interface\{IID}" with its name and a "TypeLib" key. The
// library also becomes known to the process.
void RegisterTypeLib(const TTypeLibInfo& Lib, std::string_view Path);
// Removes the library's version key (and the library key when no version is
// left) and its interface keys.
void UnRegisterTypeLib(const TTypeLibInfo& Lib);
// Loads a registered library: TYPE_E_LIBNOTREGISTERED when the registry store
// has no entry for it (or the process does not know it), S_OK and Lib otherwise.
HRESULT LoadRegTypeLib(const GUID& LIBID, uint16_t Major, uint16_t Minor, const TTypeLibInfo*& Lib);

// ---------------------------------------------------------------------------
// Dispatch by type information (the work of IDispatch for automation objects)

// GetIDsOfNames: Names[0] a member, the rest its parameter names.
HRESULT DispGetIDsOfNames(const TInterfaceInfo& Info, std::span<const std::string> Names, TDispID* DispIDs);
// Finds the member, checks the argument count, gets the member's interface
// from Object and calls the invoker. Argument conversion failures give
// DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW; exceptions of the member itself
// propagate to the caller, which owns the safe-call boundary.
HRESULT DispInvokeMember(const TInterfaceInfo& Info, IUnknown* Object, TDispID DispID, uint16_t Flags,
                         std::span<Variant> Args, Variant* Result);

// Client side: calls a member by name and returns its result; a failure
// raises EOleException with the call's error information.
Variant DispInvoke(IDispatch* Object, std::string_view Name, uint16_t Flags, std::vector<Variant> Args = {});
inline Variant DispCall(IDispatch* Object, std::string_view Name, std::vector<Variant> Args = {}) {
  return DispInvoke(Object, Name, DISPATCH_METHOD, std::move(Args));
}

// ---------------------------------------------------------------------------
// Mapping of C++ types to variants (used by TInterfaceBuilder)

template <class T, class = void>
struct TVarTraits;

#define COM_VAR_TRAITS(CppType, VT, Getter)                                      \
  template <>                                                                    \
  struct TVarTraits<CppType> {                                                   \
    static constexpr TVarType Type = VT;                                         \
    static CppType From(const Variant& V) { return V.Getter(); }                 \
    static Variant To(const CppType& Value) { return Variant(Value); }           \
  };
COM_VAR_TRAITS(bool, varBoolean, AsBoolean)
COM_VAR_TRAITS(int8_t, varShortInt, AsShortInt)
COM_VAR_TRAITS(uint8_t, varByte, AsByte)
COM_VAR_TRAITS(int16_t, varSmallint, AsSmallint)
COM_VAR_TRAITS(uint16_t, varWord, AsWord)
COM_VAR_TRAITS(int32_t, varInteger, AsInteger)
COM_VAR_TRAITS(uint32_t, varLongWord, AsLongWord)
COM_VAR_TRAITS(int64_t, varInt64, AsInt64)
COM_VAR_TRAITS(uint64_t, varUInt64, AsUInt64)
COM_VAR_TRAITS(float, varSingle, AsSingle)
COM_VAR_TRAITS(double, varDouble, AsDouble)
COM_VAR_TRAITS(TCurrency, varCurrency, AsCurrency)
COM_VAR_TRAITS(std::string, varOleStr, AsString)
#undef COM_VAR_TRAITS

template <>
struct TVarTraits<Variant> {
  static constexpr TVarType Type = varVariant;
  static Variant From(const Variant& V) { return V; }
  static Variant To(const Variant& V) { return V; }
};

template <class I>
struct TVarTraits<TComPtr<I>> {
  static constexpr TVarType Type = std::is_base_of_v<IDispatch, I> ? varDispatch : varUnknown;
  static TComPtr<I> From(const Variant& V) {
    if constexpr (std::is_same_v<I, IDispatch>) {
      return V.AsDispatch();
    } else if constexpr (std::is_same_v<I, IUnknown>) {
      return V.AsUnknown();
    } else {
      TComPtr<IUnknown> U = V.AsUnknown();
      if (!U) return {};
      TComPtr<I> R = U.template As<I>();
      if (!R) OleError(E_NOINTERFACE);
      return R;
    }
  }
  static Variant To(const TComPtr<I>& Value) { return Variant(Value); }
};

namespace internal {

template <class A>
using TArgValue = std::remove_cvref_t<A>;

template <class A>
constexpr bool IsOutParam = std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>;

template <class A>
TArgValue<A> ConvertArg(std::span<Variant> Args, size_t Index) {
  try {
    if constexpr (IsOutParam<A>) {
      if (Args[Index].IsEmpty()) return TArgValue<A>{};
    }
    return TVarTraits<TArgValue<A>>::From(Args[Index]);
  } catch (const vcl::EVariantError& E) {
    const bool Overflow = std::string_view(E.Message()).starts_with("Overflow");
    throw EDispArgError(E.Message(), Overflow ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH, static_cast<int>(Index));
  } catch (const vcl::EOleSysError& E) {
    throw EDispArgError(E.Message(), DISP_E_TYPEMISMATCH, static_cast<int>(Index));
  }
}

template <class I, class R, class... A, size_t... N>
void InvokeMember(R (I::*Fn)(A...), void* Self, std::span<Variant> Args, Variant* Result,
                  std::index_sequence<N...>) {
  (void)Args;  // unused by members without parameters
  std::tuple<TArgValue<A>...> Values{ConvertArg<A>(Args, N)...};
  I* Target = static_cast<I*>(Self);
  if constexpr (std::is_void_v<R>) {
    (Target->*Fn)(std::get<N>(Values)...);
    if (Result) *Result = Variant();
  } else {
    R Value = (Target->*Fn)(std::get<N>(Values)...);
    if (Result) *Result = TVarTraits<std::remove_cvref_t<R>>::To(Value);
  }
  (void)std::initializer_list<int>{
      (IsOutParam<A> ? (Args[N] = TVarTraits<TArgValue<A>>::To(std::get<N>(Values)), 0) : 0)...};
}

template <class R>
constexpr TVarType ResultTypeOf() {
  if constexpr (std::is_void_v<R>) {
    return varEmpty;
  } else {
    return TVarTraits<std::remove_cvref_t<R>>::Type;
  }
}

}  // namespace internal

// Builds the description of interface I. Programmer errors in a description
// (a reused dispatch id, a parameter name count that does not fit) raise
// std::logic_error when Build runs.
template <class I>
class TInterfaceBuilder {
 public:
  TInterfaceBuilder(std::string Name, const TInterfaceInfo* Base) {
    FInfo.IID = I::InterfaceID;
    FInfo.Name = std::move(Name);
    FInfo.Base = Base;
  }

  template <class R, class... A>
  TInterfaceBuilder& Method(TDispID DispID, std::string Name, R (I::*Fn)(A...),
                            std::vector<std::string> ParamNames = {}) {
    return Add<R, A...>(DispID, std::move(Name), DISPATCH_METHOD, Fn, std::move(ParamNames));
  }
  template <class R, class... A>
  TInterfaceBuilder& PropertyGet(TDispID DispID, std::string Name, R (I::*Fn)(A...),
                                 std::vector<std::string> ParamNames = {}) {
    return Add<R, A...>(DispID, std::move(Name), DISPATCH_PROPERTYGET, Fn, std::move(ParamNames));
  }
  // The last parameter is the new value; its name defaults to "Value".
  template <class... A>
  TInterfaceBuilder& PropertyPut(TDispID DispID, std::string Name, void (I::*Fn)(A...),
                                 std::vector<std::string> ParamNames = {}) {
    if (ParamNames.size() + 1 == sizeof...(A)) ParamNames.push_back("Value");
    return Add<void, A...>(DispID, std::move(Name), DISPATCH_PROPERTYPUT, Fn, std::move(ParamNames));
  }

  TInterfaceInfo Build() {
    Validate();
    return std::move(FInfo);
  }

 private:
  template <class R, class... A>
  TInterfaceBuilder& Add(TDispID DispID, std::string Name, uint16_t Kind, R (I::*Fn)(A...),
                         std::vector<std::string> ParamNames) {
    if (ParamNames.size() != sizeof...(A))
      throw std::logic_error(FInfo.Name + "." + Name + ": parameter names do not match the signature");
    TMemberInfo M;
    M.DispID = DispID;
    M.Name = std::move(Name);
    M.InvokeKind = Kind;
    M.ResultType = internal::ResultTypeOf<R>();
    [[maybe_unused]] size_t Index = 0;
    ((M.Params.push_back(TParamInfo{ParamNames[Index++], TVarTraits<internal::TArgValue<A>>::Type,
                                    internal::IsOutParam<A>})),
     ...);
    M.Invoker = [Fn](void* Self, std::span<Variant> Args, Variant* Result) {
      internal::InvokeMember(Fn, Self, Args, Result, std::index_sequence_for<A...>{});
    };
    FInfo.Members.push_back(std::move(M));
    return *this;
  }

  void Validate();

  TInterfaceInfo FInfo;
};

// Checks the dispatch ids of Info against each other and its bases; raises std::logic_error.
void ValidateInterfaceInfo(const TInterfaceInfo& Info);

template <class I>
void TInterfaceBuilder<I>::Validate() {
  ValidateInterfaceInfo(FInfo);
}

}  // namespace com
