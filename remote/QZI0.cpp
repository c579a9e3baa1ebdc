// The entry points of libQZI0.so that a host calls to register the library:
// they enter its type library in the registry store, with the library's own
// file as its path, or remove it. Nothing else is exported.
#include <dlfcn.h>

#include <exception>
#include <string>

#include "platform/com/hresult.h"
#include "remote/QZI0_TLB.h"

#define QZI0_API extern "C" __attribute__((visibility("default")))

namespace {

std::string ThisLibraryPath() {
  Dl_info Info{};
  if (dladdr(reinterpret_cast<void*>(&ThisLibraryPath), &Info) && Info.dli_fname) return Info.dli_fname;
  return "libQZI0.so";
}

com::HRESULT Register(bool Value) noexcept {
  try {
    corvane::RegisterQZI0(Value, ThisLibraryPath());
    return com::S_OK;
  } catch (const std::exception&) {
    return com::E_FAIL;
  }
}

}  // namespace

QZI0_API com::HRESULT DllRegisterServer() { return Register(true); }
QZI0_API com::HRESULT DllUnregisterServer() { return Register(false); }
