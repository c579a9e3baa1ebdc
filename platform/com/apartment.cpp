#include "platform/com/apartment.h"

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/com/safecall.h"
#include "platform/vcl/messages.h"

namespace com {

// The works posted to one apartment through links: a chain in posting order
// and at most one drain message in the thread's queue. Lock is a leaf:
// nothing else is locked, posted, run or destroyed while it is held. A drain
// queued before the apartment ends runs with its last messages
// (CoUninitialize); what a drain posted too late would have run is taken by
// Abandon when the thread's message queue is gone.
struct TApartmentQueue {
  // On the apartment's thread, which has its message queue.
  TApartmentQueue() : Target(vcl::ThreadQueue(vcl::GetCurrentThreadId())) {}
  ~TApartmentQueue() { Abandon(); }
  TApartmentQueue(const TApartmentQueue&) = delete;
  TApartmentQueue& operator=(const TApartmentQueue&) = delete;

  bool Post(std::unique_ptr<TApartmentWork> Work) {
    {
      vcl::TMutexLock G(&Lock);
      if (Ended) return false;  // Work dies unrun
      TApartmentWork* W = Work.release();
      W->FNext = nullptr;
      (Tail ? Tail->FNext : Head) = W;
      Tail = W;
      if (DrainPosted) return true;  // the thread is awake or about to be
      DrainPosted = true;
    }
    // Posted outside the lock, so that the woken thread does not find it
    // held, and to the queue held here, so that no process-wide lock is
    // taken. A plain pointer keeps the message free of allocation: the queue
    // outlives every drain its thread runs. A drain posted after the thread
    // released its queue is dropped; Abandon has then taken the works.
    TApartmentQueue* Self = this;
    vcl::PostQueueProc(*Target, [Self] { Self->Drain(); });
    return true;
  }

  // On the apartment's thread: runs what was posted up to now. A nested
  // message loop inside a work may run a later drain; each takes its own chain.
  void Drain() {
    TApartmentWork* W;
    {
      vcl::TMutexLock G(&Lock);
      W = std::exchange(Head, nullptr);
      Tail = nullptr;
      DrainPosted = false;
    }
    while (W) {
      TApartmentWork* Next = W->FNext;
      W->Run();
      delete W;
      W = Next;
    }
  }

  // Later posts fail; what is queued still runs with the thread's last messages.
  void End() {
    vcl::TMutexLock G(&Lock);
    Ended = true;
  }

  // Ends the queue and destroys what no drain will run any more (each work
  // answers as it dies).
  void Abandon() {
    TApartmentWork* Left;
    {
      vcl::TMutexLock G(&Lock);
      Ended = true;
      Left = std::exchange(Head, nullptr);
      Tail = nullptr;
    }
    Delete(Left);
  }

  static void Delete(TApartmentWork* W) {
    while (W) delete std::exchange(W, W->FNext);
  }

  const std::shared_ptr<vcl::TMessageQueue> Target;  // the thread's
  vcl::TMutex Lock;
  TApartmentWork* Head GUARDED_BY(Lock) = nullptr;
  TApartmentWork* Tail GUARDED_BY(Lock) = nullptr;
  bool DrainPosted GUARDED_BY(Lock) = false;
  bool Ended GUARDED_BY(Lock) = false;
};

namespace {

// The object behind a proxy (internal: identifies proxies).
class IProxyRef : public IUnknown {
  COM_INTERFACE("{5E0C7A1E-3B52-4D7C-9B1A-6F4C2D8E9A01}", IUnknown)
  virtual TObjectRef ProxyRef() = 0;
};

struct TEntry {
  IUnknown* Object = nullptr;  // one counted reference, released on the apartment's thread
  int64_t Refs = 0;
};

// Lock order: TApartments::Lock before TApartmentState::Lock; neither is held
// while an object is called or released.
struct TApartmentState {
  TApartmentState(uint64_t AId, vcl::TThreadID AThread)
      : Id(AId), Thread(AThread), Queue(std::make_shared<TApartmentQueue>()) {}
  const uint64_t Id;
  const vcl::TThreadID Thread;
  const std::shared_ptr<TApartmentQueue> Queue;  // what links post to

