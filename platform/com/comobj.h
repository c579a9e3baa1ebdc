// Automation objects, class factories and the COM server layer.
//
// TComObject is what every automation object of the server is: counted in the
// process's server object (TComServer) for the last-release notification, and
// owner of the safe-call error hook. TAutoObject<I...> implements IDispatch for
// its first interface from that interface's type information
// (I::TypeInfo(), platform/com/typelib.h) and is the safe-call boundary: an
// exception raised by a member becomes HRESULT + error information through
// SafeCallException, in TAutoObject::Invoke and nowhere else.
//
// A class factory (IClassFactory) creates instances of one class;
// TComponentFactory creates a component inside its automation identity.
// Registered class objects are what the transport creates instances through,
// by class identifier or programmatic identifier.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/safecall.h"
#include "platform/com/typelib.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/vcl/classes.h"
#include "platform/vcl/syncobjs.h"

namespace com {

class TComObjectFactory;
class TComServer;

// ---------------------------------------------------------------------------
// Automation objects

class TComObject {
 public:
  TComObject();
  TComObject(const TComObject&) = delete;
  TComObject& operator=(const TComObject&) = delete;
  virtual ~TComObject();

  // The error hook of the safe-call boundary: turns E into the call's result
  // code. The default is the platform's handling (HandleSafeCallException)
  // with this object's error interface, source and help file.
  virtual HRESULT SafeCallException(const std::exception& E);

  // This object's IUnknown (not counted).
  virtual IUnknown* ComUnknown() = 0;
  // The factory that created it, or nullptr.
  TComObjectFactory* Factory() const { return FFactory; }
  // The interface reported with errors: the factory's error interface, or the
  // object's dispatch interface.
  virtual GUID ErrorIID() const;

 private:
  friend class TComObjectFactory;
  TComObjectFactory* FFactory = nullptr;
};

// Runs a dispatch call on Object as the safe-call boundary (the body of TAutoObject::Invoke).
HRESULT AutoObjectInvoke(TComObject& Object, IUnknown* Unknown, const TInterfaceInfo& Info, TDispID DispID,
                         uint16_t Flags, std::span<Variant> Args, Variant* Result, TExcepInfo* ExcepInfo);

template <class... Interfaces>
class TAutoObject : public TInterfacedObject<Interfaces...>, public TComObject {
  using TDispatchInterface = typename internal::FirstOf<Interfaces...>::Type;
  static_assert(std::is_base_of_v<IDispatch, TDispatchInterface>,
                "the first interface of an automation object is its dispatch interface");

 public:
  TAutoObject() : FTypeInfo(&TDispatchInterface::TypeInfo()) {}

  const TInterfaceInfo* GetTypeInfo() override { return FTypeInfo; }
  HRESULT GetIDsOfNames(std::span<const std::string> Names, TDispID* DispIDs) override {
    return DispGetIDsOfNames(*FTypeInfo, Names, DispIDs);
  }
  HRESULT Invoke(TDispID DispID, uint16_t Flags, std::span<Variant> Args, Variant* Result,
                 TExcepInfo* ExcepInfo) override {
    return AutoObjectInvoke(*this, ComUnknown(), *FTypeInfo, DispID, Flags, Args, Result, ExcepInfo);
  }
  IUnknown* ComUnknown() override { return this->GetUnknown(); }
  GUID ErrorIID() const override {
    GUID Factory = TComObject::ErrorIID();
    return Factory.IsNull() ? TDispatchInterface::InterfaceID : Factory;
  }

 protected:
  // Dispatches from another description of the same interface (for example
  // the one of a library loaded from the registry store).
  void SetTypeInfo(const TInterfaceInfo& Info) { FTypeInfo = &Info; }

 private:
  const TInterfaceInfo* FTypeInfo;
};

// ---------------------------------------------------------------------------
// Class factories

class IClassFactory : public IUnknown {
  COM_INTERFACE("{00000001-0000-0000-C000-000000000046}", IUnknown)
  // Creates an instance and stores its interface IID in *Obj (counted). An
  // instance created in another apartment is reached through IDispatch: *Obj
  // is then its dispatch proxy, whatever IID was asked for.
  virtual HRESULT CreateInstance(IUnknown* UnkOuter, const GUID& IID, void** Obj) = 0;
  virtual HRESULT LockServer(bool Lock) = 0;
};

enum class TClassInstancing { ciInternal, ciSingleInstance, ciMultiInstance };
enum class TThreadingModel { tmSingle, tmApartment, tmFree, tmBoth, tmNeutral };

// "Apartment", "Free", "Both", "Neutral"; empty for tmSingle.
std::string ThreadingModelName(TThreadingModel Model);

class TComObjectFactory : public TInterfacedObject<IClassFactory> {
 public:
  // Joins Server's factory list (the server object of the process when
  // nullptr), which holds one counted reference to it until the server is
  // destroyed: a factory is owned through its count, never deleted directly.
  TComObjectFactory(TComServer* Server, std::string ClassName, const GUID& ClassID, std::string Description,
                    TClassInstancing Instancing, TThreadingModel ThreadingModel = TThreadingModel::tmSingle);
  ~TComObjectFactory() override;

