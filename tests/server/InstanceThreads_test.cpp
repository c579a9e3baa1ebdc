/*
 * Tests a threaded class factory that creates each apartment-model instance on a thread of its
 * own. The fixture runs a server main thread with a message loop, and clients create instances
 * through CoCreateInstance from other threads. TCounted updates the global Stats, which track how
 * many instances live and which threads destroyed them. The tests cover separate threads per
 * instance, destruction on the instance's thread after release or WM_QUIT, creation failures
 * reported with code and text, survival of raising posted procedures, and the registry entries.
 */
#include "server/InstanceThreads.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/com/registry.h"
#include "platform/vcl/messages.h"

namespace corvane {
namespace {

using namespace com;

class IInstance : public IDispatch {
  // Dispatch IDs 1 and 2 are the IDs that Invoke uses later; Add is called directly as 2.
  COM_INTERFACE("{3D1E8B20-7C55-4A0B-8E21-5B9F0C4D6A01}", IDispatch)
  static const TInterfaceInfo& TypeInfo() {
    static const TInterfaceInfo Info = TInterfaceBuilder<IInstance>("IInstance", nullptr)
                                           .Method(1, "ThreadID", &IInstance::ThreadID)
                                           .Method(2, "Add", &IInstance::Add, {"A", "B"})
                                           .Build();
    return Info;
  }
  virtual int32_t ThreadID() = 0;
  virtual int32_t Add(int32_t A, int32_t B) = 0;
};

struct TInstanceStats {
  // Guards every field below. Changed is notified on each destruction.
  std::mutex Lock;
  std::condition_variable Changed;
  int Alive = 0;
  std::set<vcl::TThreadID> DestroyedOn;
  bool FailNext = false;

  // Waits until Alive is Count; false after ten seconds.
  bool WaitAlive(int Count) {
    std::unique_lock<std::mutex> L(Lock);
    // The predicate is checked at once, so a count that is already reached needs no notification.
    return Changed.wait_for(L, std::chrono::seconds(10), [&] { return Alive == Count; });
  }
};
TInstanceStats Stats;

// Counts an instance; as the first base it is destroyed last, after the
// automation object has left the server's object count.
struct TCounted {
  TCounted() {
    std::lock_guard<std::mutex> G(Stats.Lock);
    // A one-shot failure, consumed by the next construction. It throws before counting, so a
    // refused instance never changes Alive.
    if (Stats.FailNext) {
      Stats.FailNext = false;
      throw vcl::EInvalidOp("Instance refused");
    }
    ++Stats.Alive;
  }
  ~TCounted() {
    std::lock_guard<std::mutex> G(Stats.Lock);
    --Stats.Alive;
    Stats.DestroyedOn.insert(vcl::GetCurrentThreadId());
    Stats.Changed.notify_all();
  }
};

// The served component: records the thread that constructed it, like an instance does.
class TTestInstance : private TCounted, public vcl::TComponent, public TAutoObject<IInstance> {
  VCL_DECLARE_CLASS(TTestInstance)
 public:
  // Records the constructing thread, which is the apartment thread serving this instance.
  explicit TTestInstance(vcl::TComponent* Owner) : vcl::TComponent(Owner), FThreadID(vcl::GetCurrentThreadId()) {}
  int32_t ThreadID() override { return FThreadID; }
  int32_t Add(int32_t A, int32_t B) override { return A + B; }