  // Constant after construction: Id, Thread, Queue. Guarded by Lock: the rest.
  vcl::TMutex Lock;
  bool Ended GUARDED_BY(Lock) = false;
  bool CollectPosted GUARDED_BY(Lock) = false;
  uint64_t NextObject GUARDED_BY(Lock) = 1;
  std::unordered_map<uint64_t, TEntry> Entries GUARDED_BY(Lock);
  std::unordered_map<IUnknown*, uint64_t> ByIdentity GUARDED_BY(Lock);
};

struct TApartments {
  vcl::TMutex Lock;
  std::unordered_map<uint64_t, std::shared_ptr<TApartmentState>> Map GUARDED_BY(Lock);
  uint64_t Next GUARDED_BY(Lock) = 1;
};

TApartments& Apartments() {
  static auto* A = new TApartments();
  return *A;
}

thread_local std::shared_ptr<TApartmentState> ThisApartment;
thread_local int InitCount = 0;

std::shared_ptr<TApartmentState> FindApartment(uint64_t Id) {
  TApartments& A = Apartments();
  vcl::TMutexLock G(&A.Lock);
  auto It = A.Map.find(Id);
  return It == A.Map.end() ? nullptr : It->second;
}

bool OnThreadOf(const TApartmentState& A) { return A.Thread == vcl::GetCurrentThreadId(); }

HRESULT Disconnected(TExcepInfo* Info) {
  if (Info) {
    *Info = TExcepInfo();
    Info->Code = RPC_E_DISCONNECTED;
    Info->Description = HResultText(RPC_E_DISCONNECTED);
  }
  return RPC_E_DISCONNECTED;
}

// The object of an entry, counted; empty when the entry or the apartment is gone.
TComPtr<IUnknown> EntryObject(TApartmentState& A, uint64_t Object) {
  vcl::TMutexLock G(&A.Lock);
  if (A.Ended) return {};
  auto It = A.Entries.find(Object);
  if (It == A.Entries.end() || It->second.Refs <= 0) return {};
  return TComPtr<IUnknown>(It->second.Object);
}

// Releases the entries nobody refers to any more. Runs on the apartment's thread.
void Collect(TApartmentState& A) {
  std::vector<IUnknown*> Dead;
  {
    vcl::TMutexLock G(&A.Lock);
    A.CollectPosted = false;
    for (auto It = A.Entries.begin(); It != A.Entries.end();) {
      if (It->second.Refs <= 0) {
        Dead.push_back(It->second.Object);
        A.ByIdentity.erase(It->second.Object);
        It = A.Entries.erase(It);
      } else {
        ++It;
      }
    }
  }
  for (IUnknown* O : Dead) O->Release();
}

// A posted call: answered once, by its closure or, when the closure is dropped
// unrun (the apartment's queue went away), by its guard. Args, Result and Info
// belong to the apartment's thread until the answer and to the caller after it
// (the answer, given and read under Lock, orders the two).
struct TCall {
  // The apartment thread that waits for the answer while serving its own
  // queue (0: the waiter is no apartment and just blocks). Constant once posted.
  vcl::TThreadID Server = 0;

  vcl::TMutex Lock;
  vcl::TCondVar Cond;
  bool Done GUARDED_BY(Lock) = false;
  HRESULT Code GUARDED_BY(Lock) = S_OK;
  std::vector<Variant> Args;
  Variant Result;
  TExcepInfo Info;

