// The transport through which clients reach the server's class objects: the
// gRPC listener of the wire (platform/remoting). Plain TCP is accepted on
// loopback addresses only; any other address needs TLS or AllowInsecure.
#pragma once

#include <memory>
#include <string>

#include "app/CommandLine.h"

namespace corvane {

class TTransport {
 public:
  explicit TTransport(TListenOptions Options);
  // Stops listening: every session ends and releases the references it held.
  ~TTransport();
  TTransport(const TTransport&) = delete;
  TTransport& operator=(const TTransport&) = delete;

  // Starts listening. Raises when the options are refused or the address
  // cannot be bound.
  void Start();
  // Ends every session (releasing the references it held) and stops
  // listening; blocks until the transport is down.
  void Stop();
  // Refuses every new session from now on; the open ones go on. For the
  // shutdown, before it waits for the last server instance. Safe from any
  // thread.
  void StopAccepting();
  bool Listening() const;
  // "address:port" as clients reach it (the chosen port when the options
  // asked for any free one).
  std::string Endpoint() const;
  // "address:port" as bound ("*:port" for every address), for the start-up line.
  std::string ListenAddress() const;
  // "unix:PATH" of the local socket, or empty.
  std::string LocalEndpoint() const;

 private:
  struct TImpl;
  TListenOptions FOptions;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace corvane
