// gRPC first: see internal/grpc.h.
#include "platform/remoting/internal/grpc.h"

#include "platform/remoting/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <algorithm>
#include <atomic>

#include "platform/remoting/internal/buffers.h"
#include "platform/remoting/internal/session.h"
#include "platform/remoting/internal/tls.h"
#include "platform/remoting/remoteconst.h"

// gRPC orders each operation started on a stream (StartRead, StartWrite,
// Finish) before that operation's callback, inside its core, which is not
// instrumented in a ThreadSanitizer build: these two tell the sanitizer of that
// order, on the reactor's address. They do nothing in other builds.
#if defined(__SANITIZE_THREAD__)
#define CORVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_TSAN 1
#endif
#endif
#if defined(CORVANE_TSAN)
extern "C" void __tsan_acquire(void* Address);
extern "C" void __tsan_release(void* Address);
#endif

namespace {
inline void HandedToTransport([[maybe_unused]] const void* Reactor) {
#if defined(CORVANE_TSAN)
  __tsan_release(const_cast<void*>(Reactor));
#endif
}
inline void BackFromTransport([[maybe_unused]] const void* Reactor) {
#if defined(CORVANE_TSAN)
  __tsan_acquire(const_cast<void*>(Reactor));
#endif
}
}  // namespace

namespace remoting {

using internal::TServerSession;

bool IsLoopbackAddress(std::string_view Address) {
  std::string A(Address);
  if (A.size() > 2 && A.front() == '[' && A.back() == ']') A = A.substr(1, A.size() - 2);
  if (vcl::SameTextAscii(A, "localhost")) return true;
  in_addr V4;
  if (inet_pton(AF_INET, A.c_str(), &V4) == 1) return (ntohl(V4.s_addr) >> 24) == 127;
  in6_addr V6;
  if (inet_pton(AF_INET6, A.c_str(), &V6) == 1) return IN6_IS_ADDR_LOOPBACK(&V6);
  return false;
}

namespace {

std::string HostPort(const std::string& Address, int Port) {
  const bool V6 = Address.find(':') != std::string::npos && Address.front() != '[';
  return (V6 ? "[" + Address + "]" : Address) + ":" + std::to_string(Port);
}

// Makes the directory of a local socket ready: created with mode 0700, or
// already this user's and closed to others (else nobody could be sure who
// answers on the socket). A socket file left by an earlier run goes.
void PrepareLocalSocket(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos || Slash == 0 || Path.size() >= sizeof(sockaddr_un::sun_path))
    throw ERemotingError(vcl::Format(remoteconst::SLocalSocketPath, Path));
  const std::string Dir = Path.substr(0, Slash);
  ::mkdir(Dir.c_str(), 0700);
  struct stat St{};
  if (::lstat(Dir.c_str(), &St) != 0 || !S_ISDIR(St.st_mode) || St.st_uid != ::geteuid() || (St.st_mode & 077) != 0)
    throw ERemotingError(vcl::Format(remoteconst::SLocalSocketDirectory, Dir));
  if (::lstat(Path.c_str(), &St) == 0 && S_ISSOCK(St.st_mode)) ::unlink(Path.c_str());
}

// True when Port of a numeric Address (or localhost) is bound by someone
// else: why a start failed.
bool PortInUse(const std::string& Address, int Port) {
  if (Port == 0) return false;
  std::string A = Address;
  if (A.size() > 2 && A.front() == '[' && A.back() == ']') A = A.substr(1, A.size() - 2);
  if (vcl::SameTextAscii(A, "localhost")) A = "127.0.0.1";
  sockaddr_storage S{};
  socklen_t Len = 0;
  auto* V4 = reinterpret_cast<sockaddr_in*>(&S);
  auto* V6 = reinterpret_cast<sockaddr_in6*>(&S);
  if (inet_pton(AF_INET, A.c_str(), &V4->sin_addr) == 1) {
    V4->sin_family = AF_INET;
    V4->sin_port = htons(static_cast<uint16_t>(Port));
    Len = sizeof *V4;
  } else if (inet_pton(AF_INET6, A.c_str(), &V6->sin6_addr) == 1) {
    V6->sin6_family = AF_INET6;
    V6->sin6_port = htons(static_cast<uint16_t>(Port));
    Len = sizeof *V6;
  } else {
    return false;
  }
  const int Fd = ::socket(S.ss_family, SOCK_STREAM, 0);
  if (Fd < 0) return false;
  const int One = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  const bool InUse = ::bind(Fd, reinterpret_cast<sockaddr*>(&S), Len) != 0 && errno == EADDRINUSE;
  ::close(Fd);
  return InUse;
}

// The operations on one stream that other threads start. Answers come from
// any thread; gRPC allows one write in flight, so the rest wait here. A read
// paused for flow control is resumed from the thread that made room.
// Outlives the reactor: answers that arrive after the stream is gone are
// dropped. The stream is finished only when no other thread is starting an
// operation on it, so that the reactor stays alive for that operation.
class TWriter {
 public:
  using TReactor = grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;
  TWriter(TReactor* Reactor, grpc::ByteBuffer* Request) : FReactor(Reactor), FRequest(Request) {}