  const GUID& ClassID() const { return FClassID; }
  const std::string& ClassName() const { return FClassName; }
  const std::string& Description() const { return FDescription; }
  // "<server name>.<class name>".
  std::string ProgID() const;
  TClassInstancing Instancing() const { return FInstancing; }
  TThreadingModel ThreadingModel() const { return FThreadingModel; }
  GUID ErrorIID() const { return FErrorIID; }
  void SetErrorIID(const GUID& Value) { FErrorIID = Value; }
  // The server whose list holds this factory; nullptr once the server is gone.
  TComServer* Server() const { return FServer.load(); }

  // Guards every server's factory list and each factory's cookie and server
  // link. Process-wide, because a factory and its server are destroyed on
  // threads of their own: the factory's last release may come on a pool thread
  // that still held its class object. Nothing is called and no factory is
  // released while it is held.
  static vcl::TMutex FListLock;

  // Writes (or removes) the class's entries in the registry store: the class
  // key "CLSID\{...}" with its description, "LocalServer" (the executable),
  // "ProgID" and, when the server has a type library, "TypeLib" and
  // "Version"; the ProgID key with its "CLSID". Unregistering deletes the
  // class key and the ProgID key with everything below them.
  virtual void UpdateRegistry(bool Register);

  // Makes this factory the class object for its class in the calling
  // thread's apartment (nothing for ciInternal); RevokeClassObject undoes it.
  HRESULT RegisterClassObject();
  void RevokeClassObject();

  HRESULT CreateInstance(IUnknown* UnkOuter, const GUID& IID, void** Obj) override;
  HRESULT LockServer(bool Lock) override;

  // The factory's own instance creation, run on the calling thread: creates
  // the object, gives it this factory and hands out its interface IID. A
  // construction that raises gives the result of HandleSafeCallException.
  static HRESULT BaseCreateInstance(TComObjectFactory& Factory, IUnknown* UnkOuter, const GUID& IID, void** Obj);

 protected:
  // Creates the object and returns it counted once; raises on failure.
  virtual TComPtr<IUnknown> CreateComObject(IUnknown* Controller) = 0;
  // Makes this factory the creator of Obj (its error source and interface).
  void Adopt(TComObject& Obj) { Obj.FFactory = this; }

 private:
  friend class TComServer;
  void LeaveServer();

  // Written under FListLock; read without it.
  std::atomic<TComServer*> FServer;
  const std::string FClassName;
  const GUID FClassID;
  const std::string FDescription;
  const TClassInstancing FInstancing;
  const TThreadingModel FThreadingModel;
  GUID FErrorIID;
  // The class object's registration: changed by RegisterClassObject and
  // RevokeClassObject on the thread that registers the server's classes, and
  // taken over by ~TComServer.
  uint32_t FCookie GUARDED_BY(FListLock) = 0;
};

// A factory for automation objects of C++ class T (default-constructible,
// derived from TComObject).
template <class T>
class TAutoObjectFactory : public TComObjectFactory {
 public:
  using TComObjectFactory::TComObjectFactory;

 protected:
  TComPtr<IUnknown> CreateComObject(IUnknown*) override {
    T* Obj = new T();
    Adopt(*Obj);
    return TComPtr<IUnknown>(static_cast<TComObject*>(Obj)->ComUnknown());
  }
};

// Extra registry entries of a component class and its descendants, written
// when a TComponentFactory of such a class registers or unregisters.
using TComponentRegistryHook = std::function<void(bool Register, const GUID& ClassID, const std::string& ProgID)>;
void SetComponentRegistryHook(vcl::TClass ComponentClass, TComponentRegistryHook Hook);

// Creates a component of ComponentClass (without owner) inside its automation
// identity: the component class derives from TComponent and from an automation
// object (TAutoObject), and the component is destroyed with its last reference.
// The class name is the component class's name without its leading "T".
class TComponentFactory : public TComObjectFactory {
 public:
  TComponentFactory(TComServer* Server, vcl::TClass ComponentClass, const GUID& ClassID,
                    TClassInstancing Instancing, TThreadingModel ThreadingModel = TThreadingModel::tmSingle);
  vcl::TClass ComponentClass() const { return FComponentClass; }
  void UpdateRegistry(bool Register) override;

 protected:
  TComPtr<IUnknown> CreateComObject(IUnknown* Controller) override;

