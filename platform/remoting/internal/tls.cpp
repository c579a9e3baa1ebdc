#include "platform/remoting/internal/tls.h"

#include <fstream>
#include <sstream>

#include "platform/remoting/remoteconst.h"
#include "platform/remoting/server.h"

namespace remoting::internal {

std::string ReadPemFile(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  std::ostringstream Text;
  if (In) Text << In.rdbuf();
  if (!In || Text.str().empty()) throw ERemotingError(vcl::Format(remoteconst::STlsFileUnreadable, FileName));
  return Text.str();
}

std::string ReadPemKey(const std::string& FileName) {
  std::string Text = ReadPemFile(FileName);
  if (Text.find("-----BEGIN ") == std::string::npos || Text.find("PRIVATE KEY-----") == std::string::npos)
    throw ERemotingError(vcl::Format(remoteconst::STlsNotAKey, FileName));
  return Text;
}

std::string ReadPemCertificates(const std::string& FileName) {
  std::string Text = ReadPemFile(FileName);
  if (Text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw ERemotingError(vcl::Format(remoteconst::STlsNotACertificate, FileName));
  return Text;
}

}  // namespace remoting::internal