 private:
  vcl::TThreadID FThreadID;
};
VCL_DEFINE_CLASS(TTestInstance, vcl::TComponent)

constexpr GUID kClass = GUIDOf("{3D1E8B20-7C55-4A0B-8E21-5B9F0C4D6A10}");

// The main thread of a server: an apartment whose loop serves creation requests.
class InstanceThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place. The environment variable then points registration at a
    // file in this private directory.
    std::string Pattern = (std::filesystem::temp_directory_path() / "corvane-it-XXXXXX").string();
    ASSERT_NE(mkdtemp(Pattern.data()), nullptr);
    FDir = Pattern;
    setenv("CORVANE_REGISTRY", (FDir + "/registry.json").c_str(), 1);
    FServer = std::make_unique<TComServer>();
    FServer->SetServerName("Test");
    FFactory = TComPtr<TThreadedClassFactory>(new TThreadedClassFactory(
        FServer.get(), &TTestInstance::StaticClass(), kClass, TClassInstancing::ciMultiInstance,
        TThreadingModel::tmApartment));
    auto Ready = std::make_shared<vcl::TEvent>(true, false);  // outlives a late SetEvent
    FMain = std::thread([this, Ready] {
      // The server thread initializes COM, registers with the "-Embedding" argument and serves
      // messages until WM_QUIT. It then revokes the class object before uninitializing.
      CoInitialize();
      FMainThread = vcl::GetCurrentThreadId();
      FServer->Initialize({"-Embedding"});
      Ready->SetEvent();
      vcl::TMessage M;
      while (vcl::GetMessage(M)) vcl::DispatchMessage(M);
      FFactory->RevokeClassObject();
      CoUninitialize();
    });
    // Tests start only after the server thread has registered.
    Ready->WaitFor(vcl::INFINITE);
  }
  void TearDown() override {
    // Ends the main loop, then waits for every instance to be destroyed before releasing the
    // factory and the server.
    vcl::PostThreadMessage(FMainThread, vcl::WM_QUIT);
    FMain.join();
    EXPECT_TRUE(Stats.WaitAlive(0));
    FFactory.Reset();
    FServer.reset();
    unsetenv("CORVANE_REGISTRY");
    std::filesystem::remove_all(FDir);
  }

  TComPtr<IDispatch> Create() {
    TComPtr<IDispatch> Obj;
    // Uses EXPECT rather than ASSERT, so a failure is reported and an empty pointer is returned
    // for the caller to check.
    EXPECT_EQ(CoCreateInstance(kClass, IInstance::InterfaceID, Obj), S_OK);
    return Obj;
  }

  std::string FDir;
  std::unique_ptr<TComServer> FServer;
  TComPtr<TThreadedClassFactory> FFactory;
  std::thread FMain;
  std::atomic<vcl::TThreadID> FMainThread{0};
};

TEST_F(InstanceThreadsTest, EachInstanceLivesOnAThreadOfItsOwn) {
  TComPtr<IDispatch> A, B;
  // Two clients create instances concurrently.
  std::thread First([&] { A = Create(); });
  std::thread Second([&] { B = Create(); });
  First.join();
  Second.join();
  ASSERT_TRUE(A && B);
  int32_t ThreadA = DispCall(A.Get(), "ThreadID").AsInteger();
  int32_t ThreadB = DispCall(B.Get(), "ThreadID").AsInteger();
  EXPECT_NE(ThreadA, ThreadB);
  EXPECT_NE(ThreadA, FMainThread.load());
  EXPECT_NE(ThreadB, FMainThread.load());
  EXPECT_EQ(DispCall(A.Get(), "Add", {2, 3}).AsInteger(), 5);
  // Both instances are still alive because A and B hold references.
  EXPECT_TRUE(Stats.WaitAlive(2));
}

TEST_F(InstanceThreadsTest, ReleasingTheOnlyReferenceEndsTheThreadAndDestroysTheInstanceOnIt) {
  TComPtr<IDispatch> A = Create();
  vcl::TThreadID Thread = DispCall(A.Get(), "ThreadID").AsInteger();
  EXPECT_TRUE(Stats.WaitAlive(1));
  A.Reset();
  EXPECT_TRUE(Stats.WaitAlive(0));
  std::lock_guard<std::mutex> G(Stats.Lock);
  EXPECT_EQ(Stats.DestroyedOn.count(Thread), 1u);
}

TEST_F(InstanceThreadsTest, TheQuitMessageDestroysTheInstanceAndDisconnectsItsClient) {
  TComPtr<IDispatch> A = Create();
  vcl::TThreadID Thread = DispCall(A.Get(), "ThreadID").AsInteger();
  // Quitting the instance's own thread ends its loop and destroys the instance there.
  ASSERT_TRUE(vcl::PostThreadMessage(Thread, vcl::WM_QUIT));
  EXPECT_TRUE(Stats.WaitAlive(0));
  {
    std::lock_guard<std::mutex> G(Stats.Lock);
    EXPECT_EQ(Stats.DestroyedOn.count(Thread), 1u);
  }
  std::vector<Variant> Args{1, 2};
  Variant Result;
  TExcepInfo Info;
  // The client's proxy survives, but a call returns RPC_E_DISCONNECTED along with a description.
  EXPECT_EQ(A->Invoke(2, DISPATCH_METHOD, Args, &Result, &Info), RPC_E_DISCONNECTED);
  EXPECT_EQ(Info.Description, "The object invoked has disconnected from its clients.");
}

