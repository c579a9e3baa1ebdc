// gRPC first: see internal/grpc.h.
#include "platform/remoting/internal/grpc.h"

#include "platform/remoting/client.h"

#include <thread>
#include <unordered_map>

#include "platform/com/safecall.h"
#include "platform/remoting/internal/buffers.h"
#include "platform/remoting/internal/convert.h"
#include "platform/remoting/internal/tls.h"
#include "platform/remoting/remoteconst.h"
#include "platform/vcl/syncobjs.h"

namespace remoting {

using namespace com;

namespace {

wire::ServerMessage DisconnectedAnswer() {
  wire::ServerMessage M;
  M.mutable_fault()->set_hresult(RPC_E_DISCONNECTED);
  M.mutable_fault()->set_description(HResultText(RPC_E_DISCONNECTED));
  return M;
}

TExcepInfo FaultInfo(const wire::Fault& F) {
  TExcepInfo Info;
  Info.Code = F.hresult();
  Info.Description = F.description();
  Info.Source = F.source();
  Info.HelpFile = F.help_file();
  Info.HelpContext = F.help_context();
  if (!F.iid().empty()) TryStringToGUID(F.iid(), Info.IID);
  return Info;
}

}  // namespace

// Answers are read by the callers themselves: whichever waiting caller finds
// no other reading takes the reader's part, reads until its own answer has
// come, and hands the answers of others to them. A call made alone thus
// costs no hand-over between threads. The keep-alive thread is such a caller
// too, which is how a connection lost while idle is noticed.
struct TConnection::TImpl {
  TConnectOptions Options;
  std::string Endpoint;
  std::shared_ptr<grpc::Channel> Channel;
  std::unique_ptr<wire::Corvane::Stub> Stub;
  grpc::ClientContext Context;
  std::unique_ptr<grpc::ClientReaderWriter<wire::ClientMessage, wire::ServerMessage>> Stream;

  // Writes go out one at a time; WriteLock also orders them before Finish.
  // It is the stream's turn to write, held across the write itself, and taken
  // with no other lock held.
  vcl::TMutex WriteLock;
  bool WritesEnded GUARDED_BY(WriteLock) = false;
  std::chrono::steady_clock::time_point LastWrite GUARDED_BY(WriteLock) = std::chrono::steady_clock::now();

  // Never held across a read or a write of the stream.
  vcl::TMutex Lock;
  // Changed: an answer came, the reader's part is free, or the connection
  // ended. KeepAliveWake: the connection ended; the keep-alive thread waits on
  // it alone, so that answers do not wake it.
  vcl::TCondVar Changed;
  vcl::TCondVar KeepAliveWake;
  struct TPendingCall {
    bool Done = false;
    wire::ServerMessage Answer;
  };
  // The calls waiting for their answers; each call removes its own entry.
  std::unordered_map<uint64_t, TPendingCall> Pending GUARDED_BY(Lock);
  bool Reading GUARDED_BY(Lock) = false;
  bool Lost GUARDED_BY(Lock) = false;
  bool Closing GUARDED_BY(Lock) = false;
  std::atomic<uint64_t> NextCall{1};

  std::thread KeepAlive;

  bool Write(const wire::ClientMessage& M) EXCLUDES(WriteLock, Lock) {
    vcl::TMutexLock G(&WriteLock);
    if (WritesEnded) return false;
    LastWrite = std::chrono::steady_clock::now();
    return Stream->Write(M);
  }

  // Reads the next answer from the stream; at its end finishes the stream.
  bool ReadAnswer(wire::ServerMessage& M) noexcept EXCLUDES(WriteLock, Lock) {
    const bool Ok = Stream->Read(&M);
    if (!Ok) {
      vcl::TMutexLock G(&WriteLock);
      if (!WritesEnded) {
        WritesEnded = true;
        Stream->Finish();
      }
    }
    return Ok;
  }

