// Where a class's server listens, kept in the registry store beside the
// class's other entries ("CLSID\{...}" value "Endpoint": "unix:PATH" of the
// server's local socket, or "host:port"), so that local activation can find a
// running server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/guid.h"

namespace remoting {

constexpr const char* kEndpointValue = "Endpoint";

// Writes Endpoint for each class (their class keys are created when missing).
void RegisterServerEndpoint(const std::vector<com::GUID>& Classes, std::string_view Endpoint);
// The endpoint registered for a class, if any.
std::optional<std::string> RegisteredEndpoint(const com::GUID& CLSID);
// The executable registered for a class (default value of its "LocalServer" key), if any.
std::optional<std::string> RegisteredLocalServer(const com::GUID& CLSID);

}  // namespace remoting
