// gRPC first: see internal/grpc.h.
#include "platform/remoting/internal/grpc.h"

#include "platform/remoting/server.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/remoting/internal/buffers.h"
#include "platform/remoting/internal/session.h"
#include "platform/remoting/internal/tls.h"
#include "platform/remoting/remoteconst.h"
#include "platform/vcl/syncobjs.h"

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

class TSessionReactor;
class TWriter;

using TStreamReactor = grpc::ServerBidiReactor<wire::ClientMessage, wire::ServerMessage>;

// How long a session's next read may wait for an answer to carry it (see
// TWriter::ReadAfterAnswer), and how many idle ticks the clock makes before
// it sleeps.
constexpr auto kReadGrace = std::chrono::milliseconds(1);
constexpr int kIdleTicks = 50;

// Arms the reads that sessions deferred until their next answer when no
// answer came within the grace time, so that a long call never holds up the
// requests behind it. Ticks every grace time while reads are being deferred
// and sleeps once none was for kIdleTicks ticks; a deferral wakes it only
// from that sleep.
class TReadClock {
 public:
  TReadClock() : FThread([this] { Loop(); }) {}
  ~TReadClock() {
    {
      vcl::TMutexLock G(&FLock);
      FStopping = true;
      FWake.Signal();
    }
    FThread.join();
  }
  TReadClock(const TReadClock&) = delete;
  TReadClock& operator=(const TReadClock&) = delete;

  void Add(const std::shared_ptr<TWriter>& W) {
    vcl::TMutexLock G(&FLock);
    FWriters.insert(W);
  }
  void Remove(const std::shared_ptr<TWriter>& W) {
    vcl::TMutexLock G(&FLock);
    FWriters.erase(W);
  }
  // A read was deferred. Never called with a writer's lock held.
  void Deferred() {
    FDeferrals.fetch_add(1);
    if (FSleeping.load()) {
      vcl::TMutexLock G(&FLock);
      FWake.Signal();
    }
  }

 private:
  void Loop();

  vcl::TMutex FLock;
  vcl::TCondVar FWake;
  bool FStopping GUARDED_BY(FLock) = false;
  std::set<std::shared_ptr<TWriter>> FWriters GUARDED_BY(FLock);
  // Deferrals count up; FSleeping is set while the clock sleeps without
  // ticking (both sequentially consistent: a deferral either sees the clock
  // asleep and wakes it, or the clock sees the deferral and does not sleep).
  std::atomic<uint64_t> FDeferrals{0};
  std::atomic<bool> FSleeping{false};
  std::thread FThread;
};

// The write side of one stream. Answers come from any thread; gRPC allows one
// write in flight, so the rest wait here. Outlives the reactor: answers that
// arrive after the stream is gone are dropped.
//
// It also arms the stream's next read when the reactor defers it
// (ReadAfterAnswer): reading again at once makes the transport send its
// window update for the request in a frame of its own, before the answer is
// ready; armed with the answer, the update travels in the answer's frame
// and a call costs one packet each way, as a plain echo does. The finish of
// the stream waits for a read being armed, so that the reactor outlives it.
class TWriter {
 public:
  TWriter(TStreamReactor* Reactor, TReadClock& Clock) : FReactor(Reactor), FClock(Clock) {}

  void Send(wire::ServerMessage&& M) {
    wire::ServerMessage* Next = nullptr;
    wire::ClientMessage* Read = nullptr;
    TStreamReactor* Reactor;
    {
      std::lock_guard<std::mutex> G(FLock);
      if (!FReactor || FFinishing) return;
      Reactor = FReactor;
      ++FAnswers;
      FQueue.push_back(std::move(M));
      Read = TakeDeferredRead();
      if (!FWriting) {
        FWriting = true;
        Next = &FQueue.front();
      }
    }
    if (Next) Reactor->StartWrite(Next);
    if (Read) ArmRead(Reactor, Read);
  }

  // Answers sent so far (see ReadAfterAnswer).
  uint64_t Answers() {
    std::lock_guard<std::mutex> G(FLock);
    return FAnswers;
  }

