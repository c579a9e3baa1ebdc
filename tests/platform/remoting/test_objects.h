// The automation class that the remoting tests reach through the wire, served
// by remoting_test_server. Test code only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/comobj.h"
#include "platform/vcl/classes.h"

namespace remoting::testing {

constexpr com::GUID CLSID_TestInstance = com::GUIDOf("{6A1D3E40-2B7C-4F59-8E21-9C0B4D7A5E10}");
constexpr const char* kTestProgID = "RemotingTest.TestInstance";

class ITestChild : public com::IDispatch {
  COM_INTERFACE("{6A1D3E40-2B7C-4F59-8E21-9C0B4D7A5E12}", com::IDispatch)
 public:
  static const com::TInterfaceInfo& TypeInfo();
  virtual std::string Name() = 0;
  virtual void SetName(const std::string& Value) = 0;
  virtual int32_t ThreadID() = 0;
};

class ITestInstance : public com::IDispatch {
  COM_INTERFACE("{6A1D3E40-2B7C-4F59-8E21-9C0B4D7A5E11}", com::IDispatch)
 public:
  static const com::TInterfaceInfo& TypeInfo();
  virtual int32_t ThreadID() = 0;
  virtual com::Variant Echo(const com::Variant& Value) = 0;
  virtual int16_t Small(int16_t Value) = 0;
  virtual void Nothing() = 0;
  // Sleeps Milliseconds and returns [start, end] in microseconds of the
  // server's monotonic clock.
  virtual com::Variant Hold(int32_t Milliseconds) = 0;
  virtual void Fail(int32_t Code, const std::string& Text) = 0;
  virtual void FailPlain(const std::string& Text) = 0;
  virtual com::TComPtr<ITestChild> NewChild(const std::string& Name) = 0;
  // An array [child, "text", child] of variants.
  virtual com::Variant Children() = 0;
  // The name of a child passed back in.
  virtual std::string ChildName(const com::TComPtr<ITestChild>& Child) = 0;
  virtual double Divide(double A, double B, double& Remainder) = 0;
  virtual com::Variant Bytes(int32_t Count) = 0;
  // Posts the quit message to this instance's thread.
  virtual void Quit() = 0;
  // [live instances, destroyed on their own thread, destroyed elsewhere, live children]
  virtual com::Variant Stats() = 0;
  virtual int32_t ProcessID() = 0;
  // Marks the calling session trusted (what a login does); true when it was.
  virtual bool Login() = 0;
};

}  // namespace remoting::testing
