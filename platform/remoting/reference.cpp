// gRPC first: see internal/grpc.h.
#include "platform/remoting/internal/grpc.h"
#include "platform/remoting/protocol/reference.grpc.pb.h"

#include "platform/remoting/reference.h"

#include <deque>
#include <stdexcept>
#include <thread>

#include "platform/remoting/internal/wire.h"
#include "platform/vcl/syncobjs.h"

namespace remoting {

namespace ref = ::corvane::reference;

namespace {

constexpr int kMaxMessage = 256 * 1024 * 1024;

using TEchoBase = grpc::ServerBidiReactor<ref::Blob, ref::Blob>;

class TEchoReactor;

// The one thread that answers the requests of Hop streams, in arrival order:
// a queue under a lock and a condition, as a plain program would write it.
class THopWorker {
 public:
  THopWorker() : FThread([this] { Loop(); }) {}
  ~THopWorker() {
    {
      vcl::TMutexLock G(&FLock);
      FStopping = true;
      FWake.Signal();
    }
    FThread.join();
  }
  void Post(TEchoReactor* R) {
    vcl::TMutexLock G(&FLock);
    FQueue.push_back(R);
    FWake.Signal();
  }

 private:
  void Loop();

  vcl::TMutex FLock;
  vcl::TCondVar FWake;
  std::deque<TEchoReactor*> FQueue GUARDED_BY(FLock);
  bool FStopping GUARDED_BY(FLock) = false;
  std::thread FThread;
};

class TEchoReactor : public TEchoBase {
 public:
  TEchoReactor(const std::string& Prepared, THopWorker* Hop) : FPrepared(Prepared), FHop(Hop) { StartRead(&FIn); }
  void OnReadDone(bool Ok) override {
    if (!Ok) return Finish(grpc::Status::OK);
    if (FHop) return FHop->Post(this);
    Answer();
  }
  // Builds the answer and sends it (on the transport's thread or the hop's).
  void Answer() {
    if (FIn.reply_size()) {
      FOut.set_payload(FPrepared.data(), std::min<size_t>(FIn.reply_size(), FPrepared.size()));
    } else {
      FOut.set_payload(std::move(*FIn.mutable_payload()));
    }
    StartWrite(&FOut);
  }
  void OnWriteDone(bool Ok) override {
    if (!Ok) return Finish(grpc::Status::CANCELLED);
    StartRead(&FIn);
  }
  void OnDone() override { delete this; }

 private:
  const std::string& FPrepared;
  THopWorker* const FHop;
  ref::Blob FIn, FOut;
};

void THopWorker::Loop() {
  for (;;) {
    TEchoReactor* R;
    {
      vcl::TMutexLock G(&FLock);
      FWake.Wait(&FLock, [this]() REQUIRES(FLock) { return FStopping || !FQueue.empty(); });
      if (FQueue.empty()) return;
      R = FQueue.front();
      FQueue.pop_front();
    }
    R->Answer();
  }
}

class TEchoService : public ref::Echo::CallbackService {
 public:
  TEchoBase* Stream(grpc::CallbackServerContext*) override { return new TEchoReactor(Prepared, nullptr); }
  TEchoBase* Hop(grpc::CallbackServerContext*) override { return new TEchoReactor(Prepared, &Worker); }
  std::string Prepared = std::string(32 * 1024 * 1024, 'x');
  THopWorker Worker;
};

}  // namespace

struct TReferenceEchoServer::TImpl {
  TEchoService Service;
  std::unique_ptr<grpc::Server> Server;
  int Port = 0;
};

TReferenceEchoServer::TReferenceEchoServer() : FImpl(std::make_unique<TImpl>()) {}
TReferenceEchoServer::~TReferenceEchoServer() {
  if (FImpl->Server) FImpl->Server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void TReferenceEchoServer::Start() {
  grpc::ServerBuilder B;
  B.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &FImpl->Port);
  B.RegisterService(&FImpl->Service);
  // The wire server's transport settings (TRemotingServer::Start), transport
  // pings included, so that the echo pays what the wire's transport pays.
  B.SetMaxReceiveMessageSize(kMaxMessage);
  B.SetMaxSendMessageSize(kMaxMessage);
  B.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 20000);
  B.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  B.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  FImpl->Server = B.BuildAndStart();
  if (!FImpl->Server) throw std::runtime_error("reference echo server did not start");
}

int TReferenceEchoServer::Port() const { return FImpl->Port; }

struct TReferenceEchoClient::TImpl {
  std::shared_ptr<grpc::Channel> Channel;
  std::unique_ptr<ref::Echo::Stub> Stub;
  grpc::ClientContext Context;
  std::unique_ptr<grpc::ClientReaderWriter<ref::Blob, ref::Blob>> Stream;
  ref::Blob In;
};

TReferenceEchoClient::TReferenceEchoClient(int Port, TEchoPath Path) : FImpl(std::make_unique<TImpl>()) {
  // The wire client's channel settings (TConnection::Connect).
  grpc::ChannelArguments Args;
  Args.SetMaxReceiveMessageSize(kMaxMessage);
  Args.SetMaxSendMessageSize(kMaxMessage);
  Args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  FImpl->Channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(Port), grpc::InsecureChannelCredentials(), Args);
  FImpl->Stub = ref::Echo::NewStub(FImpl->Channel);
  FImpl->Stream = Path == TEchoPath::Hop ? FImpl->Stub->Hop(&FImpl->Context) : FImpl->Stub->Stream(&FImpl->Context);
}

TReferenceEchoClient::~TReferenceEchoClient() {
  FImpl->Stream->WritesDone();
  FImpl->Stream->Finish();
}

void TReferenceEchoClient::Echo(const std::string& Payload) {
  ref::Blob Out;
  Out.set_payload(Payload);
  FImpl->Stream->Write(Out);
  FImpl->Stream->Read(&FImpl->In);
}

void TReferenceEchoClient::Fetch(size_t ReplySize) {
  ref::Blob Out;
  Out.set_reply_size(static_cast<uint32_t>(ReplySize));
  FImpl->Stream->Write(Out);
  FImpl->Stream->Read(&FImpl->In);
}

size_t EmptyCallMessageSize() {
  wire::ClientMessage M;
  M.set_call_id(123456);
  M.mutable_invoke()->set_object(1);
  M.mutable_invoke()->set_dispatch_id(4);
  M.mutable_invoke()->set_invoke_kind(1);
  return M.ByteSizeLong();
}

}  // namespace remoting
