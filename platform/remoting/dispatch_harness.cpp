#include "platform/remoting/dispatch_harness.h"

#include <atomic>

#include "platform/remoting/internal/session.h"

namespace remoting {

struct TDispatchHarness::TImpl {
  internal::TWorkerPool Pool{2};
  std::atomic<size_t> Answers{0};
  std::shared_ptr<internal::TServerSession> Session;
};

TDispatchHarness::TDispatchHarness() : FImpl(std::make_unique<TImpl>()) {
  TImpl* I = FImpl.get();
  I->Session = std::make_shared<internal::TServerSession>(
      [I](wire::ServerMessage&& M) {
        // Every answer must be one the client can read back.
        std::string Bytes = M.SerializeAsString();
        wire::ServerMessage Back;
        if (!Back.ParseFromString(Bytes)) __builtin_trap();
        ++I->Answers;
      },
      I->Pool);
}

TDispatchHarness::~TDispatchHarness() { Close(); }

uint64_t TDispatchHarness::AddObject(const com::TObjectRef& Ref) { return FImpl->Session->AddHandle(Ref); }

size_t TDispatchHarness::Feed(const uint8_t* Data, size_t Size) {
  wire::ClientMessage M;
  if (M.ParseFromArray(Data, static_cast<int>(Size))) {
    FImpl->Session->Handle(M);
    FImpl->Session->WaitIdle();
  }
  return FImpl->Answers.load();
}

void TDispatchHarness::Close() {
  if (FImpl->Session) FImpl->Session->Close();
}

}  // namespace remoting
