/*
 * Creates automation objects and calls their members by name. CreateOleObject turns a programmatic
 * identifier into a class identifier and first probes the endpoint already registered for that
 * class. When nothing answers there, it starts the registered local server and polls the registry
 * until a new endpoint answers, the child exits, or 30 seconds pass. CreateRemoteObject connects
 * straight to a given host. TDispatchProxy sends Get, Set and Call through Invoke to the remoting
 * layer, and every failure here is raised as an OLE exception with a result code.
 */
#include "client/cpp/corvane_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

#include "client/cpp/clientconst.h"
#include "platform/com/comobj.h"
#include "platform/remoting/endpoint.h"

extern char** environ;

namespace corvane::client {

using namespace com;

namespace {

// When no description is given, the standard text of Code is used, so every raised exception has
// one; the function never returns.
[[noreturn]] void Raise(HRESULT Code, std::string Description = {}) {
  TExcepInfo Info;
  Info.Code = Code;
  Info.Description = Description.empty() ? HResultText(Code) : std::move(Description);
  RaiseOleException(Code, Info);
}

// "host", "host:port", "[v6]:port", "v6" into host and port.
void SplitEndpoint(std::string_view Text, std::string& Host, int& Port) {
  // Port is written only when the text carries one, so the caller's value stays as the default.
  std::string S(Text);
  Host = S;
  // The whole text, prefix included, is kept as the host.
  if (S.starts_with("unix:")) return;  // a local socket: no port
  // "[::1]:9000" gives host "::1" and port 9000; without a closing bracket the host is everything
  // after '['.
  if (!S.empty() && S.front() == '[') {
    size_t Close = S.find(']');
    Host = S.substr(1, Close == std::string::npos ? std::string::npos : Close - 1);
    if (Close != std::string::npos && Close + 1 < S.size() && S[Close + 1] == ':') Port = std::stoi(S.substr(Close + 2));
    return;
  }
  // "db:8080" gives host "db" and port 8080; a non-numeric port makes std::stoi throw.
  size_t Colon = S.rfind(':');
  // More than one colon means a bare IPv6 address such as "fe80::1", which is kept whole as the
  // host.
  if (Colon != std::string::npos && S.find(':') == Colon) {
    Host = S.substr(0, Colon);
    Port = std::stoi(S.substr(Colon + 1));
  }
}

// An instance through the endpoint, or nothing when nothing answers there.
TComPtr<IDispatch> TryEndpoint(const std::string& Endpoint, const GUID& CLSID, std::chrono::milliseconds Timeout) {
  // Returns an empty pointer when the endpoint text does not parse or the connection fails, so the
  // caller can go on to start the server.
  TConnectOptions O;
  try {
    SplitEndpoint(Endpoint, O.Host, O.Port);
  } catch (const std::exception&) {
    return {};
  }
  // Bounds how long a silent endpoint holds up the caller.
  O.ConnectTimeout = Timeout;
  std::shared_ptr<TConnection> C;
  try {
    C = TConnection::Connect(O);
  } catch (const remoting::ERemotingError&) {
    return {};
  }
  // Only parsing and connecting are guarded: a failure of CreateInstance itself reaches the caller
  // as an exception.
  return C->CreateInstance(CLSID);
}

// Starts Path with "-Embedding", detached from this process.
pid_t StartLocalServer(const std::string& Path) {
  // Standard input and output go to /dev/null, while standard error is inherited.
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  // The child runs in a new session, apart from this process's session.
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSID);
  std::string Exe = Path;
  std::string Switch = "-Embedding";
  // Copies are made because posix_spawn takes argv as non-const char pointers.
  char* Argv[] = {Exe.data(), Switch.data(), nullptr};
  pid_t Pid = 0;
  int Rc = posix_spawn(&Pid, Exe.c_str(), &Actions, &Attr, Argv, environ);
  posix_spawnattr_destroy(&Attr);
  posix_spawn_file_actions_destroy(&Actions);
  // Returns 0 on failure, which CreateOleObject turns into CO_E_SERVER_EXEC_FAILURE.
  return Rc == 0 ? Pid : 0;
}

}  // namespace

TComPtr<IDispatch> CreateOleObject(std::string_view ProgID) {
  GUID CLSID;
  if (Failed(CLSIDFromProgID(ProgID, CLSID))) Raise(CO_E_CLASSSTRING);
  // Each connection attempt gets 1.5 seconds.
  const auto Probe = std::chrono::milliseconds(1500);
  // Kept so that the wait loop below probes only an endpoint that differs from this one, which may
  // have been left by a server that is gone.
  std::optional<std::string> Endpoint = remoting::RegisteredEndpoint(CLSID);
  if (Endpoint)
    if (TComPtr<IDispatch> Obj = TryEndpoint(*Endpoint, CLSID, Probe)) return Obj;

  // A missing or empty server path raises REGDB_E_CLASSNOTREG before anything is started.
  std::optional<std::string> Server = remoting::RegisteredLocalServer(CLSID);
  if (!Server || Server->empty()) Raise(REGDB_E_CLASSNOTREG);
  pid_t Pid = StartLocalServer(*Server);
  if (!Pid) Raise(CO_E_SERVER_EXEC_FAILURE);
  // The server registers its endpoint once it listens.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < Deadline) {
    int Status = 0;
    // With WNOHANG, waitpid returns the pid only once the child has exited; a server that has
    // exited will not register, so waiting stops at once.
    if (waitpid(Pid, &Status, WNOHANG) == Pid) Raise(CO_E_SERVER_EXEC_FAILURE);
    std::optional<std::string> Now = remoting::RegisteredEndpoint(CLSID);
    // A registration equal to the one seen before the start is not probed again.
    if (Now && Now != Endpoint)
      if (TComPtr<IDispatch> Obj = TryEndpoint(*Now, CLSID, Probe)) return Obj;
    // Polls the registry every 50 milliseconds until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reached when no new endpoint answered within 30 seconds.
  Raise(CO_E_SERVER_EXEC_FAILURE);
}

TComPtr<IDispatch> CreateRemoteObject(std::string_view Host, const GUID& CLSID, TConnectOptions Options) {
  // Options.Port keeps its value when Host names no port; parse and connect errors are not caught
  // here and reach the caller.
  SplitEndpoint(Host, Options.Host, Options.Port);
  return TConnection::Connect(Options)->CreateInstance(CLSID);
}

Variant TDispatchProxy::Get(std::string_view Name) {
  std::vector<Variant> None;
  return Invoke(Name, DISPATCH_PROPERTYGET, None);
}

void TDispatchProxy::Set(std::string_view Name, const Variant& Value) {
  std::vector<Variant> Args{Value};
  Invoke(Name, DISPATCH_PROPERTYPUT, Args);
}

Variant TDispatchProxy::Invoke(std::string_view Name, uint16_t Kind, std::vector<Variant>& Args) {
  // An empty proxy raises E_POINTER before any call is made.
  if (!FObject) Raise(E_POINTER);
  // Args is passed by reference, so out arguments written back by the call land in the caller's
  // vector.
  return remoting::InvokeByName(FObject.Get(), Name, Kind, Args);
}

}  // namespace corvane::client