  // The caller (or its guard) holds the call, so it outlives this function.
  void Finish(HRESULT Value) EXCLUDES(Lock) {
    {
      vcl::TMutexLock G(&Lock);
      if (Done) return;
      Done = true;
      Code = Value;
      if (Value == RPC_E_DISCONNECTED) Disconnected(&Info);
      Cond.SignalAll();
    }
    // Wakes a waiter that serves its queue.
    if (Server) vcl::PostThreadMessage(Server, vcl::WM_NULL);
  }
  bool Answered(HRESULT& Value) EXCLUDES(Lock) {
    vcl::TMutexLock G(&Lock);
    Value = Code;
    return Done;
  }
  HRESULT Wait() EXCLUDES(Lock) {
    vcl::TMutexLock G(&Lock);
    Cond.Wait(&Lock, [this]() REQUIRES(Lock) { return Done; });
    return Code;
  }
  // Waits on an apartment's thread: runs the messages of its queue (calls into
  // this apartment, a callee's calls back included) until the answer. A quit
  // message is kept for the loop that owns it.
  HRESULT WaitServing() {
    std::optional<intptr_t> Quit;
    HRESULT Value;
    while (!Answered(Value)) {
      vcl::TMessage M;
      if (!vcl::WaitMessage(M, vcl::INFINITE)) continue;
      if (M.Msg == vcl::WM_QUIT) {
        Quit = M.WParam;
        continue;
      }
      try {
        vcl::DispatchMessage(M);
      } catch (const std::exception& E) {
        vcl::Application().HandleException(nullptr, E);
      }
    }
    if (Quit) vcl::PostQuitMessage(static_cast<int>(*Quit));
    return Value;
  }
};

struct TCallGuard {
  explicit TCallGuard(std::shared_ptr<TCall> C) : Call(std::move(C)) {}
  ~TCallGuard() { Call->Finish(RPC_E_DISCONNECTED); }
  std::shared_ptr<TCall> Call;
};

// Posts Work to the apartment's thread and waits. Work runs only while the
// apartment lives; otherwise the call is answered with RPC_E_DISCONNECTED.
HRESULT PostAndWait(const std::shared_ptr<TApartmentState>& A, const std::shared_ptr<TCall>& Call,
                    std::function<HRESULT(TCall&)> Work) {
  if (ThisApartment) Call->Server = vcl::GetCurrentThreadId();
  auto Guard = std::make_shared<TCallGuard>(Call);
  std::weak_ptr<TApartmentState> Weak = A;
  bool Posted = vcl::PostThreadProc(A->Thread, [Guard, Weak, Work = std::move(Work)] {
    std::shared_ptr<TApartmentState> S = Weak.lock();
    bool Ended = true;
    if (S) {
      vcl::TMutexLock G(&S->Lock);
      Ended = S->Ended;
    }
    if (Ended) {
      Guard->Call->Finish(RPC_E_DISCONNECTED);
      return;
    }
    HRESULT Code;
    try {
      Code = Work(*Guard->Call);
    } catch (...) {
      Code = RPC_E_SERVERFAULT;
    }
    Guard->Call->Finish(Code);
  });
  Guard.reset();
  if (!Posted) return Call->Finish(RPC_E_DISCONNECTED), RPC_E_DISCONNECTED;
  return Call->Server ? Call->WaitServing() : Call->Wait();
}

// --- Proxies

class TDispatchProxy : public TInterfacedObject<IDispatch, IProxyRef> {
 public:
  explicit TDispatchProxy(TObjectRef Ref) : FRef(Ref) {}
  ~TDispatchProxy() override { ReleaseObjectRef(FRef); }

  TObjectRef ProxyRef() override { return FRef; }

  const TInterfaceInfo* GetTypeInfo() override {
    if (const TInterfaceInfo* Known = FTypeInfo.load()) return Known;
    const TInterfaceInfo* Info = nullptr;
    TObjectRef Ref = FRef;
    RunInApartment(FRef.Apartment, [&Info, Ref] {
      auto A = FindApartment(Ref.Apartment);
      TComPtr<IDispatch> D = A ? EntryObject(*A, Ref.Object).As<IDispatch>() : TComPtr<IDispatch>();
      if (!D) return RPC_E_DISCONNECTED;
      Info = D->GetTypeInfo();
      return S_OK;
    });
    FTypeInfo.store(Info);
    return Info;
  }

