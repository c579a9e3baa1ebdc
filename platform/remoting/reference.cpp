// gRPC first: see internal/grpc.h.
#include "platform/remoting/internal/grpc.h"
#include "platform/remoting/protocol/reference.grpc.pb.h"

#include "platform/remoting/reference.h"

#include <mutex>
#include <stdexcept>

#include "platform/remoting/internal/wire.h"

namespace remoting {

namespace ref = ::corvane::reference;

namespace {

constexpr int kMaxMessage = 256 * 1024 * 1024;

class TEchoReactor : public grpc::ServerBidiReactor<ref::Blob, ref::Blob> {
 public:
  explicit TEchoReactor(const std::string& Prepared) : FPrepared(Prepared) { StartRead(&FIn); }
  void OnReadDone(bool Ok) override {
    if (!Ok) return Finish(grpc::Status::OK);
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
  ref::Blob FIn, FOut;
};

class TEchoService : public ref::Echo::CallbackService {
 public:
  grpc::ServerBidiReactor<ref::Blob, ref::Blob>* Stream(grpc::CallbackServerContext*) override {
    return new TEchoReactor(Prepared);
  }
  std::string Prepared = std::string(32 * 1024 * 1024, 'x');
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
  B.SetMaxReceiveMessageSize(kMaxMessage);
  B.SetMaxSendMessageSize(kMaxMessage);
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

TReferenceEchoClient::TReferenceEchoClient(int Port) : FImpl(std::make_unique<TImpl>()) {
  grpc::ChannelArguments Args;
  Args.SetMaxReceiveMessageSize(kMaxMessage);
  Args.SetMaxSendMessageSize(kMaxMessage);
  Args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  FImpl->Channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(Port), grpc::InsecureChannelCredentials(), Args);
  FImpl->Stub = ref::Echo::NewStub(FImpl->Channel);
  FImpl->Stream = FImpl->Stub->Stream(&FImpl->Context);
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
