// Tools of the hostile-client tests: a raw session stream that sends any
// message and reads only when asked, a raw HTTP/2 connection, and the
// resident memory of the server process.
#pragma once

// gRPC first: see platform/remoting/internal/grpc.h.
#include "platform/remoting/internal/grpc.h"
#include "platform/remoting/internal/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace remoting::testing {

// Resident memory of a process, MB (0 when it is gone).
inline int64_t ResidentMB(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  std::string Key;
  while (In >> Key) {
    if (Key == "VmRSS:") {
      int64_t KB = 0;
      In >> KB;
      return KB / 1024;
    }
    In.ignore(1 << 20, '\n');
  }
  return 0;
}

// One session stream driven message by message.
class TRawSession {
 public:
  explicit TRawSession(int Port, int MaxMessage = 512 * 1024 * 1024) {
    grpc::ChannelArguments Args;
    Args.SetMaxReceiveMessageSize(MaxMessage);
    Args.SetMaxSendMessageSize(MaxMessage);
    // A channel of its own, not shared with other sessions of the process.
    Args.SetInt("grpc.use_local_subchannel_pool", 1);
    Args.SetString("grpc.primary_user_agent", "hostile-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    FChannel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(Port), grpc::InsecureChannelCredentials(), Args);
    FStub = wire::Corvane::NewStub(FChannel);
    FStream = FStub->Session(&FContext);
  }
  ~TRawSession() {
    FContext.TryCancel();
    if (FStream) FStream->Finish();
  }

  bool Send(const wire::ClientMessage& M) { return FStream->Write(M); }
  bool Read(wire::ServerMessage& M) { return FStream->Read(&M); }
  bool Close() { return FStream->WritesDone(); }
  grpc::Status Finish() {
    grpc::Status S = FStream->Finish();
    FStream.reset();
    return S;
  }

  // Sends CreateInstance of the class CLSID (braced text) with CallID; the
  // handle of the new instance, or 0 (Fault then holds the answer).
  uint64_t Create(uint64_t CallID, const std::string& CLSID, wire::Fault* Fault = nullptr) {
    wire::ClientMessage M;
    M.set_call_id(CallID);
    M.mutable_create_instance()->set_clsid(CLSID);
    if (!Send(M)) return 0;
    wire::ServerMessage R;
    if (!Read(R)) return 0;
    if (R.has_fault()) {
      if (Fault) *Fault = R.fault();
      return 0;
    }
    return R.result().value().object();
  }

  static wire::ClientMessage Invoke(uint64_t CallID, uint64_t Object, const std::string& Name,
                                    std::vector<wire::Variant> Args = {}) {
    wire::ClientMessage M;
    M.set_call_id(CallID);
    wire::Invoke* I = M.mutable_invoke();
    I->set_object(Object);
    I->set_name(Name);
    I->set_invoke_kind(1);
    for (wire::Variant& A : Args) *I->add_args() = std::move(A);
    return M;
  }
  static wire::Variant Int(int32_t V) {
    wire::Variant W;
    W.set_type(3);
    W.set_int_value(V);
    return W;
  }
  static wire::Variant Text(std::string V) {
    wire::Variant W;
    W.set_type(8);
    W.set_string_value(std::move(V));
    return W;
  }

  // Sends one invoke and reads its answer.
  wire::ServerMessage Call(uint64_t CallID, uint64_t Object, const std::string& Name,
                           std::vector<wire::Variant> Args = {}) {
    wire::ServerMessage R;
    if (Send(Invoke(CallID, Object, Name, std::move(Args)))) Read(R);
    return R;
  }

 private:
  std::shared_ptr<grpc::Channel> FChannel;
  std::unique_ptr<wire::Corvane::Stub> FStub;
  grpc::ClientContext FContext;
  std::unique_ptr<grpc::ClientReaderWriter<wire::ClientMessage, wire::ServerMessage>> FStream;
};

// A plain TCP connection that speaks HTTP/2 frames by hand.
class TRawHttp2 {
 public:
  explicit TRawHttp2(int Port) {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<uint16_t>(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
      ::close(FSocket);
      FSocket = -1;
      return;
    }
    int One = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    // A server that stops reading does not hold the attacker forever.
    timeval Limit{0, 200 * 1000};
    ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
    std::string Out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    Frame(Out, 4, 0, 0, "");  // SETTINGS, none changed
    Write(Out);
  }
  ~TRawHttp2() {
    if (FSocket >= 0) ::close(FSocket);
  }
  bool Connected() const { return FSocket >= 0; }

  // Opens Count streams of the session method and resets each at once, in
  // one write; false once the server closed the connection.
  bool OpenAndReset(int Count) {
    std::string Out;
    for (int I = 0; I < Count; ++I) {
      const uint32_t Id = FNextStream;
      FNextStream += 2;
      Frame(Out, 1, 0x4, Id, Headers());  // HEADERS, END_HEADERS
      Frame(Out, 3, 0, Id, std::string("\0\0\0\x8", 4));  // RST_STREAM CANCEL
    }
    Drain();
    return Write(Out);
  }

 private:
  static void Frame(std::string& Out, uint8_t Type, uint8_t Flags, uint32_t Stream, const std::string& Payload) {
    const uint32_t N = static_cast<uint32_t>(Payload.size());
    const char Head[9] = {char(N >> 16), char(N >> 8), char(N), char(Type), char(Flags),
                          char((Stream >> 24) & 0x7F), char(Stream >> 16), char(Stream >> 8), char(Stream)};
    Out.append(Head, 9);
    Out += Payload;
  }
  // HPACK without the dynamic table: indexed and literal fields only.
  static std::string Headers() {
    static const std::string H = [] {
      std::string B;
      B += char(0x83);  // :method POST
      B += char(0x86);  // :scheme http
      auto Literal = [&B](uint8_t NameIndex, const std::string& Name, const std::string& Value) {
        B += char(NameIndex);  // literal without indexing
        if (NameIndex == 0) {
          B += char(Name.size());
          B += Name;
        }
        B += char(Value.size());
        B += Value;
      };
      Literal(0x04, "", "/corvane.wire.Corvane/Session");
      Literal(0x01, "", "127.0.0.1");
      Literal(0, "content-type", "application/grpc");
      Literal(0, "te", "trailers");
      return B;
    }();
    return H;
  }
  bool Write(const std::string& Out) {
    size_t Done = 0;
    while (Done < Out.size()) {
      ssize_t N = ::send(FSocket, Out.data() + Done, Out.size() - Done, MSG_NOSIGNAL);
      if (N <= 0) return false;
      Done += static_cast<size_t>(N);
    }
    return true;
  }
  // Reads what the server sent, so that its writes never block; acknowledges
  // its settings once.
  void Drain() {
    char Buf[65536];
    for (;;) {
      ssize_t N = ::recv(FSocket, Buf, sizeof Buf, MSG_DONTWAIT);
      if (N <= 0) break;
      if (!FAcked) {
        std::string Ack;
        Frame(Ack, 4, 0x1, 0, "");
        Write(Ack);
        FAcked = true;
      }
    }
  }

  int FSocket = -1;
  uint32_t FNextStream = 1;
  bool FAcked = false;
};

}  // namespace remoting::testing
