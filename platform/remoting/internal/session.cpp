#include "platform/remoting/internal/session.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>
#include <optional>
#include <string>
#include <utility>

#include "platform/com/comobj.h"
#include "platform/com/guid.h"
#include "platform/remoting/internal/convert.h"
#include "platform/remoting/remoteconst.h"
#include "platform/remoting/trust.h"
#include "platform/vcl/messages.h"
#include "platform/vcl/sysutils.h"

namespace remoting::internal {

using namespace com;

namespace {
// Set on threads that must never wait for room in a session's answers: the
// transport's own threads and the creation pool, which every session shares.
thread_local bool tMayNotWait = false;
// The session whose call runs on this thread (see TrustCallingSession).
thread_local TServerSession* tCallingSession = nullptr;

class TCallingSessionScope {
 public:
  explicit TCallingSessionScope(TServerSession* Session) : FPrevious(tCallingSession) { tCallingSession = Session; }
  ~TCallingSessionScope() { tCallingSession = FPrevious; }
  TCallingSessionScope(const TCallingSessionScope&) = delete;
  TCallingSessionScope& operator=(const TCallingSessionScope&) = delete;

 private:
  TServerSession* const FPrevious;
};
}  // namespace

TTransportThreadScope::TTransportThreadScope() : FPrevious(tMayNotWait) { tMayNotWait = true; }
TTransportThreadScope::~TTransportThreadScope() { tMayNotWait = FPrevious; }

// ---------------------------------------------------------------------------
// TInstanceCounter

bool TInstanceCounter::TryTake() {
  vcl::TMutexLock G(&FLock);
  if (FMax > 0 && FCount >= FMax) return false;
  ++FCount;
  return true;
}

void TInstanceCounter::Give() {
  vcl::TMutexLock G(&FLock);
  --FCount;
}

int TInstanceCounter::Count() const {
  vcl::TMutexLock G(&FLock);
  return FCount;
}

// ---------------------------------------------------------------------------
// TWorkerPool

TWorkerPool::TWorkerPool(int MaxThreads)
    : FMaxThreads(MaxThreads < 1 ? 1 : MaxThreads), FState(std::make_shared<TState>()) {}

TWorkerPool::~TWorkerPool() {
  vcl::TMutexLock G(&FState->Lock);
  FState->Stopping = true;
  FState->Wake.SignalAll();
}

void TWorkerPool::Post(std::function<void()> Work) {
  {
    vcl::TMutexLock G(&FState->Lock);
    if (FState->Idle > 0 || FState->Threads >= FMaxThreads) {
      // An idle thread takes it; a busy one looks at the queue before it waits.
      FState->Queue.push_back(std::move(Work));
      FState->Wake.Signal();
      return;
    }
    ++FState->Threads;
  }
  // The new thread starts with the work; it is not queued. When the system
  // refuses the thread, the threads already there take the work; with none,
  // it cannot run and the caller learns why. What others queued meanwhile
  // (counting on this thread) cannot run either: it dies unrun, outside the
  // lock, and answers so.
  auto First = std::make_shared<std::function<void()>>(std::move(Work));
  std::deque<std::function<void()>> Stranded;
  try {
    std::thread([State = FState, First] { Loop(State, std::move(*First)); }).detach();
  } catch (const std::system_error&) {
    {
      vcl::TMutexLock G(&FState->Lock);
      if (--FState->Threads > 0) {
        FState->Queue.push_back(std::move(*First));
        FState->Wake.Signal();
        return;
      }
      Stranded.swap(FState->Queue);
    }
    Stranded.clear();
    throw;
  }
}

void TWorkerPool::Loop(const std::shared_ptr<TState>& State, std::function<void()> Work) {
  tMayNotWait = true;
  for (;;) {
    // Work answers its own errors; one that escapes anyway ends the work,
    // not the process. The closure dies here too, outside the lock.
    try {
      Work();
    } catch (...) {
    }
    Work = nullptr;
    vcl::TMutexLock G(&State->Lock);
    ++State->Idle;
    State->Wake.Wait(&State->Lock, [&State]() REQUIRES(State->Lock) { return State->Stopping || !State->Queue.empty(); });
    --State->Idle;
    if (State->Queue.empty()) {  // stopping, nothing left
      --State->Threads;
      return;
    }
    Work = std::move(State->Queue.front());
    State->Queue.pop_front();
  }
}

// ---------------------------------------------------------------------------
// TServerSession

namespace {

int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Answers one call exactly once: by Reply, or with RPC_E_DISCONNECTED when
// the work that should answer it is dropped without running (its apartment
// ended with the call still queued).
class TReply {
 public:
  TReply(std::shared_ptr<TServerSession> Session, uint64_t CallID) : FSession(std::move(Session)), FCallID(CallID) {}
  ~TReply() {
    if (!FDone) FSession->SendFault(FCallID, RPC_E_DISCONNECTED);
  }
  TReply(const TReply&) = delete;
  TReply& operator=(const TReply&) = delete;
  void Fault(HRESULT Code, const TExcepInfo* Info = nullptr) {
    if (FDone.exchange(true)) return;
    FSession->SendFault(FCallID, Code, Info);
  }
  void Result(wire::ServerMessage&& M) {
    if (FDone.exchange(true)) return;
    M.set_call_id(FCallID);
    FSession->SendResult(std::move(M));
  }
  TServerSession& Session() { return *FSession; }