 private:
  vcl::TClass FComponentClass;
};

// ---------------------------------------------------------------------------
// Class objects: what the transport creates instances through.

// Registers Factory for CLSID (and ProgID) in the calling thread's apartment.
HRESULT CoRegisterClassObject(const GUID& CLSID, const std::string& ProgID, IClassFactory* Factory,
                              uint32_t& Cookie);
HRESULT CoRevokeClassObject(uint32_t Cookie);
// The class of a programmatic identifier: a registered class object's, else
// the registry store's "<ProgID>\CLSID". CO_E_CLASSSTRING when unknown.
HRESULT CLSIDFromProgID(std::string_view ProgID, GUID& CLSID);
// Creates an instance through the registered class object of CLSID, on the
// class object's apartment, and exports it: Ref is one counted reference for
// the caller. REGDB_E_CLASSNOTREG when no class object is registered; a failed
// creation returns its code with its error information in Info.
HRESULT CoCreateInstanceRef(const GUID& CLSID, const GUID& IID, TObjectRef& Ref, TExcepInfo* Info = nullptr);
// The same as a proxy.
HRESULT CoCreateInstance(const GUID& CLSID, const GUID& IID, TComPtr<IDispatch>& Obj, TExcepInfo* Info = nullptr);

// ---------------------------------------------------------------------------
// The COM server layer

enum class TStartMode { smStandalone, smAutomation, smRegServer, smUnregServer };

// Receives the shutdown flag: true when the process was started by COM
// ("AUTOMATION" or "EMBEDDING"). When it stays true the quit message is posted
// to the application's main thread.
using TLastReleaseEvent = std::function<void(bool& Shutdown)>;

class TComServer {
 public:
  // Becomes the process's server object (ComServer()) until destroyed.
  TComServer();
  ~TComServer();
  TComServer(const TComServer&) = delete;
  TComServer& operator=(const TComServer&) = delete;

  // Reads the switches ("REGSERVER", "UNREGSERVER", "AUTOMATION", "EMBEDDING",
  // each with "/" or "-", any letter case). For REGSERVER and UNREGSERVER it
  // writes or removes the entries and returns false: the caller ends the
  // process. Otherwise a start without switches registers the entries
  // (failures ignored), the calling thread becomes an apartment if it is not
  // one yet, every factory's class object is registered in it, and it
  // returns true.
  bool Initialize(const std::vector<std::string>& Args);
  TStartMode StartMode() const { return FStartMode; }
  bool StartedByCom() const { return FStartMode == TStartMode::smAutomation; }

  // Registers or unregisters the type library and every factory's class.
  void UpdateRegistry(bool Register);

  // The name in front of programmatic identifiers: the type library's name,
  // else the executable's name without extension.
  std::string ServerName() const;
  void SetServerName(std::string Value) { FServerName = std::move(Value); }
  // The executable registered as "LocalServer" (this process's by default).
  std::string ServerFileName() const;
  void SetServerFileName(std::string Value) { FServerFileName = std::move(Value); }
  const TTypeLibInfo* TypeLib() const { return FTypeLib; }
  void SetTypeLib(const TTypeLibInfo* Value) { FTypeLib = Value; }

  // Counts live objects; the count reaching 0 calls the last-release
  // notification (on the thread that released the last object).
  int CountObject(bool Created);
  int ObjectCount() const { return FObjectCount.load(); }
  TLastReleaseEvent OnLastRelease;

  // True when closing the process by hand should be confirmed first: it was
  // started by COM and objects are still referenced (the question is
  // comconst::SNoCloseActiveServer).
  bool NeedsCloseConfirmation() const { return StartedByCom() && ObjectCount() > 0; }

  // The factories at the time of the call (uncounted: each stays valid while
  // its class object is registered or the caller holds it).
  std::vector<TComObjectFactory*> Factories() const EXCLUDES(TComObjectFactory::FListLock);

 private:
  friend class TComObjectFactory;
  void AddFactory(TComObjectFactory* Factory) EXCLUDES(TComObjectFactory::FListLock);
  // Counted references to the factories, taken under the lock.
  std::vector<TComPtr<TComObjectFactory>> CountedFactories() const EXCLUDES(TComObjectFactory::FListLock);
  void LastReleased();

  TStartMode FStartMode = TStartMode::smStandalone;
  std::atomic<int> FObjectCount{0};
  std::string FServerName;
  std::string FServerFileName;
  const TTypeLibInfo* FTypeLib = nullptr;
  // Joined by construction, each with one counted reference that the server's
  // destruction releases (outside the lock).
  std::vector<TComObjectFactory*> FFactories GUARDED_BY(TComObjectFactory::FListLock);
};

// The process's server object, or nullptr.
TComServer* ComServer();

}  // namespace com
