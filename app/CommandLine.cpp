/*
 * Parses the program's arguments into a TCommandLine. An argument without "--" passes through
 * unchanged as a switch. An option takes its value after '=' or from the next argument, and that
 * argument is then skipped. Checks that span several options run only for the run action, after
 * the loop. The file also builds the help and version texts, the lock name and the local socket
 * path.
 */
#include "app/CommandLine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "app/uCorvaneConst.h"

#ifndef CORVANE_VERSION
// The version that VersionText reports when the build defines none.
#define CORVANE_VERSION "0.0.0"
#endif

namespace corvane {

namespace {

bool IsDirectory(const std::string& Path) {
  struct stat St{};
  return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

std::string AbsoluteDirectory(const std::string& Path) {
  if (!IsDirectory(Path)) throw ECommandLineError(vcl::Format(SHomeNotDirectory, Path));
  // Resolves links and "." or ".." parts; if realpath fails, the path is kept as given.
  std::unique_ptr<char, decltype(&std::free)> Real(::realpath(Path.c_str(), nullptr), &std::free);
  std::string Result = Real ? std::string(Real.get()) : Path;
  // The trailing '/' lets file names be appended directly.
  if (Result.empty() || Result.back() != '/') Result += '/';
  return Result;
}

int ParsePort(const std::string& Text) {
  // At most five digits and no sign keep std::stoi from overflowing. "70000" passes this check and
  // is refused by the range check below. "0" is accepted and means any free port.
  if (Text.empty() || Text.size() > 5 || Text.find_first_not_of("0123456789") != std::string::npos)
    throw ECommandLineError(vcl::Format(SBadPort, Text));
  int Port = std::stoi(Text);
  if (Port > 65535) throw ECommandLineError(vcl::Format(SBadPort, Text));
  return Port;
}

int ParseCount(const std::string& Name, const std::string& Text) {
  // Seven digits cap the value at 9999999 before the range check, so "1000001" is refused there.
  // "0" is accepted; for the limits it means no limit.
  if (Text.empty() || Text.size() > 7 || Text.find_first_not_of("0123456789") != std::string::npos)
    throw ECommandLineError(vcl::Format(SBadCount, Text, Name));
  int Count = std::stoi(Text);
  if (Count > 1000000) throw ECommandLineError(vcl::Format(SBadCount, Text, Name));
  return Count;
}

bool ValidInstanceName(std::string_view Name) {
  // Only ASCII letters, digits, '.', '_' and '-' are allowed, up to 64 characters; "." and ".."
  // alone are refused.
  if (Name.empty() || Name.size() > 64) return false;
  for (char C : Name)
    if (!((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '.' || C == '_' ||
          C == '-'))
      return false;
  return Name != "." && Name != "..";
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& Args) {
  TCommandLine Result;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& Arg = Args[I];
    // A single-dash argument such as "-regserver" lands here too.
    if (!Arg.starts_with("--")) {
      Result.Switches.push_back(Arg);
      continue;
    }
    std::string Name = Arg;
    std::optional<std::string> Inline;
    // Only the first '=' splits, so "--home=a=b" gives the value "a=b".
    if (size_t Eq = Arg.find('='); Eq != std::string::npos) {
      Name = Arg.substr(0, Eq);
      Inline = Arg.substr(Eq + 1);
    }
    auto Value = [&]() -> std::string {
      if (Inline) return *Inline;
      if (I + 1 >= Args.size()) throw ECommandLineError(vcl::Format(SMissingOptionValue, Name));
      return Args[++I];
    };
    auto NoValue = [&] {
      // A flag given a value, such as "--help=1", is reported as an unknown option.
      if (Inline) throw ECommandLineError(vcl::Format(SUnknownOption, Arg));
    };
    if (Name == "--help") {
      NoValue();
      Result.Action = TCommandAction::caHelp;
    } else if (Name == "--version") {
      NoValue();
      // --help wins in either order: --version only replaces the run action, while --help
      // overwrites any action.
      if (Result.Action == TCommandAction::caRun) Result.Action = TCommandAction::caVersion;
    } else if (Name == "--home") {
      Result.Home = Value();
    } else if (Name == "--listen") {
      Result.Listen.Address = Value();
      // "--listen=" or an empty next argument counts as a missing value.
      if (Result.Listen.Address.empty()) throw ECommandLineError(vcl::Format(SMissingOptionValue, Name));
    } else if (Name == "--port") {
      Result.Listen.Port = ParsePort(Value());
    } else if (Name == "--tls-cert") {
      Result.Listen.CertificateFile = Value();
    } else if (Name == "--tls-key") {
      Result.Listen.KeyFile = Value();
    } else if (Name == "--tls-client-ca") {
      Result.Listen.ClientCAFile = Value();
    } else if (Name == "--insecure") {
      NoValue();
      Result.Listen.AllowInsecure = true;
    } else if (Name == "--max-instances") {
      Result.Listen.MaxInstances = ParseCount(Name, Value());
    } else if (Name == "--max-session-instances") {
      Result.Listen.MaxSessionInstances = ParseCount(Name, Value());
    } else if (Name == "--instance") {
      Result.InstanceName = Value();
      if (!ValidInstanceName(Result.InstanceName))
        throw ECommandLineError(vcl::Format(SBadInstanceName, Result.InstanceName));
    } else {
      throw ECommandLineError(vcl::Format(SUnknownOption, Arg));
    }
  }
  // For help or version, the home directory and TLS files are never checked.
  if (Result.Action != TCommandAction::caRun) return Result;
  // True when exactly one of the certificate and the key is given.
  if (Result.Listen.CertificateFile.empty() != Result.Listen.KeyFile.empty())
    throw ECommandLineError(STlsPairRequired);
  if (!Result.Listen.ClientCAFile.empty() && !Result.Listen.Tls()) throw ECommandLineError(SClientCAWithoutTls);
  // Done last, so a missing home directory is reported only after every option has parsed.
  if (!Result.Home.empty()) Result.Home = AbsoluteDirectory(Result.Home);
  return Result;
}

std::string UsageText(const std::string& Program) {
  return vcl::Format(SUsage, Program, DefaultListenAddress, DefaultListenPort, DefaultMaxInstances,
                     DefaultMaxSessionInstances, SProductName);
}

std::string VersionText() { return vcl::Format(SVersionText, SProductName, CORVANE_VERSION); }

std::string LocalSocketPath(const TCommandLine& CommandLine, const std::string& RuntimeDirectory) {
  if (RuntimeDirectory.empty()) return {};
  std::string Dir = RuntimeDirectory;
  // A runtime directory of "/run/user/1000" becomes "/run/user/1000/" before the fixed part is
  // added.
  if (Dir.back() != '/') Dir += '/';
  std::string Path = Dir + "corvane.wire/" + InstanceMutexName(CommandLine) + ".sock";
  // A socket's path has room for 107 bytes; beyond that the server serves on TCP only.
  return Path.size() < 108 ? Path : std::string();
}

std::string InstanceMutexName(const TCommandLine& CommandLine) {
  // Instance "test" gives the product name followed by "-test".
  if (CommandLine.InstanceName.empty()) return SProductName;
  return std::string(SProductName) + "-" + CommandLine.InstanceName;
}

}  // namespace corvane
