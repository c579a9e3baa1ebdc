// Reference-counted interfaces: IUnknown and IDispatch, the intrusive smart
// pointer TComPtr, and TInterfacedObject, the base that implements IUnknown.
//
// An interface is a class with pure virtual operations that derives from
// IUnknown (directly or through another interface) and names its identifier
// and its base with COM_INTERFACE. Objects are counted: AddRef and Release
// change the count, and the object destroys itself when it reaches zero.
// Counting is thread-safe; everything else about an object belongs to its
// apartment (platform/com/apartment.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace com {

// In an interface's body: its identifier and the interface it derives from.
#define COM_INTERFACE(IIDText, Base)                                          \
 public:                                                                      \
  static constexpr ::com::GUID InterfaceID = ::com::GUIDOf(IIDText);          \
  using InterfaceBase = Base;

class IUnknown {
 public:
  static constexpr GUID InterfaceID = GUIDOf("{00000000-0000-0000-C000-000000000046}");
  using InterfaceBase = void;

  // Stores the interface IID of this object in *Obj (counted) and returns
  // S_OK, or stores nullptr and returns E_NOINTERFACE.
  virtual HRESULT QueryInterface(const GUID& IID, void** Obj) = 0;
  virtual uint32_t AddRef() = 0;
  // Returns the count left; the object is gone when it is 0.
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

constexpr GUID IID_IUnknown = IUnknown::InterfaceID;

// ---------------------------------------------------------------------------
// The intrusive smart pointer.

template <class T>
class TComPtr {
 public:
  TComPtr() = default;
  TComPtr(std::nullptr_t) {}
  // Takes a new reference to P.
  TComPtr(T* P) : FPtr(P) {
    if (FPtr) FPtr->AddRef();
  }
  TComPtr(const TComPtr& O) : TComPtr(O.FPtr) {}
  TComPtr(TComPtr&& O) noexcept : FPtr(std::exchange(O.FPtr, nullptr)) {}
  template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
  TComPtr(const TComPtr<U>& O) : TComPtr(static_cast<T*>(O.Get())) {}
  template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
  TComPtr(TComPtr<U>&& O) noexcept : FPtr(O.Detach()) {}
  ~TComPtr() {
    if (FPtr) FPtr->Release();
  }
  TComPtr& operator=(TComPtr O) noexcept {
    std::swap(FPtr, O.FPtr);
    return *this;
  }

  // Adopts a reference that the caller already owns.
  static TComPtr Attach(T* P) {
    TComPtr R;
    R.FPtr = P;
    return R;
  }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(FPtr, nullptr); }
  void Reset() { TComPtr().Swap(*this); }
  void Swap(TComPtr& O) noexcept { std::swap(FPtr, O.FPtr); }

  T* Get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  T& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }

  // The object's interface U by QueryInterface; empty when not supported.
  template <class U>
  TComPtr<U> As() const {
    void* Obj = nullptr;
    if (FPtr && Succeeded(FPtr->QueryInterface(U::InterfaceID, &Obj)))
      return TComPtr<U>::Attach(static_cast<U*>(Obj));
    return {};
  }

  friend bool operator==(const TComPtr& A, const TComPtr& B) { return A.FPtr == B.FPtr; }
  friend bool operator==(const TComPtr& A, std::nullptr_t) { return A.FPtr == nullptr; }

 private:
  T* FPtr = nullptr;
};

// Interface U of Source by QueryInterface; false (and Result empty) when not supported.
template <class U, class T>
bool Supports(const TComPtr<T>& Source, TComPtr<U>& Result) {
  Result = Source.template As<U>();
  return static_cast<bool>(Result);
}

// ---------------------------------------------------------------------------
// IDispatch: late-bound calls by dispatch id, described by a type library
// (platform/com/typelib.h).

class Variant;
struct TInterfaceInfo;

using TDispID = int32_t;
constexpr TDispID DISPID_VALUE = 0;
constexpr TDispID DISPID_UNKNOWN = -1;
constexpr TDispID DISPID_PROPERTYPUT = -3;