 private:
  std::shared_ptr<TServerSession> FSession;
  const uint64_t FCallID;
  std::atomic<bool> FDone{false};
};

HRESULT CodeOf(const std::exception& E) {
  if (auto* Ole = dynamic_cast<const vcl::EOleSysError*>(&E)) return Ole->ErrorCode() < 0 ? Ole->ErrorCode() : E_FAIL;
  return E_UNEXPECTED;
}

TExcepInfo InfoOf(const std::exception& E) {
  TExcepInfo Info;
  Info.Code = CodeOf(E);
  Info.Description = E.what();
  return Info;
}

// Encodes values that leave an apartment: runs on that apartment's thread, so
// that its objects are exported from where they live. The handles handed out
// are remembered so that a message that cannot be sent gives them back.
class TResultEncoder {
 public:
  explicit TResultEncoder(TServerSession& Session) : FSession(Session) {}
  ~TResultEncoder() {
    if (!FKeep)
      for (uint64_t H : FHandles) FSession.ReleaseHandle(H, 1);
  }
  void Encode(const Variant& V, wire::Variant& W) {
    VariantToWire(V, W, [this](const Variant& Ref) -> uint64_t {
      TComPtr<IUnknown> Obj = Ref.AsUnknown();
      TObjectRef R;
      if (Failed(ExportObject(Obj.Get(), R))) return 0;
      uint64_t H = FSession.AddHandle(R);
      if (H) FHandles.push_back(H);
      return H;
    });
  }
  void Keep() { FKeep = true; }

 private:
  TServerSession& FSession;
  std::vector<uint64_t> FHandles;
  bool FKeep = false;
};

}  // namespace

TServerSession::TServerSession(TSendProc Send, TWorkerPool& Pool, TSessionLimits Limits)
    : FSend(std::move(Send)), FPool(Pool), FLimits(std::move(Limits)), FLastActivity(NowTicks()) {}

TServerSession::~TServerSession() { Close(); }

std::chrono::steady_clock::time_point TServerSession::LastActivity() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(FLastActivity.load()));
}

void TServerSession::Touch() { FLastActivity.store(NowTicks()); }

int TServerSession::InstanceCount() const { return FInstances.load(); }

void TServerSession::RefuseOversized(uint64_t CallID, size_t Size) {
  FPending.fetch_add(1);
  TExcepInfo Info;
  Info.Code = E_ACCESSDENIED;
  Info.Description = vcl::Format(remoteconst::SMessageBeforeLogin, Size, FLimits.MaxUntrustedMessage);
  SendFault(CallID, Info.Code, &Info);
}

bool TServerSession::TakeInstancePlace(uint64_t CallID) {
  const int Max = FLimits.MaxInstances;
  if (Max > 0 && FInstances.fetch_add(1) >= Max) {
    FInstances.fetch_sub(1);
    TExcepInfo Info;
    Info.Code = E_OUTOFMEMORY;
    Info.Description = vcl::Format(remoteconst::SSessionInstanceLimit, Max);
    SendFault(CallID, Info.Code, &Info);
    return false;
  }
  if (Max <= 0) FInstances.fetch_add(1);
  if (FLimits.AllInstances && !FLimits.AllInstances->TryTake()) {
    FInstances.fetch_sub(1);
    TExcepInfo Info;
    Info.Code = E_OUTOFMEMORY;
    Info.Description = vcl::Format(remoteconst::SServerInstanceLimit, FLimits.AllInstances->Max());
    SendFault(CallID, Info.Code, &Info);
    return false;
  }
  return true;
}

