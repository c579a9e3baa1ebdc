// The client end of the wire: a connection to a server (one Session stream)
// and the proxies of the objects created through it.
//
// A proxy is an IDispatch: calls by dispatch id or by name go to the server
// and wait for their answer; objects in results arrive as proxies of the same
// connection. A proxy keeps its connection open; the last release of a proxy
// gives its reference back to the server. When the connection is lost, every
// call fails with RPC_E_DISCONNECTED.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/remoting/server.h"

namespace remoting {

// The port a server listens on when nothing else is said.
constexpr int kDefaultPort = 8211;

// Files in PEM form.
struct TClientTlsOptions {
  bool Enabled = false;
  std::string RootCAFile;        // authorities that sign the server's certificate; empty: the system's
  std::string CertificateFile;   // the client's own certificate, when the server asks for one
  std::string KeyFile;
  std::string ServerNameOverride;  // the name checked against the certificate, when not the host
};

struct TConnectOptions {
  // A host name or address, or "unix:PATH" for a server's local socket.
  std::string Host = "127.0.0.1";
  int Port = kDefaultPort;
  TClientTlsOptions Tls;
  int MaxMessageSize = 256 * 1024 * 1024;
  // A keep-alive request goes out when the connection was idle this long; zero: never.
  std::chrono::milliseconds KeepAliveInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
};

// The dispatch interface of a remote object, with calls by name in one round trip.
class IRemoteObject : public com::IDispatch {
  COM_INTERFACE("{3C1F9E52-7A0B-4F1D-8E6A-2B5C9D0E4F11}", com::IDispatch)
  virtual com::HRESULT InvokeByName(std::string_view Name, uint16_t Flags, std::span<com::Variant> Args,
                                    com::Variant* Result, com::TExcepInfo* ExcepInfo) = 0;
};

class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  // Connects and opens the session; raises ERemotingError "Cannot connect to
  // %s: %s" when the server cannot be reached (or refuses the TLS handshake)
  // within the connect time-out.
  static std::shared_ptr<TConnection> Connect(const TConnectOptions& Options);
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Creates an instance on the server; raises EOleException on failure.
  com::TComPtr<com::IDispatch> CreateInstance(const com::GUID& CLSID);
  com::TComPtr<com::IDispatch> CreateInstance(std::string_view ProgID);

  // Ends the session: the server releases every reference it held for it.
  void Close();
  bool Connected() const;
  std::string Endpoint() const;

  struct TImpl;

 private:
  TConnection();
  std::unique_ptr<TImpl> FImpl;
};

// Calls a member by name: one round trip for a remote object, GetIDsOfNames
// and Invoke for any other. Raises EOleException with the call's error
// information on failure. Out arguments are written back into Args.
com::Variant InvokeByName(com::IDispatch* Object, std::string_view Name, uint16_t Flags,
                          std::vector<com::Variant>& Args);

}  // namespace remoting
