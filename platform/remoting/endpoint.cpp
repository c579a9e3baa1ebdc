/*
 * Reads and writes a class's endpoint and local server entries in the default registry store, all
 * under "CLSID\" followed by the class's GUID string.
 */
#include "platform/remoting/endpoint.h"

#include "platform/com/registry.h"

namespace remoting {

namespace {
std::string ClassKey(const com::GUID& CLSID) { return "CLSID\\" + com::GUIDToString(CLSID); }
}  // namespace

void RegisterServerEndpoint(const std::vector<com::GUID>& Classes, std::string_view Endpoint) {
  // One Update writes the value for every listed class; an empty list writes nothing.
  com::TRegistryStore::Default().Update([&](com::TRegistryKey& Root) {
    for (const com::GUID& C : Classes) Root.CreateKey(ClassKey(C)).WriteString(kEndpointValue, Endpoint);
  });
}

std::optional<std::string> RegisteredEndpoint(const com::GUID& CLSID) {
  return com::TRegistryStore::Default().ReadString(ClassKey(CLSID), kEndpointValue);
}

std::optional<std::string> RegisteredLocalServer(const com::GUID& CLSID) {
  // The empty value name reads the key's default value.
  return com::TRegistryStore::Default().ReadString(ClassKey(CLSID) + "\\LocalServer", "");
}

}  // namespace remoting