void TServerSession::GiveInstancePlace() {
  FInstances.fetch_sub(1);
  if (FLimits.AllInstances) FLimits.AllInstances->Give();
}

void TServerSession::SetResumeReading(std::function<void()> Resume) {
  vcl::TMutexLock G(&FFlowLock);
  FResume = std::move(Resume);
}

bool TServerSession::RoomToRead() const {
  return FPending.load() < FLimits.MaxCallsInFlight && FAnswerBytes < FLimits.MaxAnswerBytesInFlight;
}

bool TServerSession::PauseReading() {
  vcl::TMutexLock G(&FFlowLock);
  if (FFlowClosed || RoomToRead()) return false;
  FReadPaused = true;
  return true;
}

void TServerSession::MaybeResume() {
  std::function<void()> Resume;
  {
    vcl::TMutexLock G(&FFlowLock);
    if (!FReadPaused || !RoomToRead()) return;
    FReadPaused = false;
    Resume = FResume;
  }
  if (Resume) Resume();
}

void TServerSession::Written(size_t Bytes) {
  {
    vcl::TMutexLock G(&FFlowLock);
    FAnswerBytes -= std::min(Bytes, FAnswerBytes);
    FRoom.SignalAll();
  }
  Touch();
  MaybeResume();
}

size_t TServerSession::AnswerBytesInFlight() const {
  vcl::TMutexLock G(&FFlowLock);
  return FAnswerBytes;
}

void TServerSession::Queue(wire::ServerMessage&& M) {
  size_t Bytes = M.ByteSizeLong();
  if (Bytes > FLimits.MaxAnswer) {
    // The transport would end the whole session over it: the call fails instead.
    const uint64_t CallID = M.call_id();
    M.Clear();
    M.set_call_id(CallID);
    M.mutable_fault()->set_hresult(E_OUTOFMEMORY);
    M.mutable_fault()->set_description(vcl::Format(remoteconst::SAnswerTooLarge, Bytes, FLimits.MaxAnswer));
    Bytes = M.ByteSizeLong();
  }
  {
    vcl::TMutexLock G(&FFlowLock);
    // An apartment thread waits while the client is not reading what it was
    // sent: its answers would otherwise pile up without bound. A transport
    // or pool thread never waits (its answers are small, and it serves
    // every session).
    if (!tMayNotWait)
      while (!FFlowClosed && FAnswerBytes > 0 && FAnswerBytes + Bytes > FLimits.MaxAnswerBytesInFlight)
        FRoom.Wait(&FFlowLock);
    // After the end the transport drops what it can no longer send.
    if (!FFlowClosed) FAnswerBytes += Bytes;
  }
  FSend(std::move(M));
}

bool TServerSession::Closed() const {
  vcl::TMutexLock G(&FLock);
  return FClosed;
}

void TServerSession::Close() {
  {
    vcl::TMutexLock G(&FFlowLock);
    FFlowClosed = true;
    FResume = nullptr;
    FRoom.SignalAll();
  }
  std::unordered_map<uint64_t, THandleEntry> Handles;
  {
    vcl::TMutexLock G(&FLock);
    FClosed = true;
    Handles.swap(FHandles);
    FByRef.clear();
  }
  for (auto& [H, E] : Handles) {
    if (E.Instance) GiveInstancePlace();
    ReleaseObjectRef(E.Ref);
  }
}

size_t TServerSession::HandleCount() const {
  vcl::TMutexLock G(&FLock);
  return FHandles.size();
}

void TServerSession::WaitIdle() {
  vcl::TMutexLock G(&FLock);
  FIdle.Wait(&FLock, [this] { return FPending.load() == 0; });
}

void TServerSession::Answered() {
  std::function<void()> OnIdle;
  if (FPending.fetch_sub(1) == 1) {
    {
      // Under the lock, so that a waiter between its test and its wait
      // cannot miss it.
      vcl::TMutexLock G(&FLock);
      FIdle.SignalAll();
    }
    vcl::TMutexLock G(&FFlowLock);
    if (FPending.load() == 0) OnIdle = std::exchange(FOnIdle, nullptr);
  }
  if (OnIdle) OnIdle();
  MaybeResume();
}

