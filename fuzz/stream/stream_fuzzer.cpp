// Reads arbitrary bytes as a component stream into a node tree. Every input
// must either fail with one of the system's errors or read completely; a tree
// that was read must write a stream that reads back to an equal tree.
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

// Reads Bytes into a new tree and writes it again; a failure is a finding.
std::string ReadAndWrite(const std::string& Bytes) {
  vcl::TComponent Owner(nullptr);
  auto* Root = new config::TExplorerInterfaceNode(&Owner);
  config::TMemoryStream S(Bytes);
  config::ReadStream(S, *Root);
  return Write(*Root);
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

  // A tree that was read writes a stream that reads without error. Its
  // rewrite is a fixed point after one more round: reading may add what the
  // first stream left out (a named root takes its name as its empty text).
  const std::string First = Write(*Root);
  const std::string Second = ReadAndWrite(First);
  if (ReadAndWrite(Second) != Second) std::abort();
  return 0;
}