  // Reads one answer and delivers it; Lock is released for the read. The
  // caller saw Reading false.
  void ReadOne() REQUIRES(Lock) {
    Reading = true;
    wire::ServerMessage M;
    Lock.Unlock();
    const bool Ok = ReadAnswer(M);
    Lock.Lock();
    Reading = false;
    if (!Ok) {
      Lost = true;
      KeepAliveWake.SignalAll();
    } else if (auto It = Pending.find(M.call_id()); It != Pending.end()) {
      It->second.Answer = std::move(M);
      It->second.Done = true;
    }
    Changed.SignalAll();
  }

  wire::ServerMessage Call(wire::ClientMessage& M) EXCLUDES(Lock, WriteLock) {
    const uint64_t Id = NextCall++;
    M.set_call_id(Id);
    {
      vcl::TMutexLock G(&Lock);
      if (Lost || Closing) return DisconnectedAnswer();
      Pending.try_emplace(Id);
    }
    Write(M);  // a failed write shows as the end of the stream
    vcl::TMutexLock G(&Lock);
    for (;;) {
      auto It = Pending.find(Id);  // there until this call removes it
      if (It->second.Done) {
        wire::ServerMessage Answer = std::move(It->second.Answer);
        Pending.erase(It);
        return Answer;
      }
      if (Lost) {
        Pending.erase(It);
        return DisconnectedAnswer();
      }
      if (!Reading) {
        ReadOne();
      } else {
        Changed.Wait(&Lock);
      }
    }
  }

  void KeepAliveLoop() EXCLUDES(Lock, WriteLock) {
    const auto Interval = Options.KeepAliveInterval;
    for (;;) {
      {
        vcl::TMutexLock G(&Lock);
        if (Lost || Closing) return;
        KeepAliveWake.WaitWithTimeout(&Lock, Interval / 2);
        if (Lost || Closing) return;
      }
      bool Due;
      {
        vcl::TMutexLock G(&WriteLock);
        Due = std::chrono::steady_clock::now() - LastWrite >= Interval;
      }
      if (Due) {
        wire::ClientMessage M;
        M.mutable_keep_alive();
        Call(M);
      }
    }
  }

  void Release(uint64_t Handle) {
    wire::ClientMessage M;
    wire::ObjectRelease* R = M.mutable_release()->add_objects();
    R->set_object(Handle);
    R->set_count(1);
    Write(M);
  }

  void Close() EXCLUDES(Lock, WriteLock) {
    {
      vcl::TMutexLock G(&Lock);
      if (Closing) return;
      Closing = true;
      Changed.SignalAll();
      KeepAliveWake.SignalAll();
      if (!Stream) return;  // the session never opened
      // Cancelling ends the session at once; the server releases what it held.
      Context.TryCancel();
      while (!Lost) {
        if (!Reading) {
          ReadOne();
        } else {
          Changed.Wait(&Lock);
        }
      }
    }
    if (KeepAlive.joinable()) KeepAlive.join();
  }
};

namespace {

class TRemoteObject : public TInterfacedObject<IRemoteObject> {
 public:
  TRemoteObject(std::shared_ptr<TConnection> Connection, TConnection::TImpl& Impl, uint64_t Handle)
      : FConnection(std::move(Connection)), FImpl(Impl), FHandle(Handle) {}
  ~TRemoteObject() override { FImpl.Release(FHandle); }

  uint64_t Handle() const { return FHandle; }
  TConnection::TImpl* Owner() const { return &FImpl; }

  const TInterfaceInfo* GetTypeInfo() override { return nullptr; }

  HRESULT GetIDsOfNames(std::span<const std::string> Names, TDispID* DispIDs) override {
    wire::ClientMessage M;
    wire::GetIDsOfNames* G = M.mutable_get_ids_of_names();
    G->set_object(FHandle);
    for (const std::string& N : Names) G->add_names(N);
    wire::ServerMessage A = FImpl.Call(M);
    for (size_t I = 0; I < Names.size(); ++I) DispIDs[I] = DISPID_UNKNOWN;
    if (A.has_fault()) return A.fault().hresult();
    for (size_t I = 0; I < Names.size() && static_cast<int>(I) < A.result().dispatch_ids_size(); ++I)
      DispIDs[I] = A.result().dispatch_ids(static_cast<int>(I));
    return S_OK;
  }