// Invoke kinds (flags of Invoke).
constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;

// The error information of a failed call.
struct TExcepInfo {
  HRESULT Code = S_OK;
  std::string Source;
  std::string Description;
  std::string HelpFile;
  int32_t HelpContext = 0;
  GUID IID;  // the interface whose member failed
};

class IDispatch : public IUnknown {
  COM_INTERFACE("{00020400-0000-0000-C000-000000000046}", IUnknown)

  // The interface this object dispatches (owned by its compiled-in type
  // library, lives as long as the process), or nullptr.
  virtual const TInterfaceInfo* GetTypeInfo() = 0;
  // Names[0] is a member name, the rest are names of its parameters; names
  // compare ignoring ASCII letter case. Unknown names get DISPID_UNKNOWN and
  // the result DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDsOfNames(std::span<const std::string> Names, TDispID* DispIDs) = 0;
  // Calls a member. Args are in declared order (the first parameter first);
  // for a property put the last one is the new value. Out parameters are
  // written back into Args. Result may be nullptr when the caller does not
  // want it. A member that fails returns its own failure code (not
  // DISP_E_EXCEPTION) and fills ExcepInfo when it is given.
  virtual HRESULT Invoke(TDispID DispID, uint16_t Flags, std::span<Variant> Args, Variant* Result,
                         TExcepInfo* ExcepInfo) = 0;
};

constexpr GUID IID_IDispatch = IDispatch::InterfaceID;

// ---------------------------------------------------------------------------
// TInterfacedObject: implements IUnknown for a class that implements the
// listed interfaces (and through them, their bases). The object starts with
// count 0; the first TComPtr takes it to 1.

namespace internal {
// Walks an interface and its bases; each step casts along that chain only,
// so two interfaces with a common base stay unambiguous.
template <class I>
bool QueryChain(I* Object, const GUID& IID, void** Obj) {
  if (IID == I::InterfaceID) {
    *Obj = Object;
    return true;
  }
  if constexpr (std::is_void_v<typename I::InterfaceBase>) {
    return false;
  } else {
    return QueryChain(static_cast<typename I::InterfaceBase*>(Object), IID, Obj);
  }
}
template <class First, class...>
struct FirstOf {
  using Type = First;
};
}  // namespace internal

template <class... Interfaces>
class TInterfacedObject : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "name at least one interface");
  using TPrimary = typename internal::FirstOf<Interfaces...>::Type;

 public:
  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;
  virtual ~TInterfacedObject() = default;

  HRESULT QueryInterface(const GUID& IID, void** Obj) override {
    if (!Obj) return E_POINTER;
    *Obj = nullptr;
    if (IID == IID_IUnknown) {
      *Obj = static_cast<IUnknown*>(static_cast<TPrimary*>(this));
    } else if (!(internal::QueryChain(static_cast<Interfaces*>(this), IID, Obj) || ...)) {
      HRESULT Result = QueryExtraInterface(IID, Obj);
      if (Failed(Result) || !*Obj) return Failed(Result) ? Result : E_NOINTERFACE;
      return Result;  // QueryExtraInterface counted it
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t Left = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (Left == 0) Destroy();
    return Left;
  }
  uint32_t RefCount() const { return FRefCount.load(std::memory_order_acquire); }

  // This object as IUnknown (uncounted).
  IUnknown* GetUnknown() { return static_cast<IUnknown*>(static_cast<TPrimary*>(this)); }

 protected:
  // Other interfaces an object answers (ISupportErrorInfo, an aggregated
  // part). Stores a counted reference in *Obj, or returns E_NOINTERFACE.
  virtual HRESULT QueryExtraInterface(const GUID& /*IID*/, void** /*Obj*/) { return E_NOINTERFACE; }
  // Called when the count reaches zero; deletes the object.
  virtual void Destroy() { delete this; }

 private:
  std::atomic<uint32_t> FRefCount{0};
};

}  // namespace com
