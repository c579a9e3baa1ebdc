#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/CloseSignals.h"
#include "app/CommandLine.h"
#include "app/Corvane.h"
#include "app/Corvane_TLB.h"
#include "app/SingleInstance.h"
#include "app/StartUp.h"
#include "app/Transport.h"
#include "app/uCorvaneConst.h"
#include "platform/com/apartment.h"
#include "platform/com/comobj.h"
#include "platform/com/registry.h"
#include "platform/engine/engine.h"
#include "platform/remoting/endpoint.h"
#include "platform/vcl/messages.h"
#include "server/bServerLists.h"
#include "support/qzFileUtil.h"

namespace corvane {

namespace {

// The main thread as the apartment of the class objects, from the COM server
// layer's initialisation to the end of the process.
class TMainApartment {
 public:
  TMainApartment() { com::CoInitialize(); }
  ~TMainApartment() { com::CoUninitialize(); }
  TMainApartment(const TMainApartment&) = delete;
  TMainApartment& operator=(const TMainApartment&) = delete;
};

void PrintLine(const std::string& Text) {
  std::printf("%s\n", Text.c_str());
  std::fflush(stdout);
}

// Enters where the server listens beside its classes' registration, so that a
// client's local activation finds the running server. A server started by
// hand serves without it when the registry cannot be written, as it does
// without its own registration.
void RegisterEndpoint(const com::TComServer& Server, const TTransport& Transport) {
  std::vector<com::GUID> Classes;
  for (const com::TComObjectFactory* Factory : Server.Factories())
    if (Factory->Instancing() != com::TClassInstancing::ciInternal) Classes.push_back(Factory->ClassID());
  if (Classes.empty()) return;
  try {
    // Local activation goes to the local socket when there is one: only this
    // user can reach it, whereas anyone on the machine could have taken the
    // TCP port first.
    const std::string Local = Transport.LocalEndpoint();
    remoting::RegisterServerEndpoint(Classes, Local.empty() ? Transport.Endpoint() : Local);
  } catch (const com::ERegistryException&) {
    if (Server.StartedByCom()) throw;
  }
}

// Steps 2 to 8, once the command line is read.
int RunServer(const TCommandLine& CommandLine) {
  TSingleInstance Mutex(InstanceMutexName(CommandLine));
  if (!Mutex.Acquire()) {
    ShowErrorBox(vcl::Format(SAlreadyRunning, SProductName));
    return ExitStartupFailed;
  }
  try {
    TMainApartment Apartment;
    com::TComServer Server;
    Server.SetTypeLib(&CorvaneTypeLib());
    // The class factory of the server module joins Server here, when that
    // module starts.
    if (!Server.Initialize(CommandLine.Switches)) return ExitSuccess;

    CheckEngineVersion();
    RegisterClientLibraries(vcl::ExtractFilePath(ExecutablePath()));

    // The administration window takes its place here, hidden: only its tray
    // icon shows at start.
    vcl::Application().Title = SProductName;
    vcl::Application().ShowMainForm = false;

    TListenOptions Listen = CommandLine.Listen;
    Listen.LocalSocket = LocalSocketPath(CommandLine, TSingleInstance::RuntimeDirectory());
    TTransport Transport(Listen);
    Transport.Start();
    PrintLine(vcl::Format(SHomeInfo, HomeDirectory()));
    RegisterEndpoint(Server, Transport);
    PrintLine(vcl::Format(CommandLine.Listen.Tls() ? SListeningTls : SListening, Transport.ListenAddress()));

    const int Status = ServeMessageLoop(&Transport);
    PrintLine(SShuttingDown);
    return Status;
  } catch (const std::exception& E) {
    ShowErrorBox(E.what());
    return ExitStartupFailed;
  }
}

}  // namespace

void CloseRequest() {
  // The window's shutdown, which arrives with the server object, first posts
  // the quit message to every live instance (TCorvane::PostQuit, under the
  // ServerList lock); no instance exists without it. The wait for the last
  // instance follows the loop.
  vcl::Application().Terminate();
}

namespace {

// Runs Wait on a helper thread and serves the calling thread's messages until
// it returns, so that the thread blocks in its message queue only: instances
// and sessions that call into the main apartment while they end are
// answered. A quit message meanwhile (a further close request) changes
// nothing. What Wait raises is raised here.
void ServeWhile(const std::function<void()>& Wait) {
  const vcl::TThreadID Self = vcl::GetCurrentThreadId();
  bool Done = false;  // this thread only
  std::exception_ptr Error;
  std::thread Waiter([&Wait, &Error, &Done, Self] {
    try {
      Wait();
    } catch (...) {
      Error = std::current_exception();
    }
    vcl::PostThreadProc(Self, [&Done] { Done = true; });
  });
  vcl::TMessage Msg;
  while (!Done) {
    if (!vcl::GetMessage(Msg)) continue;
    try {
      vcl::DispatchMessage(Msg);
    } catch (const std::exception& E) {
      vcl::Application().HandleException(nullptr, E);
    }
  }
  Waiter.join();
  if (Error) std::rethrow_exception(Error);
}

}  // namespace

int ServeMessageLoop(TTransport* Transport) {
  vcl::Application().SetMainThread();
  const vcl::TThreadID Main = vcl::Application().MainThreadID();
  {
    TCloseSignalWatcher Signals([Main] { vcl::PostThreadProc(Main, CloseRequest); });
    vcl::Application().Run();
  }
  if (Transport) Transport->StopAccepting();
  if (NoInstancesEvent.WaitFor(0) != vcl::TWaitResult::wrSignaled)
    ServeWhile([] { NoInstancesEvent.WaitFor(vcl::INFINITE); });
  if (Transport) ServeWhile([Transport] { Transport->Stop(); });
  return ExitSuccess;
}

int CorvaneMain(int Argc, char** Argv) {
  BlockCloseSignals();
  vcl::Application().SetMainThread();

  TCommandLine CommandLine;
  try {
    CommandLine = ParseCommandLine(std::vector<std::string>(Argv + 1, Argv + Argc));
  } catch (const ECommandLineError& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return ExitUsage;
  }
  switch (CommandLine.Action) {
    case TCommandAction::caHelp:
      std::fputs(UsageText(vcl::ExtractFileName(Argc > 0 ? Argv[0] : SProductName)).c_str(), stdout);
      return ExitSuccess;
    case TCommandAction::caVersion:
      PrintLine(VersionText());
      return ExitSuccess;
    case TCommandAction::caRun:
      break;
  }
  if (!CommandLine.Home.empty()) {
    SetHomeDirectory(CommandLine.Home);
    engine::SetEngineHome(CommandLine.Home);
  }
  return RunServer(CommandLine);
}

}  // namespace corvane