TEST_F(InstanceThreadsTest, AFailedCreationReturnsItsCodeAndText) {
  {
    std::lock_guard<std::mutex> G(Stats.Lock);
    Stats.FailNext = true;
  }
  TObjectRef Ref;
  TExcepInfo Info;
  // The exception from TCounted's constructor comes back as E_UNEXPECTED, with its message in the
  // description.
  EXPECT_EQ(CoCreateInstanceRef(kClass, IInstance::InterfaceID, Ref, &Info), E_UNEXPECTED);
  EXPECT_EQ(Info.Description, "Instance refused");
  EXPECT_TRUE(Ref.IsNull());
  // The server goes on creating instances.
  TComPtr<IDispatch> A = Create();
  EXPECT_EQ(DispCall(A.Get(), "Add", {1, 1}).AsInteger(), 2);
}

TEST_F(InstanceThreadsTest, AMessageThatRaisesLeavesTheInstanceServingUntilItsCleanEnd) {
  TComPtr<IDispatch> A = Create();
  vcl::TThreadID Thread = DispCall(A.Get(), "ThreadID").AsInteger();
  // One vcl exception and one exception that is not a std::exception. Neither stops the instance
  // thread.
  ASSERT_TRUE(vcl::PostThreadProc(Thread, [] { throw vcl::EInvalidOp("posted failure"); }));
  ASSERT_TRUE(vcl::PostThreadProc(Thread, [] { throw 42; }));
  // Calls are served after both, in arrival order.
  EXPECT_EQ(DispCall(A.Get(), "Add", {2, 3}).AsInteger(), 5);
  EXPECT_EQ(DispCall(A.Get(), "ThreadID").AsInteger(), Thread);
  A.Reset();
  EXPECT_TRUE(Stats.WaitAlive(0));
  std::lock_guard<std::mutex> G(Stats.Lock);
  EXPECT_EQ(Stats.DestroyedOn.count(Thread), 1u) << "released on its own thread";
}

// A creation routine that raises instead of answering with a result code.
HRESULT RaisingCreateInstance(TComObjectFactory&, IUnknown*, const GUID&, void**) {
  throw vcl::EInvalidOp("creation raised");
}

TEST_F(InstanceThreadsTest, ACreationStepThatRaisesIsAnsweredToTheFactory) {
  auto HandOver = std::make_shared<TApartmentThread::THandOver>();
  // Starts an apartment thread directly. The raising creation routine must still signal the
  // hand-over with E_UNEXPECTED and the error text, so the factory does not wait forever.
  vcl::TThread::New<TApartmentThread>(&RaisingCreateInstance, FFactory.Get(), nullptr, IInstance::InterfaceID,
                                      HandOver);
  ASSERT_EQ(HandOver->Semaphore.WaitFor(10000), vcl::TWaitResult::wrSignaled);
  EXPECT_EQ(HandOver->CreateResult, E_UNEXPECTED);
  EXPECT_TRUE(HandOver->HasErrorInfo);
  EXPECT_EQ(HandOver->ErrorInfo.Description, "creation raised");
  // The server goes on creating instances.
  TComPtr<IDispatch> A = Create();
  EXPECT_EQ(DispCall(A.Get(), "Add", {1, 2}).AsInteger(), 3);
}

TEST_F(InstanceThreadsTest, RegistrationWritesTheApartmentThreadingModel) {
  TRegistryStore Store = TRegistryStore::Default();
  const std::string Key = "CLSID\\" + GUIDToString(kClass);
  FServer->UpdateRegistry(true);
  EXPECT_EQ(Store.ReadString(Key, "ThreadingModel"), "Apartment");
  // The ProgID joins the server name with the class name minus its leading T.
  EXPECT_EQ(Store.ReadString(Key + "\\ProgID", ""), "Test.TestInstance");
  // Unregistering removes both the class key and the ProgID key.
  FServer->UpdateRegistry(false);
  EXPECT_FALSE(Store.KeyExists(Key));
  EXPECT_FALSE(Store.KeyExists("Test.TestInstance"));
}

}  // namespace
}  // namespace corvane
