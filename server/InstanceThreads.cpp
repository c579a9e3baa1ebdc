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

void TApartmentThread::Execute() {
  CoInitialize();
  TComPtr<IUnknown> Object;
  {
    void* Raw = nullptr;
    ClearErrorInfo();
    FHandOver->CreateResult = FCreateInstanceProc(*FFactory, FUnkOuter.Get(), FIID, &Raw);
    if (Succeeded(FHandOver->CreateResult)) {
      Object = TComPtr<IUnknown>::Attach(static_cast<IUnknown*>(Raw));
      HRESULT Marshalled = CoMarshalInterThreadInterfaceInStream(FIID, Object.Get(), FHandOver->Stream);
      if (Failed(Marshalled)) FHandOver->CreateResult = Marshalled;
    } else {
      FHandOver->HasErrorInfo = GetErrorInfo(FHandOver->ErrorInfo);
    }
  }
  const bool Serve = Succeeded(FHandOver->CreateResult);
  FHandOver->Semaphore.Release();
  FHandOver.reset();

  if (Serve) {
    vcl::TMessage Msg;
    while (vcl::GetMessage(Msg)) {
      vcl::DispatchMessage(Msg);
      Object->AddRef();
      if (Object->Release() == 1) break;  // only this thread still refers to it
    }
  }
  Object.Reset();
  CoUninitialize();
}

}  // namespace corvane
