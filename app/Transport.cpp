/*
 * Puts the platform's remoting server behind TTransport: the listen options are copied field by
 * field into server options. A Listening flag, set only after a successful Start, makes Stop
 * idempotent and makes the destructor do nothing if the server never started. The endpoint queries
 * return configured values until the server listens.
 */
#include "app/Transport.h"

#include <utility>

#include "platform/remoting/client.h"
#include "platform/remoting/server.h"

namespace corvane {

// A client that connects to its default port then finds a server started without --port.
static_assert(DefaultListenPort == remoting::kDefaultPort, "clients connect to the server's default port");

struct TTransport::TImpl {
  explicit TImpl(const TListenOptions& Options) : Server(ServerOptions(Options)) {}
  static remoting::TServerOptions ServerOptions(const TListenOptions& Options) {
    remoting::TServerOptions Result;
    Result.Address = Options.Address;
    Result.Port = Options.Port;
    Result.Tls.CertificateFile = Options.CertificateFile;
    Result.Tls.KeyFile = Options.KeyFile;
    Result.Tls.ClientCAFile = Options.ClientCAFile;
    Result.AllowInsecure = Options.AllowInsecure;
    Result.MaxSessionInstances = Options.MaxSessionInstances;
    Result.MaxInstances = Options.MaxInstances;
    Result.LocalSocket = Options.LocalSocket;
    return Result;
  }
  remoting::TRemotingServer Server;
  bool Listening = false;
};

TTransport::TTransport(TListenOptions Options) : FOptions(std::move(Options)), FImpl(std::make_unique<TImpl>(FOptions)) {}

TTransport::~TTransport() { Stop(); }

void TTransport::Start() {
  FImpl->Server.Start();
  // If Start throws, Listening stays false, so neither Stop nor the destructor calls Shutdown.
  FImpl->Listening = true;
}

void TTransport::Stop() {
  // A Stop after an earlier Stop, or the destructor after an explicit Stop, does nothing.
  if (!FImpl->Listening) return;
  FImpl->Listening = false;
  FImpl->Server.Shutdown();
}

// Listening stays true, so a later Stop still shuts the server down.
void TTransport::StopAccepting() { FImpl->Server.StopAccepting(); }

bool TTransport::Listening() const { return FImpl->Listening; }

std::string TTransport::Endpoint() const {
  return FImpl->Listening ? FImpl->Server.Endpoint() : FOptions.Address + ":" + std::to_string(FOptions.Port);
}

// Empty before Start; RegisterEndpoint then falls back to the TCP endpoint.
std::string TTransport::LocalEndpoint() const { return FImpl->Listening ? FImpl->Server.LocalEndpoint() : ""; }

std::string TTransport::ListenAddress() const {
  return FImpl->Listening ? FImpl->Server.ListenAddress() : Endpoint();
}

}  // namespace corvane