  // Arms the next read into Buffer with the next answer, or now when an
  // answer went out since Answers() was Seen (it may have answered the
  // request just read); the read clock arms it when no answer comes soon.
  void ReadAfterAnswer(wire::ClientMessage* Buffer, uint64_t Seen) {
    TStreamReactor* Reactor = nullptr;
    {
      std::lock_guard<std::mutex> G(FLock);
      if (!FReactor || FFinishing) return;
      if (FAnswers == Seen) {
        FDeferredRead = Buffer;
        FDeferredSince = std::chrono::steady_clock::now();
      } else {
        Reactor = FReactor;
        ++FArming;
      }
    }
    if (Reactor) return ArmRead(Reactor, Buffer);
    FClock.Deferred();
  }

  // The read clock: arms a read deferred since before Limit.
  void ArmReadDeferredBefore(std::chrono::steady_clock::time_point Limit) {
    wire::ClientMessage* Read = nullptr;
    TStreamReactor* Reactor;
    {
      std::lock_guard<std::mutex> G(FLock);
      if (!FDeferredRead || FDeferredSince > Limit) return;
      Reactor = FReactor;
      Read = TakeDeferredRead();
    }
    if (Read) ArmRead(Reactor, Read);
  }

  // The stream's OnWriteDone.
  void WriteDone(bool Ok) {
    wire::ServerMessage* Next = nullptr;
    bool Finish = false;
    {
      std::lock_guard<std::mutex> G(FLock);
      FQueue.pop_front();
      if (!Ok) {
        FQueue.clear();
        FFinishing = true;
        FDeferredRead = nullptr;
      }
      if (!FQueue.empty()) {
        Next = &FQueue.front();
      } else {
        FWriting = false;
        Finish = FinishDue();
      }
    }
    if (Next) FReactor->StartWrite(Next);
    if (Finish) FReactor->Finish(FStatus);
  }

  // Finishes the stream once the writes under way are done.
  void Finish(grpc::Status Status) {
    {
      std::lock_guard<std::mutex> G(FLock);
      if (FFinishing) return;
      FFinishing = true;
      FStatus = Status;
      FDeferredRead = nullptr;  // nothing more is read
      FQueue.erase(FQueue.begin() + (FWriting ? 1 : 0), FQueue.end());
      if (!FinishDue()) return;
    }
    FReactor->Finish(Status);
  }

  void Detach() {
    std::lock_guard<std::mutex> G(FLock);
    FReactor = nullptr;
    FDeferredRead = nullptr;
  }

 private:
  // The deferred read, counted as being armed.
  wire::ClientMessage* TakeDeferredRead() {
    wire::ClientMessage* R = std::exchange(FDeferredRead, nullptr);
    if (R) ++FArming;
    return R;
  }

  // Starts a read taken by TakeDeferredRead, then lets a finish that waited
  // for it go on. Reactions may run inline in StartRead: no lock is held.
  void ArmRead(TStreamReactor* Reactor, wire::ClientMessage* Read) {
    Reactor->StartRead(Read);
    bool Finish;
    {
      std::lock_guard<std::mutex> G(FLock);
      --FArming;
      Finish = FinishDue();
    }
    if (Finish) Reactor->Finish(FStatus);
  }

  // Whether the stream is to be finished now (at most once): asked to, and
  // no write or read arming under way.
  bool FinishDue() {
    if (!FFinishing || FFinished || FWriting || FArming > 0) return false;
    FFinished = true;
    return true;
  }

  std::mutex FLock;
  TStreamReactor* FReactor;                // guarded by FLock; null after OnDone
  TReadClock& FClock;
  std::deque<wire::ServerMessage> FQueue;  // guarded by FLock; the front is being written
  bool FWriting = false;                   // guarded by FLock
  bool FFinishing = false;                 // guarded by FLock
  bool FFinished = false;                  // guarded by FLock
  grpc::Status FStatus;
  uint64_t FAnswers = 0;                                     // guarded by FLock
  wire::ClientMessage* FDeferredRead = nullptr;              // guarded by FLock
  std::chrono::steady_clock::time_point FDeferredSince;      // guarded by FLock
  int FArming = 0;                                           // guarded by FLock
};