void TServerSession::WhenIdle(std::function<void()> Proc) {
  {
    vcl::TMutexLock G(&FFlowLock);
    if (FPending.load() > 0) {
      FOnIdle = std::move(Proc);
      return;
    }
  }
  Proc();
}

uint64_t TServerSession::AddHandle(const TObjectRef& Ref, bool Instance) {
  bool Extra = false;
  uint64_t Handle = 0;
  // Found before the session's lock is taken: calls on the handle then post
  // to the apartment without a process-wide lookup.
  TApartmentLink Apartment = TApartmentLink::Find(Ref.Apartment);
  {
    vcl::TMutexLock G(&FLock);
    if (FClosed) {
      Extra = true;
    } else if (auto It = FByRef.find(Ref); It != FByRef.end()) {
      // The session holds one reference per object and counts the client's.
      Handle = It->second;
      ++FHandles[Handle].Count;
      Extra = true;
    } else {
      Handle = FNextHandle++;
      FHandles[Handle] = THandleEntry{Ref, 1, nullptr, false, std::move(Apartment), Instance};
      FByRef[Ref] = Handle;
      Instance = false;  // the entry now holds the instance's place
    }
  }
  if (Instance) GiveInstancePlace();
  if (Extra) ReleaseObjectRef(Ref);
  return Handle;
}

void TServerSession::ReleaseHandle(uint64_t Handle, uint32_t Count) {
  TObjectRef Ref;
  if (DropHandle(Handle, Count, Ref)) ReleaseObjectRef(Ref);
}

bool TServerSession::DropHandle(uint64_t Handle, uint32_t Count, TObjectRef& Ref) {
  bool Instance = false;
  // Goes after the lock: it may hold the last reference to an ended
  // apartment's queue, whose end destroys the works left in it.
  TApartmentLink Apartment;
  {
    vcl::TMutexLock G(&FLock);
    auto It = FHandles.find(Handle);
    if (It == FHandles.end()) return false;
    if (It->second.Count > Count) {
      It->second.Count -= Count;
      return false;
    }
    Ref = It->second.Ref;
    Instance = It->second.Instance;
    Apartment = std::move(It->second.Apartment);
    FByRef.erase(Ref);
    FHandles.erase(It);
  }
  if (Instance) GiveInstancePlace();
  return true;
}

bool TServerSession::FindHandle(uint64_t Handle, TObjectRef& Ref) const {
  vcl::TMutexLock G(&FLock);
  auto It = FHandles.find(Handle);
  if (It == FHandles.end()) return false;
  Ref = It->second.Ref;
  return true;
}

bool TServerSession::FindTarget(uint64_t Handle, TObjectRef& Ref, TApartmentLink& Apartment) const {
  vcl::TMutexLock G(&FLock);
  auto It = FHandles.find(Handle);
  if (It == FHandles.end()) return false;
  Ref = It->second.Ref;
  Apartment = It->second.Apartment;
  return true;
}

const TInterfaceInfo* TServerSession::TypeInfoOf(uint64_t Handle, const TObjectRef& Ref) {
  {
    vcl::TMutexLock G(&FLock);
    auto It = FHandles.find(Handle);
    if (It != FHandles.end() && It->second.InfoKnown) return It->second.Info;
  }
  TComPtr<IDispatch> Proxy;
  const TInterfaceInfo* Info = nullptr;
  if (Succeeded(ImportObject(Ref, false, Proxy))) Info = Proxy->GetTypeInfo();
  Proxy.Reset();
  vcl::TMutexLock G(&FLock);
  auto It = FHandles.find(Handle);
  if (It != FHandles.end()) {
    It->second.Info = Info;
    It->second.InfoKnown = true;
  }
  return Info;
}

