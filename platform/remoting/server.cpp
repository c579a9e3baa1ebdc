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

#include "platform/remoting/internal/buffers.h"
#include "platform/remoting/internal/session.h"
#include "platform/remoting/internal/tls.h"
#include "platform/remoting/remoteconst.h"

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

// The write side of one stream. Answers come from any thread; gRPC allows one
// write in flight, so the rest wait here. Outlives the reactor: answers that
// arrive after the stream is gone are dropped.
class TWriter {
 public:
  explicit TWriter(grpc::ServerBidiReactor<wire::ClientMessage, wire::ServerMessage>* Reactor) : FReactor(Reactor) {}

  void Send(wire::ServerMessage&& M) {
    wire::ServerMessage* Next = nullptr;
    {
      std::lock_guard<std::mutex> G(FLock);
      if (!FReactor || FFinishing) return;
      FQueue.push_back(std::move(M));
      if (FWriting) return;
      FWriting = true;
      Next = &FQueue.front();
    }
    FReactor->StartWrite(Next);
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
      }
      if (!FQueue.empty()) {
        Next = &FQueue.front();
      } else {
        FWriting = false;
        Finish = FFinishing && !FFinished;
        if (Finish) FFinished = true;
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
      FQueue.erase(FQueue.begin() + (FWriting ? 1 : 0), FQueue.end());
      if (FWriting) return;
      FFinished = true;
    }
    FReactor->Finish(Status);
  }

  void Detach() {
    std::lock_guard<std::mutex> G(FLock);
    FReactor = nullptr;
  }

 private:
  std::mutex FLock;
  grpc::ServerBidiReactor<wire::ClientMessage, wire::ServerMessage>* FReactor;  // guarded by FLock; null after OnDone
  std::deque<wire::ServerMessage> FQueue;  // guarded by FLock; the front is being written
  bool FWriting = false;                   // guarded by FLock
  bool FFinishing = false;                 // guarded by FLock
  bool FFinished = false;                  // guarded by FLock
  grpc::Status FStatus;
};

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
        : FOwner(Owner), FWriter(std::make_shared<TWriter>(this)), FHandle(std::make_shared<TSessionHandle>()) {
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
      FSession->Handle(FRequest);
      FRequest.Clear();
      StartRead(&FRequest);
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
