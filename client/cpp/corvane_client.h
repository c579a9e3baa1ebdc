// The C++ client library: reaching automation objects of a Corvane server.
//
//   auto Obj = corvane::client::CreateOleObject("Corvane.Corvane");
//   corvane::client::TDispatchProxy Server(Obj);
//   Server.Call("Login", "CLERK", "secret");
//
// Objects are proxies (com::IDispatch); each keeps its connection open and
// gives its reference back to the server with its last release. Failed calls
// raise com::EOleException with the server's result code and description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/safecall.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/remoting/client.h"

namespace corvane::client {

using remoting::TClientTlsOptions;
using remoting::TConnection;
using remoting::TConnectOptions;

// Creates an instance of a class registered on this machine, by programmatic
// identifier: looks the class up in the registry store, connects to the
// endpoint its server registered and, when nothing answers there, starts the
// registered local server with "-Embedding" and waits for it to register.
// Raises EOleException: CO_E_CLASSSTRING for an unknown identifier,
// REGDB_E_CLASSNOTREG when no server is registered, CO_E_SERVER_EXEC_FAILURE
// when the server does not start.
com::TComPtr<com::IDispatch> CreateOleObject(std::string_view ProgID);

// Creates an instance on the server at Host ("name", "name:port" or
// "[v6address]:port"; the default port otherwise).
com::TComPtr<com::IDispatch> CreateRemoteObject(std::string_view Host, const com::GUID& CLSID,
                                                TConnectOptions Options = {});

// Calls members of an object by name.
class TDispatchProxy {
 public:
  TDispatchProxy() = default;
  explicit TDispatchProxy(com::TComPtr<com::IDispatch> Object) : FObject(std::move(Object)) {}

  template <class... A>
  com::Variant Call(std::string_view Name, const A&... Args) {
    std::vector<com::Variant> V{com::Variant(Args)...};
    return Invoke(Name, com::DISPATCH_METHOD, V);
  }
  com::Variant Get(std::string_view Name);
  void Set(std::string_view Name, const com::Variant& Value);
  // Out arguments are written back into Args.
  com::Variant Invoke(std::string_view Name, uint16_t Kind, std::vector<com::Variant>& Args);

  com::IDispatch* Object() const { return FObject.Get(); }
  explicit operator bool() const { return static_cast<bool>(FObject); }

 private:
  com::TComPtr<com::IDispatch> FObject;
};

}  // namespace corvane::client
