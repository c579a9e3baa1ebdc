/*
 * Implements the server side of automation: a process-wide server pointer that counts live
 * objects, a class table that maps registered class IDs to a factory and the apartment that
 * registered it, and factories that create objects and write their registry entries.
 * CoCreateInstanceRef finds a class in the table, runs the factory's CreateInstance on the
 * registering apartment's thread through RunInApartment, and exports the result; CoCreateInstance
 * then imports that reference as a proxy. TComServer::Initialize reads the command-line switches
 * and either registers or unregisters and stops, or makes the thread an apartment and registers
 * each listed factory's class object. The shared FListLock guards factory list membership and
 * cookies, and the server holds one reference for each listed factory.
 */
#include "platform/com/comobj.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/com/comconst.h"
#include "platform/com/registry.h"
#include "platform/vcl/messages.h"

namespace com {

namespace {
// Set by the TComServer constructor and cleared by its destructor only while it still points at
// that server, so destroying an older server never unsets a newer one.
std::atomic<TComServer*> TheServer{nullptr};
}  // namespace

TComServer* ComServer() { return TheServer.load(); }

// ---------------------------------------------------------------------------
// TComObject

TComObject::TComObject() {
  // Each object counts itself in whichever server exists at construction; with no server nothing
  // is counted.
  if (TComServer* S = ComServer()) S->CountObject(true);
}

TComObject::~TComObject() {
  // The decrement goes to whichever server exists now; CountObject never takes the count below
  // zero, so an uncounted object does no harm.
  if (TComServer* S = ComServer()) S->CountObject(false);
}

// Without a factory the error interface is GUID_NULL.
GUID TComObject::ErrorIID() const { return FFactory ? FFactory->ErrorIID() : GUID_NULL; }

HRESULT TComObject::SafeCallException(const std::exception& E) {
  std::string Source = FFactory ? FFactory->ProgID() : std::string();
  std::string HelpFile = vcl::Application().HelpFile;
  return HandleSafeCallException(E, ErrorIID(), Source, HelpFile);
}

// Clears the thread's error info first, so the GetErrorInfo calls in the handlers only see info
// set during this call.
HRESULT AutoObjectInvoke(TComObject& Object, IUnknown* Unknown, const TInterfaceInfo& Info, TDispID DispID,
                         uint16_t Flags, std::span<Variant> Args, Variant* Result, TExcepInfo* ExcepInfo) {
  ClearErrorInfo();
  HRESULT Code;
  TExcepInfo Error;
  try {
    Code = DispInvokeMember(Info, Unknown, DispID, Flags, Args, Result);
    // Success returns at once and leaves the error info cleared.
    if (Succeeded(Code)) return Code;
    Error.Description = HResultText(Code);
  } catch (const EDispArgError& E) {
    Code = E.Code();
    Error.Description = E.Message();
  } catch (const std::exception& E) {
    Code = Object.SafeCallException(E);
    GetErrorInfo(Error);
  } catch (...) {
    // A throw that is not a std::exception is wrapped in a vcl::Exception with a generic text, so
    // it takes the same path.
    vcl::Exception Unknown(comconst::SUnknownException);
    Code = Object.SafeCallException(Unknown);
    GetErrorInfo(Error);
  }
  // Every failure path ends here: the record gets the code, the code's text when it has no
  // description, and the object's error interface when none was set, and is then published as the
  // thread's error info and copied to ExcepInfo.
  Error.Code = Code;
  if (Error.Description.empty()) Error.Description = HResultText(Code);
  if (Error.IID.IsNull()) Error.IID = Object.ErrorIID();
  SetErrorInfo(Error);
  if (ExcepInfo) *ExcepInfo = Error;
  return Code;
}

// ---------------------------------------------------------------------------
// Class objects

namespace {

// A registered class. The table holds a reference to Factory, and Apartment is the apartment that
// registered it, where CreateInstance is later run.
struct TClassObject {
  GUID CLSID;
  std::string ProgID;
  TComPtr<IClassFactory> Factory;
  uint64_t Apartment;
};

struct TClassTable {
  vcl::TMutex Lock;
  std::map<uint32_t, TClassObject> Objects GUARDED_BY(Lock);
  // Cookies start at 1 and only grow, so 0 never names a registration; the factories use 0 for
  // "not registered".
  uint32_t NextCookie GUARDED_BY(Lock) = 1;
};

TClassTable& ClassTable() {
  // Allocated once and never freed, so the table stays usable during static destruction.
  static auto* T = new TClassTable();
  return *T;
}

// Scans in cookie order, so when one CLSID is registered twice the lower cookie wins. The entry is
// copied so the factory reference can be used after the lock is released.
bool FindClassObject(const GUID& CLSID, TClassObject& Result) {
  TClassTable& T = ClassTable();
  vcl::TMutexLock G(&T.Lock);
  for (const auto& [Cookie, C] : T.Objects)
    if (C.CLSID == CLSID) {
      Result = C;
      return true;
    }
  return false;
}

}  // namespace

HRESULT CoRegisterClassObject(const GUID& CLSID, const std::string& ProgID, IClassFactory* Factory,
                              uint32_t& Cookie) {
  // Zeroed first, so every failure leaves the caller with the unused cookie 0.
  Cookie = 0;
  if (!Factory) return E_POINTER;
  uint64_t Apartment = CurrentApartment();
  // Registration needs an apartment: creation later runs on this thread. A second registration of
  // the same CLSID is not rejected.
  if (!Apartment) return CO_E_NOTINITIALIZED;
  TClassTable& T = ClassTable();
  vcl::TMutexLock G(&T.Lock);
  Cookie = T.NextCookie++;
  T.Objects[Cookie] = TClassObject{CLSID, ProgID, TComPtr<IClassFactory>(Factory), Apartment};
  return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t Cookie) {
  // Declared before the lock guard, so it is destroyed after the guard: the factory's possibly
  // last release runs with the table unlocked.
  TComPtr<IClassFactory> Factory;  // released outside the lock
  TClassTable& T = ClassTable();
  vcl::TMutexLock G(&T.Lock);
  auto It = T.Objects.find(Cookie);
  // An unknown or already revoked cookie gives E_INVALIDARG.
  if (It == T.Objects.end()) return E_INVALIDARG;
  Factory = std::move(It->second.Factory);
  T.Objects.erase(It);
  return S_OK;
}

HRESULT CLSIDFromProgID(std::string_view ProgID, GUID& CLSID) {
  {
    TClassTable& T = ClassTable();
    vcl::TMutexLock G(&T.Lock);
    for (const auto& [Cookie, C] : T.Objects)
      if (!C.ProgID.empty() && vcl::SameTextAscii(C.ProgID, ProgID)) {
        CLSID = C.CLSID;
        return S_OK;
      }
  }
  // A backslash would address a different registry key, so such names are rejected before the
  // registry is read; for "App.Doc" the key read is "App.Doc\CLSID".
  if (ProgID.empty() || ProgID.find('\\') != std::string_view::npos) return CO_E_CLASSSTRING;
  try {
    std::optional<std::string> Text = TRegistryStore::Default().ReadString(std::string(ProgID) + "\\CLSID", "");
    if (Text && TryStringToGUID(*Text, CLSID)) return S_OK;
  } catch (const ERegistryException&) {
  }
  return CO_E_CLASSSTRING;
}

HRESULT CoCreateInstanceRef(const GUID& CLSID, const GUID& IID, TObjectRef& Ref, TExcepInfo* Info) {
  Ref = {};
  TClassObject C;
  if (!FindClassObject(CLSID, C)) {
    if (Info) {
      *Info = TExcepInfo();
      Info->Code = REGDB_E_CLASSNOTREG;
      Info->Description = HResultText(REGDB_E_CLASSNOTREG);
    }
    return REGDB_E_CLASSNOTREG;
  }
  TExcepInfo Error;
  // The lambda runs on the registering apartment's thread; capturing by reference holds because
  // RunInApartment waits for it.
  HRESULT Code = RunInApartment(C.Apartment, [&] {
    void* Raw = nullptr;
    // Cleared so that GetErrorInfo below only picks up info the factory set.
    ClearErrorInfo();
    HRESULT R = C.Factory->CreateInstance(nullptr, IID, &Raw);
    if (Failed(R)) {
      if (!GetErrorInfo(Error)) Error.Description = HResultText(R);
      Error.Code = R;
      return R;
    }
    // Attach takes over the reference CreateInstance returned; ExportObject counts its own, so
    // releasing Obj at the end of the lambda leaves the export alive.
    TComPtr<IUnknown> Obj = TComPtr<IUnknown>::Attach(static_cast<IUnknown*>(Raw));
    return ExportObject(Obj.Get(), Ref);
  });
  // Failures of RunInApartment itself, such as RPC_E_DISCONNECTED when the apartment has ended,
  // never ran the lambda, so their description is filled in here.
  if (Failed(Code)) {
    if (Error.Description.empty()) Error.Description = HResultText(Code);
    Error.Code = Code;
    if (Info) *Info = Error;
  }
  return Code;
}

HRESULT CoCreateInstance(const GUID& CLSID, const GUID& IID, TComPtr<IDispatch>& Obj, TExcepInfo* Info) {
  Obj.Reset();
  TObjectRef Ref;
  HRESULT Code = CoCreateInstanceRef(CLSID, IID, Ref, Info);
  if (Failed(Code)) return Code;
  // AdoptRef true: the proxy takes over the reference ExportObject counted, so no extra count is
  // left behind.
  return ImportObject(Ref, true, Obj);
}

// ---------------------------------------------------------------------------
// Factories

std::string ThreadingModelName(TThreadingModel Model) {
  switch (Model) {
    case TThreadingModel::tmApartment: return "Apartment";
    case TThreadingModel::tmFree: return "Free";
    case TThreadingModel::tmBoth: return "Both";
    case TThreadingModel::tmNeutral: return "Neutral";
    // Values outside the four models give an empty name.
    default: return "";
  }
}

// A null Server falls back to the process-wide server; AddFactory then takes one reference to the
// factory for its list.
TComObjectFactory::TComObjectFactory(TComServer* Server, std::string ClassName, const GUID& ClassID,
                                     std::string Description, TClassInstancing Instancing,
                                     TThreadingModel ThreadingModel)
    : FServer(Server ? Server : ComServer()),
      FClassName(std::move(ClassName)),
      FClassID(ClassID),
      FDescription(std::move(Description)),
      FInstancing(Instancing),
      FThreadingModel(ThreadingModel) {
  if (TComServer* S = FServer.load()) S->AddFactory(this);
}

// One lock for every factory's FServer and FCookie and for each server's FFactories.
vcl::TMutex TComObjectFactory::FListLock;

TComObjectFactory::~TComObjectFactory() { LeaveServer(); }

// Only a factory deleted directly (not through its count) is still listed here.
void TComObjectFactory::LeaveServer() {
  vcl::TMutexLock G(&FListLock);
  // The exchange under the lock lets the server's destructor and this call each remove the factory
  // at most once: once the server has nulled FServer, this returns without touching the list.
  TComServer* S = FServer.exchange(nullptr);
  if (!S) return;
  auto& List = S->FFactories;
  List.erase(std::remove(List.begin(), List.end(), this), List.end());
}

std::string TComObjectFactory::ProgID() const {
  TComServer* S = FServer.load();
  std::string Name = S ? S->ServerName() : std::string();
  // Joins server and class name: server "App" and class "Doc" give "App.Doc"; with no server or an
  // empty server name it is just "Doc".
  return Name.empty() ? FClassName : Name + "." + FClassName;
}

void TComObjectFactory::UpdateRegistry(bool Register) {
  const std::string ClassKey = "CLSID\\" + GUIDToString(FClassID);
  const std::string Prog = ProgID();
  TRegistryStore Store = TRegistryStore::Default();
  if (!Register) {
    Store.Update([&](TRegistryKey& Root) {
      Root.DeleteKey(ClassKey);
      Root.DeleteKey(Prog);
    });
    return;
  }
  TComServer* S = FServer.load();
  const TTypeLibInfo* Lib = S ? S->TypeLib() : nullptr;
  std::string Exe = S ? S->ServerFileName() : std::string();
  // Writes CLSID\{guid} with description, LocalServer executable, ProgID and, with a type library,
  // its LIBID and version, plus the ProgID key whose CLSID value CLSIDFromProgID reads back.
  Store.Update([&](TRegistryKey& Root) {
    TRegistryKey& Class = Root.CreateKey(ClassKey);
    Class.WriteString("", FDescription);
    Class.CreateKey("LocalServer").WriteString("", Exe);
    Class.CreateKey("ProgID").WriteString("", Prog);
    if (Lib) {
      Class.CreateKey("TypeLib").WriteString("", GUIDToString(Lib->LIBID));
      Class.CreateKey("Version").WriteString("", Lib->VersionText());
    }
    TRegistryKey& ProgKey = Root.CreateKey(Prog);
    ProgKey.WriteString("", FDescription);
    ProgKey.CreateKey("CLSID").WriteString("", GUIDToString(FClassID));
  });
}

HRESULT TComObjectFactory::RegisterClassObject() {
  // Internal classes are never put in the class table, yet report success.
  if (FInstancing == TClassInstancing::ciInternal) return S_OK;
  {
    vcl::TMutexLock G(&FListLock);
    if (FCookie) return S_OK;
  }
  // The class table is called outside FListLock; the cookie is stored only after registration
  // succeeded.
  uint32_t Cookie = 0;
  HRESULT Code = CoRegisterClassObject(FClassID, ProgID(), this, Cookie);
  if (Failed(Code)) return Code;
  vcl::TMutexLock G(&FListLock);
  FCookie = Cookie;
  return Code;
}

void TComObjectFactory::RevokeClassObject() {
  uint32_t Cookie;
  {
    vcl::TMutexLock G(&FListLock);
    // Exchanged under the lock, so a cookie is revoked at most once even against the server's
    // destructor.
    Cookie = std::exchange(FCookie, 0);
  }
  // The class table's reference may be the last: nothing of this factory is
  // touched after the revocation.
  if (Cookie) CoRevokeClassObject(Cookie);
}

HRESULT TComObjectFactory::CreateInstance(IUnknown* UnkOuter, const GUID& IID, void** Obj) {
  return BaseCreateInstance(*this, UnkOuter, IID, Obj);
}

HRESULT TComObjectFactory::LockServer(bool Lock) {
  // A lock counts as a live object, so the server cannot reach its last release while locked;
  // unlocking may trigger it.
  if (TComServer* S = FServer.load()) S->CountObject(Lock);
  return S_OK;
}

HRESULT TComObjectFactory::BaseCreateInstance(TComObjectFactory& Factory, IUnknown* UnkOuter, const GUID& IID,
                                              void** Obj) {
  // With Obj checked, *Obj is null on every failure path below.
  if (!Obj) return E_POINTER;
  *Obj = nullptr;
  // Aggregation is not supported: any outer unknown gives CLASS_E_NOAGGREGATION.
  if (UnkOuter) return CLASS_E_NOAGGREGATION;
  try {
    TComPtr<IUnknown> Object = Factory.CreateComObject(UnkOuter);
    if (!Object) return E_OUTOFMEMORY;
    // The local pointer's reference is released on return, so only the one taken by QueryInterface
    // remains.
    return Object->QueryInterface(IID, Obj);
  } catch (const std::exception& E) {
    // Exceptions become a result code carrying the factory's error interface and ProgID as source.
    return HandleSafeCallException(E, Factory.ErrorIID(), Factory.ProgID(), vcl::Application().HelpFile);
  } catch (...) {
    vcl::Exception Unknown(comconst::SUnknownException);
    return HandleSafeCallException(Unknown, Factory.ErrorIID(), Factory.ProgID(), vcl::Application().HelpFile);
  }
}

namespace {
struct THooks {
  vcl::TMutex Lock;
  std::map<vcl::TClass, TComponentRegistryHook> ByClass GUARDED_BY(Lock);
};
THooks& Hooks() {
  static auto* H = new THooks();
  return *H;
}

std::string ClassNameOf(vcl::TClass Class) {
  std::string Name = Class->Name;
  // Drops one leading T or t only when more follows: "TReport" gives "Report", while "T" stays
  // "T".
  if (Name.size() > 1 && (Name[0] == 'T' || Name[0] == 't')) Name.erase(0, 1);
  return Name;
}
}  // namespace

void SetComponentRegistryHook(vcl::TClass ComponentClass, TComponentRegistryHook Hook) {
  THooks& H = Hooks();
  vcl::TMutexLock G(&H.Lock);
  // A later hook for the same class replaces the earlier one.
  H.ByClass[ComponentClass] = std::move(Hook);
}

TComponentFactory::TComponentFactory(TComServer* Server, vcl::TClass ComponentClass, const GUID& ClassID,
                                     TClassInstancing Instancing, TThreadingModel ThreadingModel)
    : TComObjectFactory(Server, ClassNameOf(ComponentClass), ClassID, ClassNameOf(ComponentClass) + " Object",
                        Instancing, ThreadingModel),
      FComponentClass(ComponentClass) {}

void TComponentFactory::UpdateRegistry(bool Register) {
  TComObjectFactory::UpdateRegistry(Register);
  std::vector<TComponentRegistryHook> Found;
  {
    THooks& H = Hooks();
    vcl::TMutexLock G(&H.Lock);
    // Walks from the component class up its parents; only the nearest class with a hook
    // contributes.
    for (vcl::TClass C = FComponentClass; C; C = C->Parent)
      if (auto It = H.ByClass.find(C); It != H.ByClass.end()) {
        Found.push_back(It->second);
        break;
      }
  }
  // Hooks are copied under the lock and run after it is released, so a hook runs without holding
  // it.
  for (const auto& Hook : Found) Hook(Register, ClassID(), ProgID());
}

TComPtr<IUnknown> TComponentFactory::CreateComObject(IUnknown*) {
  // A class that cannot be constructed gives CLASS_E_CLASSNOTAVAILABLE.
  if (!FComponentClass->Create) OleError(CLASS_E_CLASSNOTAVAILABLE);
  vcl::TComponent* Component = FComponentClass->Create(nullptr);
  auto* Object = dynamic_cast<TComObject*>(Component);
  // A component that is no TComObject is deleted before E_NOINTERFACE is reported.
  if (!Object) {
    delete Component;
    OleError(E_NOINTERFACE);
  }
  Adopt(*Object);
  return TComPtr<IUnknown>(Object->ComUnknown());
}

// ---------------------------------------------------------------------------
// TComServer

TComServer::TComServer() { TheServer.store(this); }

TComServer::~TComServer() {
  // Takes the factories off the list, with their cookies, under the lock; then
  // revokes their class objects and releases the list's references outside it,
  // since either may be a factory's last reference.
  std::vector<uint32_t> Cookies;
  std::vector<TComPtr<TComObjectFactory>> Listed;
  {
    vcl::TMutexLock G(&TComObjectFactory::FListLock);
    for (TComObjectFactory* F : FFactories) {
      // Taking each cookie with exchange leaves 0 behind, so a later RevokeClassObject does
      // nothing.
      if (F->FCookie) Cookies.push_back(std::exchange(F->FCookie, 0));
      // With FServer null, a factory's later LeaveServer leaves the cleared list alone.
      F->FServer.store(nullptr);
      // Attach adopts the reference AddFactory took, so clearing Listed releases it.
      Listed.push_back(TComPtr<TComObjectFactory>::Attach(F));
    }
    FFactories.clear();
  }
  for (uint32_t Cookie : Cookies) CoRevokeClassObject(Cookie);
  Listed.clear();
  TComServer* Self = this;
  // Clears the global only if it still names this server.
  TheServer.compare_exchange_strong(Self, nullptr);
}

void TComServer::AddFactory(TComObjectFactory* Factory) {
  Factory->AddRef();
  vcl::TMutexLock G(&TComObjectFactory::FListLock);
  FFactories.push_back(Factory);
}

// Plain pointers, not counted; CountedFactories adds a reference to each so they stay alive while
// used outside the lock.
std::vector<TComObjectFactory*> TComServer::Factories() const {
  vcl::TMutexLock G(&TComObjectFactory::FListLock);
  return FFactories;
}

std::vector<TComPtr<TComObjectFactory>> TComServer::CountedFactories() const {
  vcl::TMutexLock G(&TComObjectFactory::FListLock);
  return std::vector<TComPtr<TComObjectFactory>>(FFactories.begin(), FFactories.end());
}

std::string TComServer::ServerName() const {
  if (!FServerName.empty()) return FServerName;
  if (FTypeLib) return FTypeLib->Name;
  std::string Name = vcl::ExtractFileName(ServerFileName());
  // Falls back to the executable's file name up to its first dot: "/opt/app.bin" gives "app".
  return Name.substr(0, Name.find('.'));
}

std::string TComServer::ServerFileName() const {
  if (!FServerFileName.empty()) return FServerFileName;
  char Buf[4096];
  // readlink writes no terminator, so the length N builds the string; failure gives an empty name.
  ssize_t N = ::readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  return N > 0 ? std::string(Buf, static_cast<size_t>(N)) : std::string();
}

void TComServer::UpdateRegistry(bool Register) {
  if (FTypeLib) {
    if (Register)
      RegisterTypeLib(*FTypeLib, ServerFileName());
    else
      UnRegisterTypeLib(*FTypeLib);
  }
  for (const TComPtr<TComObjectFactory>& F : CountedFactories()) F->UpdateRegistry(Register);
}

bool TComServer::Initialize(const std::vector<std::string>& Args) {
  bool Register = false, Unregister = false, Automation = false;
  for (const std::string& Arg : Args) {
    // Switches start with "/" or "-" and match ASCII case-insensitively, so "-regserver" counts.
    if (Arg.size() < 2 || (Arg[0] != '/' && Arg[0] != '-')) continue;
    std::string_view Switch = std::string_view(Arg).substr(1);
    if (vcl::SameTextAscii(Switch, "REGSERVER")) Register = true;
    if (vcl::SameTextAscii(Switch, "UNREGSERVER")) Unregister = true;
    if (vcl::SameTextAscii(Switch, "AUTOMATION") || vcl::SameTextAscii(Switch, "EMBEDDING")) Automation = true;
  }
  if (Register || Unregister) {
    // Register wins when both are given; false tells the caller not to go on running.
    FStartMode = Register ? TStartMode::smRegServer : TStartMode::smUnregServer;
    UpdateRegistry(Register);
    return false;
  }
  FStartMode = Automation ? TStartMode::smAutomation : TStartMode::smStandalone;
  if (!Automation) {
    try {
      UpdateRegistry(true);
    } catch (const std::exception&) {
      // A server started by hand runs without registration it may not write.
    }
  }
  // Makes this thread an apartment only when it is not one already, so the class objects below are
  // registered with this thread's apartment.
  if (!CurrentApartment()) CoInitialize();
  for (const TComPtr<TComObjectFactory>& F : CountedFactories()) OleCheck(F->RegisterClassObject());
  return true;
}

// Creation just increments. A release decrements with a compare-exchange loop that never goes
// below zero: from 2 it returns 1; from 1 it calls LastReleased and returns 0; at 0 it returns 0
// without calling it.
int TComServer::CountObject(bool Created) {
  if (Created) return ++FObjectCount;
  int Left = FObjectCount.load();
  while (Left > 0 && !FObjectCount.compare_exchange_weak(Left, Left - 1)) {
  }
  if (Left <= 0) return 0;
  if (Left == 1) LastReleased();
  return Left - 1;
}

void TComServer::LastReleased() {
  // Only a server started for automation quits; OnLastRelease is told which case applies.
  bool Shutdown = FStartMode == TStartMode::smAutomation;
  if (OnLastRelease) OnLastRelease(Shutdown);
  if (Shutdown) {
    vcl::TThreadID Main = vcl::Application().MainThreadID();
    // With no known main thread (id 0), nothing is posted.
    if (Main) vcl::PostThreadMessage(Main, vcl::WM_QUIT);
  }
}

}  // namespace com