  // Where written bytes are reported (flow control and activity).
  void SetSession(std::weak_ptr<TServerSession> Session) { FSession = std::move(Session); }

  void Send(wire::ServerMessage&& M) {
    // Serialized here, on the answering thread, not on the transport's.
    grpc::ByteBuffer Bytes;
    bool Own = false;
    if (!grpc::SerializationTraits<wire::ServerMessage>::Serialize(M, &Bytes, &Own).ok()) return;
    M.Clear();
    grpc::ByteBuffer* Next = nullptr;
    TReactor* Reactor = nullptr;
    {
      vcl::TMutexLock G(&FLock);
      if (!FReactor || FFinishing) return;
      FQueue.push_back(std::move(Bytes));
      if (FWriting) return;
      FWriting = true;
      Next = &FQueue.front();
      Reactor = FReactor;
    }
    HandedToTransport(Reactor);
    Reactor->StartWrite(Next);
  }

  // The stream's OnWriteDone.
  void WriteDone(bool Ok) {
    grpc::ByteBuffer* Next = nullptr;
    bool Finish = false;
    size_t Written = 0;
    TReactor* Reactor = nullptr;
    grpc::Status Status;
    {
      vcl::TMutexLock G(&FLock);
      Reactor = FReactor;
      Status = FStatus;
      Written = FQueue.front().Length();
      internal::NoteTransfer(Written);
      FQueue.pop_front();
      if (!Ok) {
        for (const grpc::ByteBuffer& B : FQueue) Written += B.Length();
        FQueue.clear();
        FFinishing = true;
      }
      if (!FQueue.empty()) {
        Next = &FQueue.front();
      } else {
        FWriting = false;
        Finish = TakeFinish();
      }
    }
    if (Next || Finish) HandedToTransport(Reactor);
    if (Next) Reactor->StartWrite(Next);
    if (Finish) Reactor->Finish(Status);
    if (auto S = FSession.lock()) S->Written(Written);
  }

  // Starts the next read of a stream whose reading was paused.
  void ResumeRead() {
    TReactor* Reactor = nullptr;
    {
      vcl::TMutexLock G(&FLock);
      if (!FReactor || FFinishing) return;
      ++FStarting;
      Reactor = FReactor;
    }
    HandedToTransport(Reactor);
    Reactor->StartRead(FRequest);
    bool Finish = false;
    grpc::Status Status;
    {
      vcl::TMutexLock G(&FLock);
      --FStarting;
      Finish = TakeFinish();
      Status = FStatus;
    }
    if (Finish) {
      HandedToTransport(Reactor);
      Reactor->Finish(Status);
    }
  }

  // Finishes the stream once the writes under way are done.
  void Finish(grpc::Status Status) {
    TReactor* Reactor = nullptr;
    {
      vcl::TMutexLock G(&FLock);
      if (FFinishing || !FReactor) return;
      FFinishing = true;
      FStatus = Status;
      FQueue.erase(FQueue.begin() + (FWriting ? 1 : 0), FQueue.end());
      if (!TakeFinish()) return;
      Reactor = FReactor;
    }
    HandedToTransport(Reactor);
    Reactor->Finish(Status);
  }