void TReadClock::Loop() {
  uint64_t Last = FDeferrals.load();
  int Idle = 0;
  vcl::TMutexLock G(&FLock);
  while (!FStopping) {
    const uint64_t Count = FDeferrals.load();
    Idle = Count == Last ? Idle + 1 : 0;
    Last = Count;
    if (Idle >= kIdleTicks) {
      FSleeping.store(true);
      if (FDeferrals.load() == Count) FWake.Wait(&FLock);
      FSleeping.store(false);
      Idle = 0;
      continue;
    }
    FWake.WaitWithTimeout(&FLock, kReadGrace);
    if (FStopping) break;
    const auto Limit = std::chrono::steady_clock::now() - kReadGrace;
    std::vector<std::shared_ptr<TWriter>> Writers(FWriters.begin(), FWriters.end());
    FLock.Unlock();
    for (const auto& W : Writers) W->ArmReadDeferredBefore(Limit);
    Writers.clear();
    FLock.Lock();
  }
}

}  // namespace

// What the server needs to end a session from outside. The lock is recursive
// so that a cancellation whose reactions run inline cannot deadlock.
struct TSessionHandle {
  std::recursive_mutex Lock;
  grpc::CallbackServerContext* Context = nullptr;  // guarded by Lock; null once the stream is done
  std::shared_ptr<TServerSession> Session;
  void Cancel() {
    std::lock_guard<std::recursive_mutex> G(Lock);
    if (Context) Context->TryCancel();
  }
};

struct TRemotingServer::TImpl {
  explicit TImpl(TServerOptions AOptions) : Options(std::move(AOptions)), Pool(Options.CreationThreads) {}

  TReadClock Clock;  // first: outlives every stream

  class TService : public wire::Corvane::CallbackService {
   public:
    explicit TService(TImpl& Owner) : FOwner(Owner) {}
    grpc::ServerBidiReactor<wire::ClientMessage, wire::ServerMessage>* Session(
        grpc::CallbackServerContext* Context) override;

   private:
    TImpl& FOwner;
  };

  class TSessionReactor : public grpc::ServerBidiReactor<wire::ClientMessage, wire::ServerMessage> {
   public:
    TSessionReactor(TImpl& Owner, grpc::CallbackServerContext* Context)
        : FOwner(Owner), FWriter(std::make_shared<TWriter>(this, Owner.Clock)), FHandle(std::make_shared<TSessionHandle>()) {
      FOwner.Clock.Add(FWriter);
      std::shared_ptr<TWriter> Writer = FWriter;
      FSession = std::make_shared<TServerSession>([Writer](wire::ServerMessage&& M) { Writer->Send(std::move(M)); },
                                                  Owner.Pool);
      FHandle->Context = Context;
      FHandle->Session = FSession;
      {
        std::lock_guard<std::mutex> G(FOwner.Lock);
        FOwner.Sessions.insert(FHandle);
      }
      StartRead(&FRequest);
    }

    void OnReadDone(bool Ok) override {
      if (!Ok) {
        // The client closed its side or the connection broke: the session ends.
        FSession->Close();
        FWriter->Finish(grpc::Status::OK);
        return;
      }
      // Every request but a release is answered: its answer arms the next read.
      const bool Answered = FRequest.body_case() != wire::ClientMessage::kRelease;
      const uint64_t Seen = FWriter->Answers();
      FSession->Handle(FRequest);
      FRequest.Clear();
      if (Answered) {
        FWriter->ReadAfterAnswer(&FRequest, Seen);
      } else {
        StartRead(&FRequest);
      }
    }
    void OnWriteDone(bool Ok) override { FWriter->WriteDone(Ok); }
    void OnCancel() override {
      FSession->Close();
      FWriter->Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      {
        std::lock_guard<std::mutex> G(FOwner.Lock);
        FOwner.Sessions.erase(FHandle);
        FOwner.WatchWake.notify_all();  // the shutdown waits for the last session
      }
      {
        std::lock_guard<std::recursive_mutex> G(FHandle->Lock);
        FHandle->Context = nullptr;
      }
      FSession->Close();
      FWriter->Detach();
      FOwner.Clock.Remove(FWriter);
      delete this;
    }

   private:
    TImpl& FOwner;
    std::shared_ptr<TWriter> FWriter;
    std::shared_ptr<TSessionHandle> FHandle;
    std::shared_ptr<TServerSession> FSession;
    wire::ClientMessage FRequest;
  };

