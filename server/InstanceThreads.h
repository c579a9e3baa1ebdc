// Instance threads: every instance a client creates lives on a thread of its
// own, which creates it, serves every call to it as an apartment and destroys it.
//
// - TApartmentClassFactory: the component factory that also registers the
//   class's "ThreadingModel" = "Apartment".
// - TThreadedClassFactory: creates each instance on a new TApartmentThread and
//   hands the caller a reference to it (reached on the thread that registered
//   the class object, the main thread).
// - TApartmentThread: hosts one instance: creates it, runs the message loop
//   until the quit message or until only the thread still refers to the
//   instance, then releases it and ends its apartment, which disconnects any
//   client still holding a reference and destroys the instance on this thread.
//   The release and the end of the apartment happen on every way out of the
//   thread's body; a message whose handling raises goes to the application's
//   exception handling and the loop goes on serving. A creation step that
//   raises past the creation routine is answered to the factory as
//   E_UNEXPECTED with the error's text.
#pragma once

#include <memory>

#include "platform/com/apartment.h"
#include "platform/com/comobj.h"
#include "platform/vcl/syncobjs.h"
#include "platform/vcl/thread.h"

namespace corvane {

class TApartmentClassFactory : public com::TComponentFactory {
 public:
  using com::TComponentFactory::TComponentFactory;
  // The base registration or unregistration; registering also writes
  // "ThreadingModel" = "Apartment" into "CLSID\{class identifier}".
  void UpdateRegistry(bool Register) override;
};

class TThreadedClassFactory;

// The base factory's own instance creation: (factory, outer unknown, interface
// id, out object) -> result code.
using TCreateInstanceProc = com::HRESULT (*)(com::TComObjectFactory& Factory, com::IUnknown* UnkOuter,
                                             const com::GUID& IID, void** Obj);

class TThreadedClassFactory : public TApartmentClassFactory {
 public:
  using TApartmentClassFactory::TApartmentClassFactory;
  // Starts a TApartmentThread, waits without limit until it has created the
  // instance, and returns its failure or the instance's reference.
  com::HRESULT CreateInstance(com::IUnknown* UnkOuter, const com::GUID& IID, void** Obj) override;
};

class TApartmentThread : public vcl::TThread {
 public:
  // What the thread hands to the factory. It is shared by the two, so that a
  // thread that ends (and frees itself) at once never takes it away before
  // the factory has read it.
  struct THandOver {
    // Unnamed, initial count 0, maximum 1; released once, when creation has finished.
    vcl::TSemaphore Semaphore{0, 1};
    // The created interface, marshalled for use on another thread.
    com::TMarshalStream Stream;
    com::HRESULT CreateResult = com::S_OK;
    // The error information of a failed creation.
    com::TExcepInfo ErrorInfo;
    bool HasErrorInfo = false;
  };

  // Frees itself when its body ends. Create with vcl::TThread::New, which starts it.
  TApartmentThread(TCreateInstanceProc CreateInstanceProc, TThreadedClassFactory* Factory,
                   com::IUnknown* UnkOuter, const com::GUID& IID, std::shared_ptr<THandOver> HandOver);

 protected:
  void Execute() override;

 private:
  TCreateInstanceProc FCreateInstanceProc;
  TThreadedClassFactory* FFactory;
  // Held referenced until the thread object is freed.
  com::TComPtr<com::IUnknown> FUnkOuter;
  com::GUID FIID;
  std::shared_ptr<THandOver> FHandOver;
};

}  // namespace corvane