  void Detach() {
    vcl::TMutexLock G(&FLock);
    FReactor = nullptr;
  }

 private:
  // True once, when the stream is to be finished and nothing is under way.
  bool TakeFinish() REQUIRES(FLock) {
    if (!FFinishing || FFinished || FWriting || FStarting > 0) return false;
    FFinished = true;
    return true;
  }

  vcl::TMutex FLock;
  TReactor* FReactor GUARDED_BY(FLock);  // null after OnDone
  grpc::ByteBuffer* const FRequest;
  std::weak_ptr<TServerSession> FSession;
  std::deque<grpc::ByteBuffer> FQueue GUARDED_BY(FLock);  // the front is being written
  bool FWriting GUARDED_BY(FLock) = false;
  bool FFinishing GUARDED_BY(FLock) = false;
  bool FFinished GUARDED_BY(FLock) = false;
  int FStarting GUARDED_BY(FLock) = 0;  // threads starting a read
  grpc::Status FStatus GUARDED_BY(FLock);
};

// The call id of a serialized client message without parsing the rest:
// its first field when that is the call id (as every client writes it), else 0.
uint64_t CallIDOf(grpc::ByteBuffer& Bytes) {
  grpc::Slice First;
  if (!Bytes.TrySingleSlice(&First).ok()) {
    std::vector<grpc::Slice> Slices;
    if (!Bytes.Dump(&Slices).ok() || Slices.empty()) return 0;
    First = Slices.front();
  }
  const uint8_t* P = First.begin();
  const uint8_t* End = First.end();
  if (P == End || *P++ != 0x08) return 0;  // field 1, varint
  uint64_t Value = 0;
  for (int Shift = 0; P != End && Shift < 64; Shift += 7) {
    const uint8_t B = *P++;
    Value |= static_cast<uint64_t>(B & 0x7F) << Shift;
    if (!(B & 0x80)) return Value;
  }
  return 0;
}

}  // namespace

// What the server needs to end a session from outside. Lock keeps the
// context alive while the stream is cancelled: OnDone, after which the
// context is gone, waits for it. It is never taken again while held: the
// reactions that a cancellation starts (OnCancel, OnDone) are not inlineable
// and run on gRPC's executor, not within TryCancel.
struct TSessionHandle {
  vcl::TMutex Lock;
  grpc::CallbackServerContext* Context GUARDED_BY(Lock) = nullptr;  // null once the stream is done
  std::shared_ptr<TServerSession> Session;
  void Cancel() EXCLUDES(Lock) {
    vcl::TMutexLock G(&Lock);
    if (Context) Context->TryCancel();
  }
};

struct TRemotingServer::TImpl {
  explicit TImpl(TServerOptions AOptions)
      : Options(std::move(AOptions)),
        Pool(Options.CreationThreads),
        AllInstances(std::make_shared<internal::TInstanceCounter>(Options.MaxInstances)) {}

  internal::TSessionLimits SessionLimits() const {
    internal::TSessionLimits L;
    L.MaxUntrustedMessage = static_cast<size_t>(std::max(0, Options.MaxUntrustedMessageSize));
    L.MaxAnswer = static_cast<size_t>(std::max(0, Options.MaxMessageSize));
    L.MaxCallsInFlight = std::max(1, Options.MaxCallsInFlight);
    L.MaxAnswerBytesInFlight = static_cast<size_t>(std::max<int64_t>(1, Options.MaxAnswerBytesInFlight));
    L.MaxInstances = Options.MaxSessionInstances;
    L.AllInstances = AllInstances;
    return L;
  }