  void Watch() {
    std::unique_lock<std::mutex> L(Lock);
    const auto Timeout = Options.KeepAliveTimeout;
    const auto Period = std::clamp<std::chrono::milliseconds>(Timeout / 4, std::chrono::milliseconds(50),
                                                             std::chrono::milliseconds(1000));
    while (!Stopping) {
      WatchWake.wait_for(L, Period);
      if (Stopping || Timeout.count() <= 0) continue;
      const auto Limit = std::chrono::steady_clock::now() - Timeout;
      std::vector<std::shared_ptr<TSessionHandle>> Stale;
      for (const auto& S : Sessions)
        if (S->Session->LastActivity() < Limit) Stale.push_back(S);
      L.unlock();
      for (const auto& S : Stale) S->Cancel();
      L.lock();
    }
  }

  const TServerOptions Options;
  internal::TWorkerPool Pool;
  std::unique_ptr<TService> Service;
  std::unique_ptr<grpc::Server> Server;
  int Port = 0;

  mutable std::mutex Lock;
  std::set<std::shared_ptr<TSessionHandle>> Sessions;  // guarded by Lock
  bool Stopping = false;                // guarded by Lock
  std::atomic<bool> Accepting{true};    // false after StopAccepting
  std::condition_variable WatchWake;  // also told when a session has ended
  std::thread Watcher;
};

namespace {

// A session that arrives after StopAccepting: answered UNAVAILABLE at once.
class TRefusedSession : public grpc::ServerBidiReactor<wire::ClientMessage, wire::ServerMessage> {
 public:
  TRefusedSession() { Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, remoteconst::SNotAcceptingSessions)); }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerBidiReactor<wire::ClientMessage, wire::ServerMessage>* TRemotingServer::TImpl::TService::Session(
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
    Ssl.pem_key_cert_pairs.push_back({internal::ReadPemFile(O.Tls.KeyFile), internal::ReadPemFile(O.Tls.CertificateFile)});
    if (!O.Tls.ClientCAFile.empty()) Ssl.pem_root_certs = internal::ReadPemFile(O.Tls.ClientCAFile);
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
  Builder.RegisterService(FImpl->Service.get());
  Builder.SetMaxReceiveMessageSize(O.MaxMessageSize);
  Builder.SetMaxSendMessageSize(O.MaxMessageSize);
  // Transport pings find connections whose peer vanished without closing them.
  Builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 20000);
  Builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  Builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  FImpl->Server = Builder.BuildAndStart();
  if (!FImpl->Server || FImpl->Port == 0) {
    FImpl->Server.reset();
    throw ERemotingError(vcl::Format(remoteconst::SListenFailed, Address));
  }
  FImpl->Watcher = std::thread([this] { FImpl->Watch(); });
}

void TRemotingServer::Shutdown() {
  if (!FImpl->Server) return;
  std::vector<std::shared_ptr<TSessionHandle>> Sessions;
  {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    FImpl->Stopping = true;
    Sessions.assign(FImpl->Sessions.begin(), FImpl->Sessions.end());
  }
  for (const auto& S : Sessions) S->Cancel();
  FImpl->WatchWake.notify_all();
  if (FImpl->Watcher.joinable()) FImpl->Watcher.join();
  // The grace lets the cancelled sessions finish; once every one has, nothing
  // is left to wait for (an idle client's connection would otherwise hold the
  // server for the whole grace).
  const auto Grace = std::chrono::system_clock::now() + std::chrono::seconds(2);
  {
    std::unique_lock<std::mutex> L(FImpl->Lock);
    FImpl->WatchWake.wait_until(L, Grace, [this] { return FImpl->Sessions.empty(); });
  }
  FImpl->Server->Shutdown(std::min(Grace, std::chrono::system_clock::now()));
  FImpl->Server->Wait();
  FImpl->Server.reset();
}

int TRemotingServer::Port() const { return FImpl->Port; }

std::string TRemotingServer::Endpoint() const {
  const std::string& A = FImpl->Options.Address;
  const bool Any = A == "0.0.0.0" || A == "::" || A == "[::]";
  return HostPort(Any ? "127.0.0.1" : A, FImpl->Port);
}

size_t TRemotingServer::SessionCount() const {
  std::lock_guard<std::mutex> G(FImpl->Lock);
  return FImpl->Sessions.size();
}

}  // namespace remoting
