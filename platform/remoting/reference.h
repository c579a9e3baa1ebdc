// A plain gRPC echo over one bidirectional stream, with the same transport
// settings as the wire: what the wire's benchmarks measure themselves against.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace remoting {

class TReferenceEchoServer {
 public:
  TReferenceEchoServer();
  ~TReferenceEchoServer();
  // Listens on a free loopback port.
  void Start();
  int Port() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Where the server answers: on the transport's thread (Direct), or after
// handing each request to one worker thread (Hop).
enum class TEchoPath { Direct, Hop };

class TReferenceEchoClient {
 public:
  explicit TReferenceEchoClient(int Port, TEchoPath Path = TEchoPath::Direct);
  ~TReferenceEchoClient();
  // Sends Payload and waits for its echo.
  void Echo(const std::string& Payload);
  // Sends a small request and waits for ReplySize bytes.
  void Fetch(size_t ReplySize);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// The size of the session message that calls a member by dispatch id without
// arguments (what wire.call_roundtrip sends).
size_t EmptyCallMessageSize();

}  // namespace remoting
