// The server end of the wire: one gRPC service whose Session stream carries
// every request of one client connection (see protocol/corvane.proto).
//
// Requests are answered by the class objects and apartments of the
// automation runtime (platform/com): instances are created through the
// registered class objects, calls run on the thread of the object's
// apartment in arrival order, and the references a session holds are
// released when it ends (client closed, connection lost, keep-alive missed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/vcl/sysutils.h"

namespace remoting {

VCL_DECLARE_EXCEPTION(ERemotingError, vcl::Exception);

// Files in PEM form.
struct TServerTlsOptions {
  std::string CertificateFile;  // the server's certificate chain
  std::string KeyFile;          // its private key
  // When set, a client must present a certificate signed by one of these
  // authorities; otherwise client certificates are not asked for.
  std::string ClientCAFile;
  bool Enabled() const { return !CertificateFile.empty() || !KeyFile.empty(); }
};

struct TServerOptions {
  // Address to listen on. Plain TCP is allowed only on loopback addresses;
  // any other address needs TLS or AllowInsecure.
  std::string Address = "127.0.0.1";
  int Port = 0;  // 0: a free port, see TRemotingServer::Port
  TServerTlsOptions Tls;
  bool AllowInsecure = false;
  // Largest message in either direction, bytes, once a session is trusted
  // (see trust.h).
  int MaxMessageSize = 256 * 1024 * 1024;
  // Largest request of a session that is not trusted yet (before login).
  int MaxUntrustedMessageSize = 1024 * 1024;
  // Per session: requests received and not answered yet, and answer bytes
  // not yet written to the client. Reading from the session pauses at either
  // limit; apartment threads wait before adding answers beyond the second.
  int MaxCallsInFlight = 64;
  int64_t MaxAnswerBytesInFlight = 64 * 1024 * 1024;
  // Instances created through one session and held by it, and by all
  // sessions together; a creation beyond either is refused. Zero: no limit.
  int MaxSessionInstances = 64;
  int MaxInstances = 1000;
  // Memory the transport may take for its connections and streams, bytes
  // (a gRPC resource quota: beyond it, reads and new streams wait).
  int64_t TransportMemory = 512 * 1024 * 1024;
  // Streams one connection may have open at once; a client needs one.
  int MaxStreamsPerConnection = 4;
  // A session that receives nothing and has nothing written for this long
  // ends, unless calls of it are still running; zero: never.
  std::chrono::milliseconds KeepAliveTimeout{std::chrono::seconds(90)};
  // Also serve on this Unix-domain socket, for clients on this machine (local
  // activation). Its directory is created with mode 0700, or must already be
  // this user's and closed to others: only this user can reach the socket,
  // and nobody else can take its place. Empty: TCP only.
  std::string LocalSocket;
  // Threads that create instances (creation blocks until the instance exists).
  int CreationThreads = 8;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(std::string_view Address);

class TRemotingServer {
 public:
  explicit TRemotingServer(TServerOptions Options);
  // Shuts down.
  ~TRemotingServer();
  TRemotingServer(const TRemotingServer&) = delete;
  TRemotingServer& operator=(const TRemotingServer&) = delete;

  // Starts listening. Raises ERemotingError when the options are refused
  // (plain TCP off loopback without AllowInsecure, unreadable TLS files) or
  // the address cannot be bound.
  void Start();
  // Ends every session (releasing its references) and stops listening. Blocks
  // until the transport is down.
  void Shutdown();
  // From now on a new session is refused at once (status UNAVAILABLE); the
  // sessions already open go on until they end or Shutdown. Safe from any
  // thread; cannot be undone.
  void StopAccepting();

  // The port listened on (the chosen one when Options.Port was 0).
  int Port() const;
  // "address:port" as clients on this machine reach it.
  std::string Endpoint() const;
  // "address:port" as bound: "*:port" for every address.
  std::string ListenAddress() const;
  // "unix:PATH" of the local socket, or empty when there is none.
  std::string LocalEndpoint() const;
  size_t SessionCount() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace remoting
