#pragma once

#include <string>

namespace remoting::internal {
// The text of a PEM file; raises ERemotingError "Cannot read the TLS file %s".
std::string ReadPemFile(const std::string& FileName);
// The text of a PEM file that must hold a private key, or certificates;
// raises ERemotingError saying which file holds something else.
std::string ReadPemKey(const std::string& FileName);
std::string ReadPemCertificates(const std::string& FileName);
}  // namespace remoting::internal
