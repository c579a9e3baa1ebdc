#pragma once

#include <string>

namespace remoting::internal {
// The text of a PEM file; raises ERemotingError "Cannot read the TLS file %s".
std::string ReadPemFile(const std::string& FileName);
}  // namespace remoting::internal
