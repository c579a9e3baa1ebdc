/*
 * Wraps a server session so that single client messages can be dispatched synchronously and every
 * answer the session sends is recorded. The constructor gives the session a send callback that
 * round-trips each answer through serialization, counts it, reports it as written at once and
 * keeps a short summary of it. Feed parses, hands the message over and waits for the session to go
 * idle. TakeAnswers drains the summaries under the lock.
 */
#include "platform/remoting/dispatch_harness.h"

#include <google/protobuf/stubs/logging.h>

#include <atomic>
#include <utility>

#include "platform/remoting/internal/session.h"
#include "platform/vcl/syncobjs.h"

namespace remoting {

struct TDispatchHarness::TImpl {
  internal::TWorkerPool Pool{2};
  std::atomic<size_t> Answers{0};
  vcl::TMutex Lock;
  std::vector<TAnswer> Taken GUARDED_BY(Lock);
  std::shared_ptr<internal::TServerSession> Session;
};

TDispatchHarness::TDispatchHarness() : FImpl(std::make_unique<TImpl>()) {
  // Malformed input is the point here; protobuf's complaints about it are noise.
  google::protobuf::SetLogHandler(nullptr);
  TImpl* I = FImpl.get();
  // The callback holds the raw TImpl pointer and runs on the pool's threads, which is why Answers
  // is atomic and Taken is guarded by Lock.
  I->Session = std::make_shared<internal::TServerSession>(
      [I](wire::ServerMessage&& M) {
        // Every answer must be one the client can read back.
        std::string Bytes = M.SerializeAsString();
        wire::ServerMessage Back;
        // A trap rather than an exception, so that an answer that cannot be parsed back stops the
        // process where a fuzzer notices it.
        if (!Back.ParseFromString(Bytes)) __builtin_trap();
        ++I->Answers;
        // Sent at once: nothing stays in flight.
        if (I->Session) I->Session->Written(Bytes.size());
        TAnswer A;
        A.CallID = M.call_id();
        A.Fault = M.has_fault();
        A.Code = M.fault().hresult();
        A.Description = M.fault().description();
        vcl::TMutexLock G(&I->Lock);
        // Capped at 10000 summaries so that runs which never call TakeAnswers stay bounded;
        // Answers still counts every answer.
        if (I->Taken.size() < 10000) I->Taken.push_back(std::move(A));
      },
      I->Pool);
}

TDispatchHarness::~TDispatchHarness() { Close(); }

uint64_t TDispatchHarness::AddObject(const com::TObjectRef& Ref) { return FImpl->Session->AddHandle(Ref); }

size_t TDispatchHarness::Feed(const uint8_t* Data, size_t Size) {
  wire::ClientMessage M;
  // Bytes that do not parse are dropped without dispatch, and the unchanged count is returned.
  if (M.ParseFromArray(Data, static_cast<int>(Size))) {
    FImpl->Session->Handle(std::move(M));
    FImpl->Session->WaitIdle();
  }
  return FImpl->Answers.load();
}

std::vector<TDispatchHarness::TAnswer> TDispatchHarness::TakeAnswers() {
  vcl::TMutexLock G(&FImpl->Lock);
  return std::exchange(FImpl->Taken, {});
}

size_t TDispatchHarness::HandleCount() const { return FImpl->Session->HandleCount(); }

void TDispatchHarness::Close() {
  if (FImpl->Session) FImpl->Session->Close();
}

}  // namespace remoting