void TServerSession::SendFault(uint64_t CallID, HRESULT Code, const TExcepInfo* Info) {
  wire::ServerMessage M;
  M.set_call_id(CallID);
  wire::Fault* F = M.mutable_fault();
  F->set_hresult(Code);
  const bool HasText = Info && !Info->Description.empty();
  // Texts go out as valid UTF-8, whatever the object reported: an invalid
  // one would make the whole message unreadable for the client.
  std::string Description = HasText ? Info->Description : HResultText(Code);
  if (MakeValidUtf8(Description) && HasText) F->set_raw_description(Info->Description);
  F->set_description(std::move(Description));
  if (Info) {
    std::string Text = Info->Source;
    MakeValidUtf8(Text);
    F->set_source(std::move(Text));
    if (!Info->IID.IsNull()) F->set_iid(GUIDToString(Info->IID));
    Text = Info->HelpFile;
    MakeValidUtf8(Text);
    F->set_help_file(std::move(Text));
    F->set_help_context(Info->HelpContext);
  }
  Queue(std::move(M));
  Answered();
}

void TServerSession::SendResult(wire::ServerMessage&& M) {
  Queue(std::move(M));
  Answered();
}

void TServerSession::Handle(wire::ClientMessage&& M) {
  Touch();
  if (M.body_case() == wire::ClientMessage::kRelease) {
    Release(M.release());
    return;
  }
  FPending.fetch_add(1);
  try {
    HandleCore(std::move(M));
  } catch (const std::exception& E) {
    TExcepInfo Info = InfoOf(E);
    SendFault(M.call_id(), Info.Code, &Info);
  } catch (...) {
    SendFault(M.call_id(), E_UNEXPECTED);
  }
}

void TServerSession::HandleCore(wire::ClientMessage&& M) {
  switch (M.body_case()) {
    case wire::ClientMessage::kCreateInstance:
      CreateInstance(M.call_id(), std::move(*M.mutable_create_instance()));
      return;
    case wire::ClientMessage::kInvoke:
      Invoke(M.call_id(), M.invoke());
      return;
    case wire::ClientMessage::kGetIdsOfNames:
      GetIDsOfNames(M.call_id(), M.get_ids_of_names());
      return;
    case wire::ClientMessage::kKeepAlive: {
      wire::ServerMessage R;
      R.set_call_id(M.call_id());
      R.mutable_result();
      SendResult(std::move(R));
      return;
    }
    default:
      RaiseMalformed(remoteconst::SEmptyMessage);
  }
}

void TServerSession::Release(const wire::Release& M) {
  for (const wire::ObjectRelease& R : M.objects()) {
    TObjectRef Ref;
    if (!DropHandle(R.object(), R.count() ? R.count() : 1, Ref)) continue;
    // The session's last reference goes in line with the calls the client
    // sent before the release: they are queued on the object's apartment.
    const vcl::TThreadID Thread = ApartmentThread(Ref.Apartment);
    if (!Thread || !vcl::PostThreadProc(Thread, [Ref] { ReleaseObjectRef(Ref); })) ReleaseObjectRef(Ref);
  }
}

namespace {

// The place a creation reserved for its instance: taken over by the new
// handle, or given back when none is made (also when the creation dies
// unrun).
class TInstancePlace {
 public:
  explicit TInstancePlace(std::shared_ptr<TServerSession> Session) : FSession(std::move(Session)) {}
  ~TInstancePlace() {
    if (!FTaken) FSession->GiveInstancePlace();
  }
  TInstancePlace(const TInstancePlace&) = delete;
  TInstancePlace& operator=(const TInstancePlace&) = delete;
  void Take() { FTaken = true; }

 private:
  const std::shared_ptr<TServerSession> FSession;
  bool FTaken = false;
};

// On a pool thread: creates the instance and answers the call.
void CreateInstanceJob(TReply& Reply, TInstancePlace& Place, const wire::CreateInstance& M) {
  TServerSession& S = Reply.Session();
  GUID CLSID;
  HRESULT Code = S_OK;
  if (M.class_name_case() == wire::CreateInstance::kProgId) {
    Code = CLSIDFromProgID(M.prog_id(), CLSID);
  } else if (!TryStringToGUID(M.clsid(), CLSID)) {
    Code = CO_E_CLASSSTRING;
  }
  GUID IID = IID_IDispatch;
  if (Succeeded(Code) && !M.iid().empty() && !TryStringToGUID(M.iid(), IID)) Code = E_INVALIDARG;
  if (Failed(Code)) return Reply.Fault(Code);

  TObjectRef Ref;
  TExcepInfo Info;
  Code = CoCreateInstanceRef(CLSID, IID, Ref, &Info);
  if (Failed(Code)) return Reply.Fault(Code, &Info);
  Place.Take();  // AddHandle takes the place over, or gives it back
  uint64_t Handle = S.AddHandle(Ref, true);
  if (!Handle) return Reply.Fault(RPC_E_DISCONNECTED);
  wire::ServerMessage R;
  wire::Variant* V = R.mutable_result()->mutable_value();
  V->set_type(varDispatch);
  V->set_object(Handle);
  Reply.Result(std::move(R));
}

}  // namespace

