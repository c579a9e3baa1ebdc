// Arbitrary bytes as one session message to the server's dispatcher. The
// session holds a reference to an echo object in a live apartment, and a
// class object is registered, so that well-formed messages reach real calls.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "platform/com/comobj.h"
#include "platform/remoting/dispatch_harness.h"
#include "platform/vcl/messages.h"

namespace {

using namespace com;

class IEcho : public IDispatch {
  COM_INTERFACE("{7B0E5C21-94D3-4A6B-8F10-2C3D4E5F6A71}", IDispatch)
 public:
  static const TInterfaceInfo& TypeInfo() {
    static const TInterfaceInfo Info = TInterfaceBuilder<IEcho>("IEcho", nullptr)
                                           .Method(1, "Echo", &IEcho::Echo, {"Value"})
                                           .Method(2, "Swap", &IEcho::Swap, {"A", "B"})
                                           .PropertyGet(3, "Name", &IEcho::Name)
                                           .PropertyPut(3, "Name", &IEcho::SetName)
                                           .Build();
    return Info;
  }
  virtual Variant Echo(const Variant& Value) = 0;
  virtual void Swap(Variant& A, Variant& B) = 0;
  virtual std::string Name() = 0;
  virtual void SetName(const std::string& Value) = 0;
};

class TEcho : public TAutoObject<IEcho> {
 public:
  Variant Echo(const Variant& Value) override { return Value; }
  void Swap(Variant& A, Variant& B) override { A.Swap(B); }
  std::string Name() override { return FName; }
  void SetName(const std::string& Value) override { FName = Value; }

 private:
  std::string FName;
};

struct TWorld {
  TComServer Server;
  std::unique_ptr<TAutoObjectFactory<TEcho>> Factory;
  TObjectRef Echo;
  std::unique_ptr<remoting::TDispatchHarness> Harness;

  TWorld() {
    Server.SetServerName("Fuzz");
    std::promise<void> Ready;
    std::thread([this, &Ready] {
      CoInitialize();
      Factory = std::make_unique<TAutoObjectFactory<TEcho>>(&Server, "Echo", GUIDOf("{7B0E5C21-94D3-4A6B-8F10-2C3D4E5F6A70}"),
                                                            "Echo", TClassInstancing::ciMultiInstance);
      Factory->RegisterClassObject();
      TComPtr<IEcho> Obj(new TEcho());
      ExportObject(Obj.Get(), Echo);
      Ready.set_value();
      vcl::TMessage M;
      while (vcl::GetMessage(M)) vcl::DispatchMessage(M);
    }).detach();
    Ready.get_future().wait();
    Reset();
  }

  // A fresh session holding the echo object as handle 1.
  void Reset() {
    Harness = std::make_unique<remoting::TDispatchHarness>();
    AddObjectRef(Echo);
    Harness->AddObject(Echo);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TWorld* World = new TWorld();
  World->Harness->Feed(Data, Size);
  World->Harness->TakeAnswers();
  // Keep the session small and its object reachable.
  if (World->Harness->HandleCount() == 0 || World->Harness->HandleCount() > 256) World->Reset();
  return 0;
}
