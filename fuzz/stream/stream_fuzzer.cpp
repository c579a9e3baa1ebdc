// Reads arbitrary bytes as a component stream into a node tree. Every input
// must either fail with one of the system's errors or read completely; a tree
// that was read must write a stream that reads back to the same tree.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/Explorer.h"
#include "config/qzStream.h"

namespace {

bool RegisterClasses() {
  config::RegisterStreamClass(&config::TExplorerNode::StaticClass());
  config::RegisterStreamClass(&config::TExplorerInterfaceNode::StaticClass());
  config::RegisterStreamClass(&config::TExplorerSeparatorNode::StaticClass());
  return true;
}

std::string Write(vcl::TComponent& Root) {
  config::TMemoryStream S;
  config::WriteStream(S, Root);
  return S.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Registered = RegisterClasses();
  (void)Registered;

  vcl::TComponent Owner(nullptr);
  auto* Root = new config::TExplorerInterfaceNode(&Owner);
  config::TMemoryStream Input(std::string(reinterpret_cast<const char*>(Data), Size));
  try {
    config::ReadStream(Input, *Root);
  } catch (const vcl::Exception&) {
    return 0;
  }

  const std::string First = Write(*Root);
  vcl::TComponent OtherOwner(nullptr);
  auto* Again = new config::TExplorerInterfaceNode(&OtherOwner);
  config::TMemoryStream Written(First);
  config::ReadStream(Written, *Again);  // a written stream must read
  if (Write(*Again) != First) std::abort();
  return 0;
}