  // The Session method of protocol/corvane.proto, served on raw messages:
  // the session sees a request's size before parsing it, and knows a
  // message that does not parse from the end of the client's stream.
  class TService : public grpc::Service {
   public:
    explicit TService(TImpl& Owner) : FOwner(Owner) {
      AddMethod(new grpc::internal::RpcServiceMethod(kSessionMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
                                                     nullptr));
      MarkMethodCallback(0, new grpc::internal::CallbackBidiHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                [this](grpc::CallbackServerContext* Context) { return Session(Context); }));
    }
    grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Session(grpc::CallbackServerContext* Context);

   private:
    static constexpr const char* kSessionMethod = "/corvane.wire.Corvane/Session";
    TImpl& FOwner;
  };

  class TSessionReactor : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    TSessionReactor(TImpl& Owner, grpc::CallbackServerContext* Context)
        : FOwner(Owner),
          FWriter(std::make_shared<TWriter>(this, &FRequest)),
          FHandle(std::make_shared<TSessionHandle>()) {
      std::shared_ptr<TWriter> Writer = FWriter;
      FSession = std::make_shared<TServerSession>([Writer](wire::ServerMessage&& M) { Writer->Send(std::move(M)); },
                                                  Owner.Pool, Owner.SessionLimits());
      FWriter->SetSession(FSession);
      FSession->SetResumeReading([Writer] { Writer->ResumeRead(); });
      FHandle->Session = FSession;
      {
        vcl::TMutexLock G(&FHandle->Lock);
        FHandle->Context = Context;
      }
      {
        vcl::TMutexLock G(&FOwner.Lock);
        FOwner.Sessions.insert(FHandle);
      }
      HandedToTransport(this);
      StartRead(&FRequest);
    }

    void OnReadDone(bool Ok) override {
      BackFromTransport(this);
      internal::TTransportThreadScope Transport;
      if (!Ok) {
        // The client closed its side (or the connection broke: then the
        // stream is cancelled as well). Every call received is answered
        // before the stream ends; the references go with the stream.
        std::shared_ptr<TWriter> Writer = FWriter;
        FSession->WhenIdle([Writer] { Writer->Finish(grpc::Status::OK); });
        return;
      }
      const size_t Size = FRequest.Length();
      internal::NoteTransfer(Size);
      if (!FSession->Trusted() && Size > FSession->Limits().MaxUntrustedMessage) {
        // Refused unparsed: only its call id is read.
        FSession->RefuseOversized(CallIDOf(FRequest), Size);
      } else {
        wire::ClientMessage M;
        if (!grpc::SerializationTraits<wire::ClientMessage>::Deserialize(&FRequest, &M).ok()) {
          FRequest.Clear();
          FSession->Close();
          FWriter->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, remoteconst::SNotAMessage));
          return;
        }
        FSession->Handle(std::move(M));
      }
      FRequest.Clear();
      // At the limit of calls or answer bytes in flight the session stops
      // reading; the client's further messages wait in the transport's flow
      // control until answers go out.
      if (FSession->PauseReading()) return;
      HandedToTransport(this);
      StartRead(&FRequest);
    }
    void OnWriteDone(bool Ok) override {
      BackFromTransport(this);
      FWriter->WriteDone(Ok);
    }
    void OnCancel() override {
      BackFromTransport(this);
      internal::TTransportThreadScope Transport;
      FSession->Close();
      FWriter->Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      BackFromTransport(this);
      {
        vcl::TMutexLock G(&FOwner.Lock);
        FOwner.Sessions.erase(FHandle);
        FOwner.WatchWake.SignalAll();  // the shutdown waits for the last session
      }
      {
        vcl::TMutexLock G(&FHandle->Lock);
        FHandle->Context = nullptr;
      }
      FSession->Close();
      FWriter->Detach();
      delete this;
    }

   private:
    TImpl& FOwner;
    std::shared_ptr<TWriter> FWriter;
    std::shared_ptr<TSessionHandle> FHandle;
    std::shared_ptr<TServerSession> FSession;
    grpc::ByteBuffer FRequest;
  };

  // Ends sessions that have shown no sign of life for the keep-alive
  // time-out, and gives free memory back after quiet periods.
  void Watch() EXCLUDES(Lock) {
    const auto Timeout = Options.KeepAliveTimeout;
    const auto Period = std::clamp<std::chrono::milliseconds>(Timeout / 4, std::chrono::milliseconds(50),
                                                             std::chrono::milliseconds(1000));
    for (;;) {
      {
        vcl::TMutexLock G(&Lock);
        if (Stopping) return;
        WatchWake.WaitWithTimeout(&Lock, Period);
        if (Stopping) return;
      }
      internal::ReleaseFreeMemory();
      if (Timeout.count() <= 0) continue;
      std::vector<std::shared_ptr<TSessionHandle>> Stale;
      {
        vcl::TMutexLock G(&Lock);
        if (Stopping) return;
        const auto Limit = std::chrono::steady_clock::now() - Timeout;
        for (const auto& S : Sessions)
          // A session whose calls are under way is busy, not gone (its reading
          // may be paused until they are answered; a vanished peer is found by
          // the transport's pings). One with answers that nobody has read for
          // the whole time is ended.
          if (S->Session->LastActivity() < Limit &&
              (S->Session->Pending() == 0 || S->Session->AnswerBytesInFlight() > 0))
            Stale.push_back(S);
      }
      for (const auto& S : Stale) S->Cancel();
    }
  }

  const TServerOptions Options;
  internal::TWorkerPool Pool;
  const std::shared_ptr<internal::TInstanceCounter> AllInstances;
  std::unique_ptr<TService> Service;
  std::unique_ptr<grpc::Server> Server;
  int Port = 0;

  // Taken before a session's own locks (the watcher reads its answers in flight).
  mutable vcl::TMutex Lock;
  std::set<std::shared_ptr<TSessionHandle>> Sessions GUARDED_BY(Lock);
  bool Stopping GUARDED_BY(Lock) = false;
  std::atomic<bool> Accepting{true};  // false after StopAccepting
  vcl::TCondVar WatchWake;  // stopping, or a session has ended
  std::thread Watcher;
};

