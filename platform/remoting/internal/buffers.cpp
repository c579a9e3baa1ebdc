#include "platform/remoting/internal/buffers.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace remoting::internal {

namespace {
// Buffers up to this size come from the heap rather than from mappings of
// their own; the largest messages (256 MB) still get mappings of their own.
constexpr int kReuseUpTo = 64 * 1024 * 1024;
// Free memory the heap keeps at its end before it shrinks.
constexpr int kKeepFree = 128 * 1024 * 1024;
}  // namespace

void KeepLargeBuffers() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    const char* Tunables = std::getenv("GLIBC_TUNABLES");
    if (Tunables && std::strstr(Tunables, "glibc.malloc.")) return;
    mallopt(M_MMAP_THRESHOLD, kReuseUpTo);
    mallopt(M_TRIM_THRESHOLD, kKeepFree);
  });
}

}  // namespace remoting::internal
