#include "server/memlim/qzMemLim.h"

#include <initializer_list>

namespace corvane {

constinit thread_local int64_t MemoryLimit QZ_MEMLIM_TLS = 0;
constinit thread_local int64_t MemoryUsed QZ_MEMLIM_TLS = 0;

void OutOfMemoryError() { throw EOutOfMemory(); }

namespace internal {

namespace {

// Reads the size word of blocks of several kinds (small, large, mapped on their
// own, over-aligned) and compares it with what the allocator answers.
bool AllocatorKeepsGlibcLayout() {
  bool Same = true;
  const auto Check = [&Same](void* P) {
    if (!P) return;
    Same = Same && UsableSizeFromSizeWord(P) == malloc_usable_size(P);
    std::free(P);
  };
  for (std::size_t Size : {0, 1, 24, 25, 100, 1000, 70000, 4 << 20}) Check(std::malloc(Size));
  for (std::size_t Alignment : {64, 4096}) {
    void* P = nullptr;
    if (posix_memalign(&P, Alignment, 100) == 0) Check(P);
  }
  return Same;
}

}  // namespace

// Blocks released before this check has run are measured by malloc_usable_size,
// which gives the same answer when the check passes.
constinit std::atomic<bool> GlibcBlockLayout{false};

namespace {
const bool GlibcBlockLayoutChecked = [] {
  GlibcBlockLayout.store(AllocatorKeepsGlibcLayout(), std::memory_order_relaxed);
  return true;
}();
}  // namespace

}  // namespace internal

}  // namespace corvane