namespace {

// A session that arrives after StopAccepting: answered UNAVAILABLE at once.
class TRefusedSession : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  TRefusedSession() { Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, remoteconst::SNotAcceptingSessions)); }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* TRemotingServer::TImpl::TService::Session(
    grpc::CallbackServerContext* Context) {
  if (!FOwner.Accepting.load(std::memory_order_acquire)) return new TRefusedSession();
  return new TSessionReactor(FOwner, Context);
}

void TRemotingServer::StopAccepting() { FImpl->Accepting.store(false, std::memory_order_release); }

TRemotingServer::TRemotingServer(TServerOptions Options) : FImpl(std::make_unique<TImpl>(std::move(Options))) {}

TRemotingServer::~TRemotingServer() { Shutdown(); }

void TRemotingServer::Start() {
  internal::KeepLargeBuffers();
  const TServerOptions& O = FImpl->Options;
  std::shared_ptr<grpc::ServerCredentials> Credentials;
  if (O.Tls.Enabled()) {
    grpc::SslServerCredentialsOptions Ssl(O.Tls.ClientCAFile.empty()
                                              ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                              : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    Ssl.pem_key_cert_pairs.push_back(
        {internal::ReadPemKey(O.Tls.KeyFile), internal::ReadPemCertificates(O.Tls.CertificateFile)});
    if (!O.Tls.ClientCAFile.empty()) Ssl.pem_root_certs = internal::ReadPemCertificates(O.Tls.ClientCAFile);
    Credentials = grpc::SslServerCredentials(Ssl);
  } else {
    if (!IsLoopbackAddress(O.Address) && !O.AllowInsecure)
      throw ERemotingError(vcl::Format(remoteconst::SInsecureListen, O.Address));
    Credentials = grpc::InsecureServerCredentials();
  }

  FImpl->Service = std::make_unique<TImpl::TService>(*FImpl);
  grpc::ServerBuilder Builder;
  const std::string Address = HostPort(O.Address, O.Port);
  Builder.AddListeningPort(Address, Credentials, &FImpl->Port);
  if (!O.LocalSocket.empty()) {
    PrepareLocalSocket(O.LocalSocket);
    int Ignored = 0;
    Builder.AddListeningPort("unix:" + O.LocalSocket, grpc::InsecureServerCredentials(), &Ignored);
  }
  Builder.RegisterService(FImpl->Service.get());
  Builder.SetMaxReceiveMessageSize(O.MaxMessageSize);
  Builder.SetMaxSendMessageSize(O.MaxMessageSize);
  // Transport pings find connections whose peer vanished without closing them.
  Builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 20000);
  Builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  Builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A busy port fails the start instead of being shared with another server.
  Builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Bounds against clients that open streams faster than they use them (see
  // docs/wire.md): the transport's memory is capped, a connection may hold a
  // few streams (a client needs one), a connection without a stream goes
  // after a minute, and an old connection stops taking new streams (its
  // session goes on).
  grpc::ResourceQuota Quota("corvane-wire");
  Quota.Resize(static_cast<size_t>(std::max<int64_t>(O.TransportMemory, 16 * 1024 * 1024)));
  Builder.SetResourceQuota(Quota);
  Builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, std::max(1, O.MaxStreamsPerConnection));
  Builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 60 * 1000);
  Builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, 30 * 60 * 1000);
  Builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, 16 * 1024);
  // Pings without data more often than every 10 s count as abuse; two such
  // strikes end the connection.
  Builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  Builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  FImpl->Server = Builder.BuildAndStart();
  if (!FImpl->Server || FImpl->Port == 0) {
    FImpl->Server.reset();
    if (PortInUse(O.Address, O.Port)) throw ERemotingError(vcl::Format(remoteconst::SPortInUse, Address));
    throw ERemotingError(vcl::Format(O.Tls.Enabled() ? remoteconst::SListenFailedTls : remoteconst::SListenFailed,
                                     Address));
  }
  FImpl->Watcher = std::thread([this] { FImpl->Watch(); });
}

