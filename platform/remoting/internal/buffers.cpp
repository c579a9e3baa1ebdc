#include "platform/remoting/internal/buffers.h"

#include <malloc.h>

#include <atomic>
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
// Transfers that make a release of free memory worth it.
constexpr size_t kReleaseAfter = 64 * 1024 * 1024;

std::atomic<size_t> gTransferred{0};
std::atomic<size_t> gSeen{0};
}  // namespace

void NoteTransfer(size_t Bytes) {
  // Small messages (keep-alives, most calls) leave no large buffers behind.
  if (Bytes >= 64 * 1024) gTransferred.fetch_add(Bytes, std::memory_order_relaxed);
}

void ReleaseFreeMemory() {
  // While transfers go on, the heap keeps its buffers for reuse; once they
  // paused for a whole period, the free memory goes back, and again in the
  // next few quiet periods (buffers of ended sessions are freed a little later).
  static std::atomic<int> QuietReleases{0};
  const size_t Now = gTransferred.load(std::memory_order_relaxed);
  if (Now != gSeen.exchange(Now, std::memory_order_relaxed)) return;
  if (Now >= kReleaseAfter) {
    gTransferred.fetch_sub(Now, std::memory_order_relaxed);
    gSeen.store(0, std::memory_order_relaxed);
    QuietReleases.store(4, std::memory_order_relaxed);
  }
  if (QuietReleases.load(std::memory_order_relaxed) <= 0) return;
  QuietReleases.fetch_sub(1, std::memory_order_relaxed);
  malloc_trim(0);
}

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
