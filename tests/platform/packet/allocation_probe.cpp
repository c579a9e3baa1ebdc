/*
 * Replaces the global operator new so it keeps a running maximum of requested sizes in an atomic,
 * then allocates with malloc. The packet::test functions reset and read that maximum.
 */
#include "tests/platform/packet/allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> Largest{0};
}  // namespace

void* operator new(size_t Size) {
  size_t Seen = Largest.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads Seen, so the loop ends once Largest is at least
  // Size.
  while (Size > Seen && !Largest.compare_exchange_weak(Seen, Size, std::memory_order_relaxed)) {
  }
  // A zero-size request asks malloc for one byte, so a null result for size zero does not throw.
  if (void* P = std::malloc(Size ? Size : 1)) return P;
  throw std::bad_alloc();
}
void operator delete(void* P) noexcept { std::free(P); }
void operator delete(void* P, size_t) noexcept { std::free(P); }

namespace packet::test {

void ResetLargestAllocation() { Largest.store(0, std::memory_order_relaxed); }
size_t LargestAllocation() { return Largest.load(std::memory_order_relaxed); }

}  // namespace packet::test
