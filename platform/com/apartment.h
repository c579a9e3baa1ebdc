// Apartments: a thread with a message queue that owns the objects created on
// it. Every call to such an object runs on that thread, one at a time.
//
// Exporting an object from its apartment gives an object reference
// (TObjectRef): a counted handle that any thread may hold, invoke through and
// release; this is what "marshalling an interface" means here, and what the
// transport hands to clients. Importing a reference gives a proxy: an
// IDispatch that may be used from any thread. A call through a proxy or
// InvokeObject is posted to the object's apartment and waited for (or run
// directly on the apartment's own thread); interface references in its
// arguments and result cross as proxies both ways: an object of the calling
// apartment reaches the callee as a proxy (and comes back as itself), an
// object of the callee's apartment reaches the caller as a proxy. The last
// release of a reference is carried out on the apartment's thread, so objects
// are destroyed there. A thread that is no apartment passes its objects as
// they are: they must be free-threaded.
//
// When an apartment ends (CoUninitialize), its exported references are
// dropped on its thread and every later call on them, and every call still
// waiting in its queue, fails with RPC_E_DISCONNECTED.
//
// While an apartment's thread waits for a call into another apartment, it
// runs the messages of its own queue: the callee may call back into it (an
// object passed as an argument, for one), and such calls nest inside the
// waiting one. A thread that is no apartment just blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/vcl/thread.h"

namespace com {

// An exported object: the apartment and the object's number in it. Both 0: none.
struct TObjectRef {
  uint64_t Apartment = 0;
  uint64_t Object = 0;
  bool IsNull() const { return Apartment == 0 && Object == 0; }
  friend bool operator==(const TObjectRef&, const TObjectRef&) = default;
};

// Makes the calling thread an apartment (and gives it its message queue).
// S_OK the first time, S_FALSE for a nested call.
HRESULT CoInitialize();
// Ends the calling thread's apartment at the call that matches the first
// CoInitialize (see above). Leaves the thread without message queue.
void CoUninitialize();
// The calling thread's apartment, or 0.
uint64_t CurrentApartment();
// The thread of a live apartment, or 0.
vcl::TThreadID ApartmentThread(uint64_t Apartment);

// One piece of work for an apartment's thread that carries everything it
// needs (a call and the means to answer it), so that handing it over costs
// the one allocation of the work itself. Destroyed after Run, or unrun when
// its apartment ended first: a work that answers someone answers in its
// destructor when Run never did.
class TApartmentWork {
 public:
  virtual ~TApartmentWork() = default;
  // On the apartment's thread. Must not throw.
  virtual void Run() noexcept = 0;

 private:
  friend struct TApartmentQueue;
  TApartmentWork* FNext = nullptr;
};

struct TApartmentQueue;

// A live apartment, found once and kept by whoever posts to it often (a
// transport session keeps one per object handle): posting through it takes
// no process-wide lock. Works posted through links run in the order posted,
// each after every message posted to the apartment's thread before it; the
// thread is woken by the first work of a batch only.
class TApartmentLink {
 public:
  TApartmentLink() = default;
  // The link of a live apartment; empty when it is gone.
  static TApartmentLink Find(uint64_t Apartment);
  explicit operator bool() const { return FQueue != nullptr; }
  // Queues Work for the apartment's thread. False when the apartment has
  // ended (or the link is empty): Work is then destroyed unrun.
  bool Post(std::unique_ptr<TApartmentWork> Work) const;

 private:
  std::shared_ptr<TApartmentQueue> FQueue;
};

// Exports Obj from the calling thread's apartment and counts one reference
// (the same object always gets the same reference). A proxy is not exported
// again: its own reference is counted once more. CO_E_NOTINITIALIZED when the
// thread is no apartment and Obj no proxy.
HRESULT ExportObject(IUnknown* Obj, TObjectRef& Ref);
// Counts one more reference; RPC_E_DISCONNECTED when the object is gone.
HRESULT AddObjectRef(const TObjectRef& Ref);
// Drops one reference; the object's apartment releases it when none is left.
void ReleaseObjectRef(const TObjectRef& Ref);
// A proxy for Ref. With AdoptRef it takes over one reference the caller
// holds; otherwise it counts one of its own. Its last release drops it.
HRESULT ImportObject(const TObjectRef& Ref, bool AdoptRef, TComPtr<IDispatch>& Proxy);
// The reference that Obj stands for when it is a proxy.
bool ProxyObjectRef(IUnknown* Obj, TObjectRef& Ref);

// Calls a member of an exported object from any thread, by dispatch id or
// (InvokeObjectByName) by member name. Interfaces in Args cross as proxies (see
// above); those in Args and Result come back as proxies, or as the objects
// themselves when they belong to the calling apartment. ExcepInfo receives
// the error information of a failure.
HRESULT InvokeObject(const TObjectRef& Ref, TDispID DispID, uint16_t Flags, std::span<Variant> Args,
                     Variant* Result, TExcepInfo* ExcepInfo);
HRESULT InvokeObjectByName(const TObjectRef& Ref, std::string_view Name, uint16_t Flags,
                           std::span<Variant> Args, Variant* Result, TExcepInfo* ExcepInfo);

// Runs Proc on the apartment's thread and waits for its result; runs it
// directly on that thread. RPC_E_DISCONNECTED when the apartment is gone or
// ends before Proc ran. An exception from Proc becomes RPC_E_SERVERFAULT.
HRESULT RunInApartment(uint64_t Apartment, const std::function<HRESULT()>& Proc);

// Replaces every interface reference in V (arrays included) that is not a
// proxy by a proxy exported from the calling thread's apartment, and every
// proxy for an object of this apartment by the object itself.
void MarshalVariant(Variant& V);
void UnmarshalVariant(Variant& V);

// The stream of CoMarshalInterThreadInterfaceInStream: one reference in
// transit between threads. A stream that is never read drops its reference.
class TMarshalStream {
 public:
  TMarshalStream() = default;
  TMarshalStream(TMarshalStream&& O) noexcept : FRef(O.FRef), FIID(O.FIID) { O.FRef = {}; }
  TMarshalStream& operator=(TMarshalStream&& O) noexcept;
  TMarshalStream(const TMarshalStream&) = delete;
  TMarshalStream& operator=(const TMarshalStream&) = delete;
  ~TMarshalStream() { Clear(); }
  bool IsEmpty() const { return FRef.IsNull(); }
  void Clear();

 private:
  friend HRESULT CoMarshalInterThreadInterfaceInStream(const GUID&, IUnknown*, TMarshalStream&);
  friend HRESULT CoGetInterfaceAndReleaseStream(TMarshalStream&, const GUID&, TComPtr<IDispatch>&);
  TObjectRef FRef;
  GUID FIID;
};

// Marshals Obj's interface IID (checked here, on its own thread) into Stream.
HRESULT CoMarshalInterThreadInterfaceInStream(const GUID& IID, IUnknown* Obj, TMarshalStream& Stream);
// Unmarshals the stream into a proxy (or the object itself on its own
// apartment's thread) and empties the stream. Across apartments an object is
// reached through IDispatch: Obj is its dispatch interface whatever IID the
// stream was made with.
HRESULT CoGetInterfaceAndReleaseStream(TMarshalStream& Stream, const GUID& IID, TComPtr<IDispatch>& Obj);

}  // namespace com
