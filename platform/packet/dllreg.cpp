// The entry points of libDBClient.so that a host calls to register the
// library: they enter its type library (with IProvider) in the registry
// store, with the library's own file as its path, or remove it.
#include <dlfcn.h>

#include <exception>
#include <string>

#include "platform/com/hresult.h"
#include "platform/packet/export.h"
#include "platform/packet/iprovider.h"

namespace {

std::string ThisLibraryPath() {
  Dl_info Info{};
  if (dladdr(reinterpret_cast<void*>(&ThisLibraryPath), &Info) && Info.dli_fname) return Info.dli_fname;
  return "libDBClient.so";
}

com::HRESULT Register(bool Value) {
  try {
    packet::RegisterDBClient(Value, ThisLibraryPath());
    return com::S_OK;
  } catch (const std::exception&) {
    return com::E_FAIL;
  }
}

}  // namespace

extern "C" DBCLIENT_API com::HRESULT DllRegisterServer() { return Register(true); }
extern "C" DBCLIENT_API com::HRESULT DllUnregisterServer() { return Register(false); }