void TRemotingServer::Shutdown() {
  if (!FImpl->Server) return;
  TImpl& I = *FImpl;
  std::vector<std::shared_ptr<TSessionHandle>> Sessions;
  {
    vcl::TMutexLock G(&I.Lock);
    I.Stopping = true;
    Sessions.assign(I.Sessions.begin(), I.Sessions.end());
    I.WatchWake.SignalAll();
  }
  for (const auto& S : Sessions) S->Cancel();
  if (I.Watcher.joinable()) I.Watcher.join();
  // The grace lets the cancelled sessions finish; once every one has, nothing
  // is left to wait for (an idle client's connection would otherwise hold the
  // server for the whole grace).
  const auto Grace = std::chrono::system_clock::now() + std::chrono::seconds(2);
  {
    vcl::TMutexLock G(&I.Lock);
    I.WatchWake.WaitFor(&I.Lock, Grace - std::chrono::system_clock::now(),
                        [&I]() REQUIRES(I.Lock) { return I.Sessions.empty(); });
  }
  I.Server->Shutdown(std::min(Grace, std::chrono::system_clock::now()));
  I.Server->Wait();
  I.Server.reset();
}

int TRemotingServer::Port() const { return FImpl->Port; }

std::string TRemotingServer::Endpoint() const {
  const std::string& A = FImpl->Options.Address;
  const bool Any = A == "0.0.0.0" || A == "::" || A == "[::]";
  return HostPort(Any ? "127.0.0.1" : A, FImpl->Port);
}

std::string TRemotingServer::ListenAddress() const {
  const std::string& A = FImpl->Options.Address;
  const bool Any = A == "0.0.0.0" || A == "::" || A == "[::]" || A == "*";
  return Any ? "*:" + std::to_string(FImpl->Port) : HostPort(A, FImpl->Port);
}

std::string TRemotingServer::LocalEndpoint() const {
  return FImpl->Server && !FImpl->Options.LocalSocket.empty() ? "unix:" + FImpl->Options.LocalSocket : std::string();
}

size_t TRemotingServer::SessionCount() const {
  vcl::TMutexLock G(&FImpl->Lock);
  return FImpl->Sessions.size();
}

}  // namespace remoting