  HRESULT Invoke(TDispID DispID, uint16_t Flags, std::span<Variant> Args, Variant* Result,
                 TExcepInfo* ExcepInfo) override {
    wire::ClientMessage M;
    M.mutable_invoke()->set_dispatch_id(DispID);
    return Call(M, Flags, Args, Result, ExcepInfo);
  }

  HRESULT InvokeByName(std::string_view Name, uint16_t Flags, std::span<Variant> Args, Variant* Result,
                       TExcepInfo* ExcepInfo) override {
    wire::ClientMessage M;
    M.mutable_invoke()->set_name(std::string(Name));
    return Call(M, Flags, Args, Result, ExcepInfo);
  }

 private:
  HRESULT Call(wire::ClientMessage& M, uint16_t Flags, std::span<Variant> Args, Variant* Result,
               TExcepInfo* ExcepInfo);

  std::shared_ptr<TConnection> FConnection;  // keeps FImpl alive
  TConnection::TImpl& FImpl;
  const uint64_t FHandle;
};

uint64_t HandleForArgument(TConnection::TImpl& Impl, const Variant& V) {
  TComPtr<IUnknown> U = V.AsUnknown();
  auto* R = dynamic_cast<TRemoteObject*>(U.Get());
  return R && R->Owner() == &Impl ? R->Handle() : 0;
}

HRESULT Failure(HRESULT Code, std::string Description, TExcepInfo* ExcepInfo) {
  if (ExcepInfo) {
    *ExcepInfo = TExcepInfo();
    ExcepInfo->Code = Code;
    ExcepInfo->Description = std::move(Description);
  }
  return Code;
}

// Variants of an answer: handles become proxies of the connection.
Variant DecodeAnswer(const std::shared_ptr<TConnection>& Connection, TConnection::TImpl& Impl,
                     const wire::Variant& W) {
  return internal::VariantFromWire(W, [&](uint64_t Handle, TVarType Type) {
    TComPtr<IRemoteObject> P(new TRemoteObject(Connection, Impl, Handle));
    return Type == varDispatch ? Variant(TComPtr<IDispatch>(P)) : Variant::FromUnknown(P.Get());
  });
}

HRESULT TRemoteObject::Call(wire::ClientMessage& M, uint16_t Flags, std::span<Variant> Args, Variant* Result,
                            TExcepInfo* ExcepInfo) {
  wire::Invoke* I = M.mutable_invoke();
  I->set_object(FHandle);
  I->set_invoke_kind(Flags);
  try {
    for (const Variant& A : Args)
      internal::VariantToWire(A, *I->add_args(), [this](const Variant& V) { return HandleForArgument(FImpl, V); });
  } catch (const vcl::EOleSysError& E) {
    return Failure(E.ErrorCode(), E.Message(), ExcepInfo);
  }
  wire::ServerMessage A = FImpl.Call(M);
  if (A.has_fault()) {
    if (ExcepInfo) *ExcepInfo = FaultInfo(A.fault());
    return A.fault().hresult();
  }
  try {
    const wire::Result& R = A.result();
    if (Result) *Result = DecodeAnswer(FConnection, FImpl, R.value());
    for (const wire::OutArgument& O : R.out_args())
      if (O.index() < Args.size()) Args[O.index()] = DecodeAnswer(FConnection, FImpl, O.value());
  } catch (const vcl::EOleSysError& E) {
    return Failure(E.ErrorCode(), E.Message(), ExcepInfo);
  }
  return S_OK;
}

}  // namespace

TConnection::TConnection() : FImpl(std::make_unique<TImpl>()) {}

TConnection::~TConnection() { FImpl->Close(); }

std::shared_ptr<TConnection> TConnection::Connect(const TConnectOptions& Options) {
  // The heap's settings belong to the program that uses the client: the
  // client leaves them alone.
  std::shared_ptr<TConnection> C(new TConnection());
  TImpl& I = *C->FImpl;
  I.Options = Options;
  const bool V6 = Options.Host.find(':') != std::string::npos && Options.Host.front() != '[';
  if (Options.Host.starts_with("unix:"))
    I.Endpoint = Options.Host;  // a local socket: no port
  else
    I.Endpoint = (V6 ? "[" + Options.Host + "]" : Options.Host) + ":" + std::to_string(Options.Port);

  std::shared_ptr<grpc::ChannelCredentials> Credentials;
  grpc::ChannelArguments Args;
  Args.SetMaxReceiveMessageSize(Options.MaxMessageSize);
  Args.SetMaxSendMessageSize(Options.MaxMessageSize);
  // Each connection is a TCP connection of its own, as a session is.
  Args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (Options.Tls.Enabled) {
    grpc::SslCredentialsOptions Ssl;
    if (!Options.Tls.RootCAFile.empty()) Ssl.pem_root_certs = internal::ReadPemFile(Options.Tls.RootCAFile);
    if (!Options.Tls.CertificateFile.empty()) Ssl.pem_cert_chain = internal::ReadPemFile(Options.Tls.CertificateFile);
    if (!Options.Tls.KeyFile.empty()) Ssl.pem_private_key = internal::ReadPemFile(Options.Tls.KeyFile);
    if (!Options.Tls.ServerNameOverride.empty()) Args.SetSslTargetNameOverride(Options.Tls.ServerNameOverride);
    Credentials = grpc::SslCredentials(Ssl);
  } else {
    Credentials = grpc::InsecureChannelCredentials();
  }
  I.Channel = grpc::CreateCustomChannel(I.Endpoint, Credentials, Args);
  if (!I.Channel->WaitForConnected(std::chrono::system_clock::now() + Options.ConnectTimeout))
    throw ERemotingError(vcl::Format(remoteconst::SConnectFailed, I.Endpoint, remoteconst::SNotAccepted));
  I.Stub = wire::Corvane::NewStub(I.Channel);
  I.Stream = I.Stub->Session(&I.Context);
  if (!I.Stream) throw ERemotingError(vcl::Format(remoteconst::SConnectFailed, I.Endpoint, remoteconst::SSessionRefused));
  if (Options.KeepAliveInterval.count() > 0) I.KeepAlive = std::thread([&I] { I.KeepAliveLoop(); });
  return C;
}

void TConnection::Close() { FImpl->Close(); }

bool TConnection::Connected() const {
  vcl::TMutexLock G(&FImpl->Lock);
  return !FImpl->Lost && !FImpl->Closing;
}

std::string TConnection::Endpoint() const { return FImpl->Endpoint; }

TComPtr<IDispatch> TConnection::CreateInstance(const GUID& CLSID) {
  wire::ClientMessage M;
  M.mutable_create_instance()->set_clsid(GUIDToString(CLSID));
  wire::ServerMessage A = FImpl->Call(M);
  if (A.has_fault()) RaiseOleException(A.fault().hresult(), FaultInfo(A.fault()));
  return DecodeAnswer(shared_from_this(), *FImpl, A.result().value()).AsDispatch();
}

TComPtr<IDispatch> TConnection::CreateInstance(std::string_view ProgID) {
  wire::ClientMessage M;
  M.mutable_create_instance()->set_prog_id(std::string(ProgID));
  wire::ServerMessage A = FImpl->Call(M);
  if (A.has_fault()) RaiseOleException(A.fault().hresult(), FaultInfo(A.fault()));
  return DecodeAnswer(shared_from_this(), *FImpl, A.result().value()).AsDispatch();
}

Variant InvokeByName(IDispatch* Object, std::string_view Name, uint16_t Flags, std::vector<Variant>& Args) {
  if (!Object) OleError(E_POINTER);
  Variant Result;
  TExcepInfo Info;
  HRESULT Code;
  TComPtr<IRemoteObject> Remote = TComPtr<IDispatch>(Object).As<IRemoteObject>();
  if (Remote) {
    Code = Remote->InvokeByName(Name, Flags, Args, &Result, &Info);
  } else {
    std::string Names[] = {std::string(Name)};
    TDispID Id = DISPID_UNKNOWN;
    Code = Object->GetIDsOfNames(Names, &Id);
    if (Succeeded(Code)) Code = Object->Invoke(Id, Flags, Args, &Result, &Info);
  }
  if (Failed(Code)) {
    if (Info.Code == S_OK) Info.Code = Code;
    RaiseOleException(Code, Info);
  }
  return Result;
}

}  // namespace remoting