void TServerSession::CreateInstance(uint64_t CallID, wire::CreateInstance&& Request) {
  if (!TakeInstancePlace(CallID)) return;
  auto Place = std::make_shared<TInstancePlace>(shared_from_this());
  auto Reply = std::make_shared<TReply>(shared_from_this(), CallID);
  // Moved, not copied: a request may be as large as the transport allows.
  auto M = std::make_shared<wire::CreateInstance>(std::move(Request));
  try {
    FPool.Post([Reply, Place, M] {
      try {
        CreateInstanceJob(*Reply, *Place, *M);
      } catch (const std::exception& E) {
        TExcepInfo Info = InfoOf(E);
        Reply->Fault(Info.Code, &Info);
      }
    });
  } catch (const std::system_error& E) {
    // The system refused a thread to create it on (too many threads or too
    // little memory): the call fails, once, and says so; the place went back
    // with the creation.
    TExcepInfo Info;
    Info.Code = E_OUTOFMEMORY;
    Info.Description = vcl::Format(remoteconst::SNoCreationThread, E.what());
    Reply->Fault(Info.Code, &Info);
  }
}

namespace {

// Work given as a closure, for requests off the hot path. A closure that
// dies unrun answers through what it captured (a TReply).
class TProcWork final : public TApartmentWork {
 public:
  explicit TProcWork(std::function<void()> Proc) : FProc(std::move(Proc)) {}
  void Run() noexcept override { FProc(); }

 private:
  std::function<void()> FProc;
};

void PostProc(const TApartmentLink& Apartment, std::function<void()> Proc) {
  Apartment.Post(std::make_unique<TProcWork>(std::move(Proc)));
}

// One invoke on its way to an apartment and back: the call, its arguments
// and the means to answer it, in one allocation. Once armed it answers
// exactly once: by Run, or with RPC_E_DISCONNECTED when it dies unrun (its
// apartment ended first).
class TInvokeCall final : public TApartmentWork {
 public:
  ~TInvokeCall() override {
    if (FSession && !FAnswered) FSession->SendFault(FCallID, RPC_E_DISCONNECTED);
  }

  // From here on the call answers for itself.
  void Arm(std::shared_ptr<TServerSession> Session, uint64_t CallID) {
    FSession = std::move(Session);
    FCallID = CallID;
  }

  // On the object's apartment thread.
  void Run() noexcept override {
    try {
      RunCore();
    } catch (const std::exception& E) {
      TExcepInfo Error = InfoOf(E);
      Fault(Error.Code, &Error);
    } catch (...) {
      Fault(E_UNEXPECTED);
    }
  }

  TObjectRef Ref;
  uint64_t Handle = 0;
  std::optional<std::string> Name;
  TDispID DispID = DISPID_UNKNOWN;
  uint16_t Kind = DISPATCH_METHOD;
  std::vector<Variant> Args;

 private:
  void Fault(HRESULT Code, const TExcepInfo* Info = nullptr) {
    if (std::exchange(FAnswered, true)) return;
    FSession->SendFault(FCallID, Code, Info);
  }
  void Result(wire::ServerMessage&& M) {
    if (std::exchange(FAnswered, true)) return;
    M.set_call_id(FCallID);
    FSession->SendResult(std::move(M));
  }

  void RunCore() {
    TServerSession& S = *FSession;
    if (S.Closed()) return Fault(RPC_E_DISCONNECTED);
    TCallingSessionScope Calling(&S);
    Variant Value;
    TExcepInfo Info;
    HRESULT Code = Name ? InvokeObjectByName(Ref, *Name, Kind, Args, &Value, &Info)
                        : InvokeObject(Ref, DispID, Kind, Args, &Value, &Info);
    if (Failed(Code)) {
      if (Info.Code == S_OK) Info.Code = Code;
      return Fault(Code, &Info);
    }
    TResultEncoder Encoder(S);
    wire::ServerMessage M;
    wire::Result* R = M.mutable_result();
    Encoder.Encode(Value, *R->mutable_value());
    if (const TMemberInfo* Member = OutMember(S)) {
      for (size_t I = 0; I < Member->Params.size() && I < Args.size(); ++I) {
        if (!Member->Params[I].Out) continue;
        wire::OutArgument* O = R->add_out_args();
        O->set_index(static_cast<uint32_t>(I));
        Encoder.Encode(Args[I], *O->mutable_value());
      }
    }
    Encoder.Keep();
    Result(std::move(M));
  }