  HRESULT GetIDsOfNames(std::span<const std::string> Names, TDispID* DispIDs) override {
    std::vector<std::string> Copy(Names.begin(), Names.end());
    std::vector<TDispID> Ids(Names.size(), DISPID_UNKNOWN);
    TObjectRef Ref = FRef;
    HRESULT Code = RunInApartment(FRef.Apartment, [&Copy, &Ids, Ref] {
      auto A = FindApartment(Ref.Apartment);
      TComPtr<IDispatch> D = A ? EntryObject(*A, Ref.Object).As<IDispatch>() : TComPtr<IDispatch>();
      if (!D) return RPC_E_DISCONNECTED;
      return D->GetIDsOfNames(Copy, Ids.data());
    });
    for (size_t I = 0; I < Ids.size(); ++I) DispIDs[I] = Ids[I];
    return Code;
  }

  HRESULT Invoke(TDispID DispID, uint16_t Flags, std::span<Variant> Args, Variant* Result,
                 TExcepInfo* ExcepInfo) override {
    return InvokeObject(FRef, DispID, Flags, Args, Result, ExcepInfo);
  }

 private:
  const TObjectRef FRef;
  std::atomic<const TInterfaceInfo*> FTypeInfo{nullptr};
};

// Runs a dispatch call on the apartment's thread.
HRESULT ExecuteInvoke(TApartmentState& A, uint64_t Object, const std::string* Name, TDispID DispID,
                      uint16_t Flags, std::span<Variant> Args, Variant* Result, TExcepInfo* Info) {
  TComPtr<IUnknown> Obj = EntryObject(A, Object);
  if (!Obj) return Disconnected(Info);
  TComPtr<IDispatch> D = Obj.As<IDispatch>();
  if (!D) return E_NOINTERFACE;
  if (Name) {
    std::string Names[] = {*Name};
    HRESULT Code = D->GetIDsOfNames(Names, &DispID);
    if (Failed(Code)) {
      if (Info) {
        *Info = TExcepInfo();
        Info->Code = Code;
        Info->Description = HResultText(Code);
      }
      return Code;
    }
  }
  for (Variant& V : Args) UnmarshalVariant(V);
  return D->Invoke(DispID, Flags, Args, Result, Info);
}

HRESULT InvokeCore(const TObjectRef& Ref, const std::string* Name, TDispID DispID, uint16_t Flags,
                   std::span<Variant> Args, Variant* Result, TExcepInfo* ExcepInfo) {
  // On the object's own thread (how posted calls run) no process-wide lookup.
  if (ThisApartment && ThisApartment->Id == Ref.Apartment)
    return ExecuteInvoke(*ThisApartment, Ref.Object, Name, DispID, Flags, Args, Result, ExcepInfo);
  std::shared_ptr<TApartmentState> A = FindApartment(Ref.Apartment);
  if (!A) return Disconnected(ExcepInfo);
  if (OnThreadOf(*A)) return ExecuteInvoke(*A, Ref.Object, Name, DispID, Flags, Args, Result, ExcepInfo);

  auto Call = std::make_shared<TCall>();
  Call->Args.assign(Args.begin(), Args.end());
  // The caller's objects travel as proxies, so that the callee calls and
  // releases them on the caller's apartment thread. (A caller that is no
  // apartment passes free-threaded objects, which go as they are.)
  for (Variant& V : Call->Args) MarshalVariant(V);
  const bool WantResult = Result != nullptr;
  std::optional<std::string> NameCopy;
  if (Name) NameCopy = *Name;
  uint64_t Object = Ref.Object;
  HRESULT Code = PostAndWait(A, Call, [A, Object, NameCopy, DispID, Flags, WantResult](TCall& C) {
    HRESULT R = RPC_E_SERVERFAULT;
    try {
      R = ExecuteInvoke(*A, Object, NameCopy ? &*NameCopy : nullptr, DispID, Flags, C.Args,
                        WantResult ? &C.Result : nullptr, &C.Info);
    } catch (...) {
      // Answered as a server fault; the arguments still go back as proxies.
    }
    // Nothing of this apartment leaves it but proxies.
    for (Variant& V : C.Args) MarshalVariant(V);
    MarshalVariant(C.Result);
    return R;
  });
  // Proxies for the caller's own objects become the objects again.
  for (size_t I = 0; I < Args.size() && I < Call->Args.size(); ++I) {
    Args[I] = std::move(Call->Args[I]);
    UnmarshalVariant(Args[I]);
  }
  if (Result) {
    *Result = std::move(Call->Result);
    UnmarshalVariant(*Result);
  }
  if (ExcepInfo) *ExcepInfo = std::move(Call->Info);
  return Code;
}

// Applies Map to every interface reference in V.
void MapInterfaces(Variant& V, const std::function<bool(Variant&)>& Map) {
  const TVarType T = V.VarType();
  if (T == varDispatch || T == varUnknown) {
    Map(V);
    return;
  }
  if (!(T & varArray)) return;
  const TVarType E = T & varTypeMask;
  if (E != varVariant && E != varDispatch && E != varUnknown) return;
  const int64_t Count = VarArrayElementCount(V);
  for (int64_t I = 0; I < Count; ++I) {
    Variant Element = VarArrayGetFlat(V, I);
    const TVarType ET = Element.VarType();
    if (ET != varDispatch && ET != varUnknown && !(ET & varArray)) continue;
    Variant Before = Element;
    MapInterfaces(Element, Map);
    if (!VarIdentical(Before, Element)) VarArrayPutFlat(V, Element, I);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

HRESULT CoInitialize() {
  if (InitCount++ > 0) return S_FALSE;
  vcl::CurrentThreadQueue();
  TApartments& A = Apartments();
  vcl::TMutexLock G(&A.Lock);
  ThisApartment = std::make_shared<TApartmentState>(A.Next++, vcl::GetCurrentThreadId());
  A.Map[ThisApartment->Id] = ThisApartment;
  return S_OK;
}

void CoUninitialize() {
  if (InitCount == 0 || --InitCount > 0) return;
  std::shared_ptr<TApartmentState> A = std::move(ThisApartment);
  std::vector<IUnknown*> Objects;
  {
    vcl::TMutexLock G(&A->Lock);
    A->Ended = true;
    for (auto& [Id, E] : A->Entries) Objects.push_back(E.Object);
    A->Entries.clear();
    A->ByIdentity.clear();
  }
  A->Queue->End();
  {
    TApartments& All = Apartments();
    vcl::TMutexLock G(&All.Lock);
    All.Map.erase(A->Id);
  }
  for (IUnknown* O : Objects) O->Release();
  // Answer what is still queued: calls see the ended apartment.
  vcl::TMessage M;
  while (vcl::PeekMessage(M))
    if (M.Msg == vcl::WM_PROC) vcl::DispatchMessage(M);
  vcl::ReleaseThreadQueue();
  A->Queue->Abandon();
}

uint64_t CurrentApartment() { return ThisApartment ? ThisApartment->Id : 0; }

vcl::TThreadID ApartmentThread(uint64_t Apartment) {
  auto A = FindApartment(Apartment);
  return A ? A->Thread : 0;
}

TApartmentLink TApartmentLink::Find(uint64_t Apartment) {
  TApartmentLink L;
  if (auto A = FindApartment(Apartment)) L.FQueue = A->Queue;
  return L;
}

bool TApartmentLink::Post(std::unique_ptr<TApartmentWork> Work) const {
  return FQueue && FQueue->Post(std::move(Work));
}

HRESULT ExportObject(IUnknown* Obj, TObjectRef& Ref) {
  Ref = {};
  if (!Obj) return E_POINTER;
  TObjectRef Existing;
  if (ProxyObjectRef(Obj, Existing)) {
    HRESULT Code = AddObjectRef(Existing);
    if (Succeeded(Code)) Ref = Existing;
    return Code;
  }
  std::shared_ptr<TApartmentState> A = ThisApartment;
  if (!A) return CO_E_NOTINITIALIZED;
  void* Raw = nullptr;
  if (Failed(Obj->QueryInterface(IID_IUnknown, &Raw)) || !Raw) return E_NOINTERFACE;
  auto* Identity = static_cast<IUnknown*>(Raw);
  bool Known = false;
  {
    vcl::TMutexLock G(&A->Lock);
    if (A->Ended) {
      Known = true;  // release the identity below
    } else if (auto It = A->ByIdentity.find(Identity); It != A->ByIdentity.end()) {
      ++A->Entries[It->second].Refs;
      Ref = TObjectRef{A->Id, It->second};
      Known = true;
    } else {
      uint64_t Id = A->NextObject++;
      A->Entries[Id] = TEntry{Identity, 1};
      A->ByIdentity[Identity] = Id;
      Ref = TObjectRef{A->Id, Id};
    }
  }
  if (Known) Identity->Release();
  return Ref.IsNull() ? RPC_E_DISCONNECTED : S_OK;
}

HRESULT AddObjectRef(const TObjectRef& Ref) {
  auto A = FindApartment(Ref.Apartment);
  if (!A) return RPC_E_DISCONNECTED;
  vcl::TMutexLock G(&A->Lock);
  auto It = A->Entries.find(Ref.Object);
  if (A->Ended || It == A->Entries.end() || It->second.Refs <= 0) return RPC_E_DISCONNECTED;
  ++It->second.Refs;
  return S_OK;
}

void ReleaseObjectRef(const TObjectRef& Ref) {
  auto A = FindApartment(Ref.Apartment);
  if (!A) return;
  {
    vcl::TMutexLock G(&A->Lock);
    auto It = A->Entries.find(Ref.Object);
    if (A->Ended || It == A->Entries.end() || It->second.Refs <= 0) return;
    if (--It->second.Refs > 0 || A->CollectPosted) return;
    A->CollectPosted = true;
  }
  if (OnThreadOf(*A)) {
    Collect(*A);
    return;
  }
  std::weak_ptr<TApartmentState> Weak = A;
  vcl::PostThreadProc(A->Thread, [Weak] {
    if (auto S = Weak.lock()) Collect(*S);
  });
}

HRESULT ImportObject(const TObjectRef& Ref, bool AdoptRef, TComPtr<IDispatch>& Proxy) {
  Proxy.Reset();
  if (!AdoptRef) {
    HRESULT Code = AddObjectRef(Ref);
    if (Failed(Code)) return Code;
  }
  Proxy = TComPtr<IDispatch>(new TDispatchProxy(Ref));
  return S_OK;
}

bool ProxyObjectRef(IUnknown* Obj, TObjectRef& Ref) {
  if (!Obj) return false;
  TComPtr<IProxyRef> P = TComPtr<IUnknown>(Obj).As<IProxyRef>();
  if (!P) return false;
  Ref = P->ProxyRef();
  return true;
}

HRESULT InvokeObject(const TObjectRef& Ref, TDispID DispID, uint16_t Flags, std::span<Variant> Args,
                     Variant* Result, TExcepInfo* ExcepInfo) {
  return InvokeCore(Ref, nullptr, DispID, Flags, Args, Result, ExcepInfo);
}

HRESULT InvokeObjectByName(const TObjectRef& Ref, std::string_view Name, uint16_t Flags,
                           std::span<Variant> Args, Variant* Result, TExcepInfo* ExcepInfo) {
  std::string N(Name);
  return InvokeCore(Ref, &N, DISPID_UNKNOWN, Flags, Args, Result, ExcepInfo);
}

HRESULT RunInApartment(uint64_t Apartment, const std::function<HRESULT()>& Proc) {
  std::shared_ptr<TApartmentState> A = FindApartment(Apartment);
  if (!A) return RPC_E_DISCONNECTED;
  if (OnThreadOf(*A)) {
    try {
      return Proc();
    } catch (...) {
      return RPC_E_SERVERFAULT;
    }
  }
  auto Call = std::make_shared<TCall>();
  // Proc stays valid: this call waits until the closure has run or is gone.
  const std::function<HRESULT()>* P = &Proc;
  return PostAndWait(A, Call, [P](TCall&) { return (*P)(); });
}

void MarshalVariant(Variant& V) {
  if (!ThisApartment) return;
  MapInterfaces(V, [](Variant& Item) {
    TComPtr<IUnknown> Obj = Item.AsUnknown();
    TObjectRef Ref;
    if (!Obj || ProxyObjectRef(Obj.Get(), Ref)) return false;
    if (Failed(ExportObject(Obj.Get(), Ref))) return false;
    TComPtr<IDispatch> Proxy;
    ImportObject(Ref, true, Proxy);
    Item = Item.VarType() == varDispatch ? Variant(Proxy) : Variant::FromUnknown(Proxy.Get());
    return true;
  });
}

void UnmarshalVariant(Variant& V) {
  std::shared_ptr<TApartmentState> A = ThisApartment;
  if (!A) return;
  MapInterfaces(V, [&A](Variant& Item) {
    TObjectRef Ref;
    if (!ProxyObjectRef(Item.AsUnknown().Get(), Ref) || Ref.Apartment != A->Id) return false;
    TComPtr<IUnknown> Obj = EntryObject(*A, Ref.Object);
    if (!Obj) return false;
    if (Item.VarType() == varDispatch) {
      TComPtr<IDispatch> D = Obj.As<IDispatch>();
      if (!D) return false;
      Item = Variant(D);
    } else {
      Item = Variant::FromUnknown(Obj.Get());
    }
    return true;
  });
}

// ---------------------------------------------------------------------------
// Streams

TMarshalStream& TMarshalStream::operator=(TMarshalStream&& O) noexcept {
  if (this != &O) {
    Clear();
    FRef = O.FRef;
    FIID = O.FIID;
    O.FRef = {};
  }
  return *this;
}

void TMarshalStream::Clear() {
  if (!FRef.IsNull()) ReleaseObjectRef(FRef);
  FRef = {};
}

HRESULT CoMarshalInterThreadInterfaceInStream(const GUID& IID, IUnknown* Obj, TMarshalStream& Stream) {
  Stream.Clear();
  if (!Obj) return E_POINTER;
  void* Raw = nullptr;
  if (Failed(Obj->QueryInterface(IID, &Raw)) || !Raw) return E_NOINTERFACE;
  static_cast<IUnknown*>(Raw)->Release();
  TObjectRef Ref;
  HRESULT Code = ExportObject(Obj, Ref);
  if (Failed(Code)) return Code;
  Stream.FRef = Ref;
  Stream.FIID = IID;
  return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(TMarshalStream& Stream, const GUID& IID, TComPtr<IDispatch>& Obj) {
  Obj.Reset();
  if (Stream.IsEmpty()) return E_INVALIDARG;
  if (!(IID == Stream.FIID || IID == IID_IDispatch || IID == IID_IUnknown)) {
    Stream.Clear();
    return E_NOINTERFACE;
  }
  TObjectRef Ref = Stream.FRef;
  Stream.FRef = {};
  std::shared_ptr<TApartmentState> A = ThisApartment;
  if (A && A->Id == Ref.Apartment) {
    Obj = EntryObject(*A, Ref.Object).As<IDispatch>();
    ReleaseObjectRef(Ref);
    return Obj ? S_OK : E_NOINTERFACE;
  }
  return ImportObject(Ref, true, Obj);
}

}  // namespace com
