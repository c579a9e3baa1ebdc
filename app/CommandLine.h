// The command line of the corvane program: the platform's options (home
// directory, listen address, TLS, instance name, help, version) and the
// switches that the COM server layer reads.
//
// Options begin with "--" and take their value as the next argument or after
// "=" ("--home DIR", "--home=DIR"). Every other argument is handed to the COM
// server layer unchanged, which acts on the switches it knows and ignores the
// rest; an option's value is never taken for a switch.
#pragma once

#include <string>
#include <vector>

#include "platform/vcl/sysutils.h"

namespace corvane {

VCL_DECLARE_EXCEPTION(ECommandLineError, vcl::Exception);

inline constexpr const char* DefaultListenAddress = "127.0.0.1";
inline constexpr int DefaultListenPort = 8211;
inline constexpr int DefaultMaxSessionInstances = 64;
inline constexpr int DefaultMaxInstances = 1000;

// Where clients reach the server.
struct TListenOptions {
  // Plain TCP is for loopback addresses; any other address needs TLS or
  // AllowInsecure (checked by the transport when it starts).
  std::string Address = DefaultListenAddress;
  int Port = DefaultListenPort;  // 0: any free port, reported when the server starts
  std::string CertificateFile;
  std::string KeyFile;
  std::string ClientCAFile;
  bool AllowInsecure = false;
  // Instances the clients may hold: through one session, and in total (0: no limit).
  int MaxSessionInstances = DefaultMaxSessionInstances;
  int MaxInstances = DefaultMaxInstances;
  // The Unix-domain socket for clients on this machine; empty: none.
  std::string LocalSocket;
  bool Tls() const { return !CertificateFile.empty(); }
};

enum class TCommandAction { caRun, caHelp, caVersion };

struct TCommandLine {
  TCommandAction Action = TCommandAction::caRun;
  // The home directory, absolute with a trailing '/'; empty: the executable's directory.
  std::string Home;
  // Empty: the default instance.
  std::string InstanceName;
  TListenOptions Listen;
  // The arguments for the COM server layer, in their order.
  std::vector<std::string> Switches;
};

// Args without the program name. Raises ECommandLineError for an unknown
// option, a missing or invalid value, a home directory that does not exist,
// and a TLS certificate without its key (or the reverse).
TCommandLine ParseCommandLine(const std::vector<std::string>& Args);

// The help text for --help; Program is the name the program was started by.
std::string UsageText(const std::string& Program);
// The text for --version.
std::string VersionText();

// The name of the single-instance lock: the product name, with the instance
// name appended after '-' when one is given.
std::string InstanceMutexName(const TCommandLine& CommandLine);

// The local socket of the instance: "corvane.wire/NAME.sock" in RuntimeDirectory
// (a directory of this user's), NAME as for InstanceMutexName; empty without one.
std::string LocalSocketPath(const TCommandLine& CommandLine, const std::string& RuntimeDirectory);

}  // namespace corvane