  // The member when it has out parameters.
  const TMemberInfo* OutMember(TServerSession& S) {
    const TInterfaceInfo* Info = S.TypeInfoOf(Handle, Ref);
    if (!Info) return nullptr;
    TDispID Id = Name ? Info->IDOfName(*Name) : DispID;
    const TMemberInfo* M = Info->FindMember(Id, Kind);
    if (!M) return nullptr;
    for (const TParamInfo& P : M->Params)
      if (P.Out) return M;
    return nullptr;
  }

  std::shared_ptr<TServerSession> FSession;  // empty until armed
  uint64_t FCallID = 0;
  bool FAnswered = false;
};

}  // namespace

void TServerSession::Invoke(uint64_t CallID, const wire::Invoke& M) {
  auto Call = std::make_unique<TInvokeCall>();
  Call->Handle = M.object();
  TApartmentLink Apartment;
  if (!FindTarget(M.object(), Call->Ref, Apartment)) return SendFault(CallID, RPC_E_DISCONNECTED);
  if (M.invoke_kind() == 0 || M.invoke_kind() > 15) RaiseMalformed("invoke kind");
  Call->Kind = static_cast<uint16_t>(M.invoke_kind());
  switch (M.member_case()) {
    case wire::Invoke::kName: Call->Name = M.name(); break;
    case wire::Invoke::kDispatchId: Call->DispID = M.dispatch_id(); break;
    default: RaiseMalformed("member");
  }
  if (M.args_size()) Call->Args.reserve(M.args_size());
  for (const wire::Variant& A : M.args()) {
    Call->Args.push_back(VariantFromWire(A, [this](uint64_t Handle, TVarType Type) {
      TObjectRef Ref;
      TComPtr<IDispatch> Proxy;
      if (!FindHandle(Handle, Ref))
        RaiseMalformed(vcl::Format(remoteconst::SUnknownHandle, Handle));
      OleCheck(ImportObject(Ref, false, Proxy));
      return Type == varDispatch ? Variant(Proxy) : Variant::FromUnknown(Proxy.Get());
    }));
  }
  // From here on the call answers for itself, whatever happens to it.
  Call->Arm(shared_from_this(), CallID);
  // Queued in arrival order behind the apartment's earlier work; when the
  // apartment is gone the call dies unrun and answers RPC_E_DISCONNECTED.
  Apartment.Post(std::move(Call));
}

void TServerSession::GetIDsOfNames(uint64_t CallID, const wire::GetIDsOfNames& M) {
  TObjectRef Ref;
  TApartmentLink Apartment;
  if (!FindTarget(M.object(), Ref, Apartment)) return SendFault(CallID, RPC_E_DISCONNECTED);
  if (M.names_size() == 0) RaiseMalformed("names");
  std::vector<std::string> Names(M.names().begin(), M.names().end());
  auto Reply = std::make_shared<TReply>(shared_from_this(), CallID);
  // In order with the invokes on the same apartment.
  PostProc(Apartment, [Reply, Ref, Names] {
    TComPtr<IDispatch> Proxy;
    HRESULT Code = ImportObject(Ref, false, Proxy);
    std::vector<TDispID> Ids(Names.size(), DISPID_UNKNOWN);
    if (Succeeded(Code)) Code = Proxy->GetIDsOfNames(Names, Ids.data());
    if (Failed(Code)) return Reply->Fault(Code);
    wire::ServerMessage R;
    for (TDispID Id : Ids) R.mutable_result()->add_dispatch_ids(Id);
    Reply->Result(std::move(R));
  });
}

}  // namespace remoting::internal

namespace remoting {

bool TrustCallingSession() {
  if (!internal::tCallingSession) return false;
  internal::tCallingSession->MarkTrusted();
  return true;
}

}  // namespace remoting
