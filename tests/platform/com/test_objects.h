// Automation objects shared by the tests of the runtime.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/com/comobj.h"
#include "platform/vcl/messages.h"
#include "platform/vcl/sysutils.h"

namespace com::testing {

class ICalc : public IDispatch {
  COM_INTERFACE("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2F01}", IDispatch)
  static const TInterfaceInfo& TypeInfo();
  virtual int32_t Add(int32_t A, int32_t B) = 0;
  virtual std::string Name() = 0;
  virtual void SetName(const std::string& Value) = 0;
  virtual void Fail(const std::string& Message) = 0;
  virtual void FailWithCode(int32_t Code) = 0;
  virtual double Divide(double A, double B, double& Remainder) = 0;
  virtual int32_t ThreadID() = 0;
  virtual TComPtr<ICalc> Child() = 0;
  virtual Variant Echo(const Variant& Value) = 0;
  virtual int16_t Small(int16_t Value) = 0;
  // Calls ThreadID on Obj: the thread that Obj's calls run on.
  virtual int32_t ThreadOf(const Variant& Obj) = 0;
};

// Derived interface: its own dispatch ids never repeat the base's.
class ICalcEx : public ICalc {
  COM_INTERFACE("{0B7F2C10-5A41-4E43-9D51-7C1A3E6B2F02}", ICalc)
  static const TInterfaceInfo& TypeInfo();
  virtual int32_t Twice(int32_t A) = 0;
};

// Counts live calculators; each records the thread it was destroyed on.
struct TCalcStats {
  std::atomic<int> Alive{0};
  std::atomic<vcl::TThreadID> DestroyedOn{0};
};
TCalcStats& CalcStats();

class TCalc : public TAutoObject<ICalcEx> {
 public:
  TCalc();
  ~TCalc() override;
  int32_t Add(int32_t A, int32_t B) override { return A + B; }
  std::string Name() override { return FName; }
  void SetName(const std::string& Value) override { FName = Value; }
  void Fail(const std::string& Message) override;
  void FailWithCode(int32_t Code) override;
  double Divide(double A, double B, double& Remainder) override;
  int32_t ThreadID() override { return vcl::GetCurrentThreadId(); }
  TComPtr<ICalc> Child() override;
  Variant Echo(const Variant& Value) override { return Value; }
  int16_t Small(int16_t Value) override { return Value; }
  int32_t ThreadOf(const Variant& Obj) override;
  int32_t Twice(int32_t A) override { return 2 * A; }

 private:
  std::string FName;
};

extern const TTypeLibInfo CalcLib;

// A thread that is an apartment: it runs Setup on itself, then its message
// loop until the quit message, then ends the apartment.
class TTestApartment {
 public:
  TTestApartment();
  ~TTestApartment();
  vcl::TThreadID ThreadID() const { return FThreadID; }
  uint64_t Apartment() const { return FApartment; }
  // Runs Proc on the thread and waits.
  void Run(const std::function<void()>& Proc);
  // Creates a calculator there and exports it.
  TObjectRef NewCalc();
  void Quit();
  void Join();

 private:
  std::thread FThread;
  std::atomic<vcl::TThreadID> FThreadID{0};
  std::atomic<uint64_t> FApartment{0};
};

}  // namespace com::testing
