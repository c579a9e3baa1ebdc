#include "server/InstanceThreads.h"

#include <system_error>

#include "platform/com/registry.h"
#include "platform/com/safecall.h"
#include "platform/vcl/messages.h"
#include "platform/vcl/sysutils.h"
#include "server/uServerConst.h"

namespace corvane {

using namespace com;

void TApartmentClassFactory::UpdateRegistry(bool Register) {
  TComponentFactory::UpdateRegistry(Register);
  if (Register)
    TRegistryStore::Default().WriteString("CLSID\\" + GUIDToString(ClassID()), "ThreadingModel",
                                          ThreadingModelName(TThreadingModel::tmApartment));
}

HRESULT TThreadedClassFactory::CreateInstance(IUnknown* UnkOuter, const GUID& IID, void** Obj) {
  if (!Obj) return E_POINTER;
  *Obj = nullptr;
  auto HandOver = std::make_shared<TApartmentThread::THandOver>();
  try {
    vcl::TThread::New<TApartmentThread>(&TComObjectFactory::BaseCreateInstance, this, UnkOuter, IID, HandOver);
  } catch (const std::system_error& E) {
    // The system refused another thread (too many threads or too little
    // memory): the client learns that, not just that the server failed.
    TExcepInfo Info;
    Info.Code = E_OUTOFMEMORY;
    Info.Description = vcl::Format(SNoInstanceThread, E.what());
    SetErrorInfo(Info);
    return E_OUTOFMEMORY;
  }
  if (HandOver->Semaphore.WaitFor(vcl::INFINITE) != vcl::TWaitResult::wrSignaled) return E_FAIL;
  if (Failed(HandOver->CreateResult)) {
    if (HandOver->HasErrorInfo) SetErrorInfo(HandOver->ErrorInfo);
    return HandOver->CreateResult;
  }
  TComPtr<IDispatch> Instance;
  HRESULT Result = CoGetInterfaceAndReleaseStream(HandOver->Stream, IID, Instance);
  if (Succeeded(Result)) *Obj = Instance.Detach();
  return Result;
}

TApartmentThread::TApartmentThread(TCreateInstanceProc CreateInstanceProc, TThreadedClassFactory* Factory,
                                   IUnknown* UnkOuter, const GUID& IID, std::shared_ptr<THandOver> HandOver)
    : vcl::TThread(false),
      FCreateInstanceProc(CreateInstanceProc),
      FFactory(Factory),
      FUnkOuter(UnkOuter),
      FIID(IID),
      FHandOver(std::move(HandOver)) {
  SetFreeOnTerminate(true);
}

namespace {

// The thread's apartment for the scope: initialised on entry, ended on every
// way out, so that clients still holding a reference are disconnected and the
// instance is destroyed on this thread even when the body raises.
class TApartmentScope {
 public:
  TApartmentScope() { CoInitialize(); }
  ~TApartmentScope() { CoUninitialize(); }
  TApartmentScope(const TApartmentScope&) = delete;
  TApartmentScope& operator=(const TApartmentScope&) = delete;
};

// Releases the hand-over's semaphore when the creation step ends, however it
// ends, so that the factory never waits for a thread that has stopped.
class THandOverRelease {
 public:
  explicit THandOverRelease(TApartmentThread::THandOver& HandOver) : FHandOver(HandOver) {}
  ~THandOverRelease() { FHandOver.Semaphore.Release(); }
  THandOverRelease(const THandOverRelease&) = delete;
  THandOverRelease& operator=(const THandOverRelease&) = delete;

 private:
  TApartmentThread::THandOver& FHandOver;
};

// The failure that the creation step records when something raises past the
// creation routine (which answers its own exceptions with a result code).
void RecordCreationFailure(TApartmentThread::THandOver& HandOver) {
  HandOver.CreateResult = E_UNEXPECTED;
  HandOver.ErrorInfo = TExcepInfo();
  HandOver.ErrorInfo.Code = E_UNEXPECTED;
  try {
    throw;
  } catch (const std::exception& E) {
    HandOver.ErrorInfo.Description = E.what();
  } catch (...) {
    HandOver.ErrorInfo.Description = SInstanceThreadUnknownError;
  }
  HandOver.HasErrorInfo = true;
}

}  // namespace

void TApartmentThread::Execute() {
  // Declared in this order so that the instance's reference goes before the
  // apartment ends.
  TApartmentScope Apartment;
  TComPtr<IUnknown> Object;
  bool Serve = false;
  {
    std::shared_ptr<THandOver> HandOver = std::move(FHandOver);
    THandOverRelease Release(*HandOver);
    try {
      void* Raw = nullptr;
      ClearErrorInfo();
      HandOver->CreateResult = FCreateInstanceProc(*FFactory, FUnkOuter.Get(), FIID, &Raw);
      if (Succeeded(HandOver->CreateResult)) {
        Object = TComPtr<IUnknown>::Attach(static_cast<IUnknown*>(Raw));
        HRESULT Marshalled = CoMarshalInterThreadInterfaceInStream(FIID, Object.Get(), HandOver->Stream);
        if (Failed(Marshalled)) HandOver->CreateResult = Marshalled;
      } else {
        HandOver->HasErrorInfo = GetErrorInfo(HandOver->ErrorInfo);
      }
    } catch (...) {
      RecordCreationFailure(*HandOver);
    }
    Serve = Succeeded(HandOver->CreateResult);
  }

  if (Serve) {
    vcl::TMessage Msg;
    while (vcl::GetMessage(Msg)) {
      // A message whose handling raises is reported and the instance goes on
      // serving: a call's own errors already travel back to its caller as
      // result codes, so what arrives here escaped a posted message.
      try {
        vcl::DispatchMessage(Msg);
      } catch (const std::exception& E) {
        vcl::Application().HandleException(nullptr, E);
      } catch (...) {
        vcl::Application().HandleException(nullptr, vcl::Exception(SInstanceThreadUnknownError));
      }
      Object->AddRef();
      if (Object->Release() == 1) break;  // only this thread still refers to it
    }
  }
}

}  // namespace corvane
