// qzMemLim: the per-thread memory limit.
//
// Every server instance runs on a thread of its own, so the memory cap of an
// instance is a cap per thread. A program that links the allocator wrapper
// (target corvane_memlim, which replaces every form of the global operator new
// and operator delete) sends each C++ allocation through LimitedGetMem and each
// release through LimitedFreeMem: they keep, for the calling thread, a running
// balance of its allocations (MemoryUsed) and refuse an allocation that would
// take the balance past the thread's cap (MemoryLimit).
//
// Only executables link the wrapper: a library that clients load never replaces
// the allocator of the program that loads it. Memory taken with malloc and its
// relatives (the database engine's own allocations, C libraries) does not pass
// through the wrapper and is not counted.
//
// The counters are thread-local, so nothing here takes a lock.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "server/uServerConst.h"

// The counters live in the executable (or in a library loaded with it), never in
// a library opened later, so the fastest thread-local access model is safe.
#define QZ_MEMLIM_TLS __attribute__((tls_model("initial-exec")))

namespace corvane {

// The allocation failure that C++ code expects (a std::bad_alloc), with the
// message "Out of memory". Raised past the cap and when the allocator has no
// memory left.
class EOutOfMemory : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return SOutOfMemory; }
};

// The calling thread's cap in bytes; 0 or less means no cap. Zero when a thread
// starts; the server object sets it at login to MemorySize x 1,048,576. 64-bit,
// so that caps of 2048 MB and more are the caps they say.
extern constinit thread_local int64_t MemoryLimit QZ_MEMLIM_TLS;

// The calling thread's balance in bytes, zero when a thread starts. An
// allocation adds the requested size, a release subtracts the usable size of
// the block (at least the requested size), a resize adds the new requested size
// less the old usable size. The balance therefore tends to fall below the bytes
// really held and may become negative. Memory released on another thread than
// the one that allocated it lowers the releasing thread's balance.
extern constinit thread_local int64_t MemoryUsed QZ_MEMLIM_TLS;

namespace internal {
// True when the process allocator keeps glibc's block layout: one size word in
// front of every block, its three low bits flags (bit 1: the block is mapped on
// its own), the usable size being the block size less one word, or less two
// words for a mapped block. Checked against malloc_usable_size when the program
// starts; false (and malloc_usable_size is asked) under any other allocator.
extern std::atomic<bool> GlibcBlockLayout;

// The usable size of a block of glibc's layout, from its size word.
inline std::size_t UsableSizeFromSizeWord(const void* P) noexcept {
  // The word lies in front of the block, outside what the compiler knows of it.
  asm("" : "+r"(P));
  const std::size_t Word = static_cast<const std::size_t*>(P)[-1];
  return (Word & ~std::size_t{7}) - ((Word & 2) ? 2 : 1) * sizeof(std::size_t);
}
}  // namespace internal

// The usable size of a block as the allocator records it (malloc_usable_size);
// 0 for nullptr. Read from the block's size word where the layout is known,
// which keeps a call off every release.
inline std::size_t BlockSize(void* P) noexcept {
  if (!P) return 0;
  if (internal::GlibcBlockLayout.load(std::memory_order_relaxed)) [[likely]]
    return internal::UsableSizeFromSizeWord(P);
  return malloc_usable_size(P);
}

// True when an allocation of Size bytes would take the calling thread's balance
// past its cap. Reaching the cap exactly is allowed.
inline bool PassesMemoryLimit(std::size_t Size) noexcept {
  const int64_t Limit = MemoryLimit;
  if (Limit <= 0) return false;
  int64_t After;
  if (Size > static_cast<std::size_t>(INT64_MAX) ||
      __builtin_add_overflow(MemoryUsed, static_cast<int64_t>(Size), &After))
    return true;
  return After > Limit;
}

// Raises EOutOfMemory. Out of line, so that the throw stays off the hot path.
[[noreturn]] void OutOfMemoryError();

// Allocates through the process allocator and, when a block was returned, adds
// Size to the balance. No cap check; nullptr when the allocator has no memory.
inline void* CountedGetMem(std::size_t Size) noexcept {
  void* P = std::malloc(Size);
  if (P) MemoryUsed += static_cast<int64_t>(Size);
  return P;
}

// The same for a block aligned to Alignment (a power of two).
inline void* CountedGetMemAligned(std::size_t Size, std::size_t Alignment) noexcept {
  void* P = nullptr;
  if (Alignment < sizeof(void*)) Alignment = sizeof(void*);
  if (posix_memalign(&P, Alignment, Size) != 0) return nullptr;
  MemoryUsed += static_cast<int64_t>(Size);
  return P;
}

// Allocates Size bytes. Raises EOutOfMemory, allocating nothing and changing no
// counter, when the block would take the balance past the cap; returns nullptr
// when the allocator has no memory.
inline void* LimitedGetMem(std::size_t Size) {
  if (PassesMemoryLimit(Size)) OutOfMemoryError();
  return CountedGetMem(Size);
}

// Releases a block of LimitedGetMem (or of LimitedReallocMem) and subtracts its
// usable size from the balance. Returns the allocator's result code, 0 for
// success (releasing nullptr does nothing and succeeds).
inline int LimitedFreeMem(void* P) noexcept {
  if (!P) return 0;
  const std::size_t Size = BlockSize(P);
  std::free(P);
  MemoryUsed -= static_cast<int64_t>(Size);
  return 0;
}

// Resizes a block to Size bytes with the allocator's resize rules (nullptr
// allocates, Size 0 releases). Never refused by the cap, so growing a block
// never fails because of it. The balance changes by Size less the old usable
// size whatever the outcome; returns nullptr when the allocator failed.
inline void* LimitedReallocMem(void* P, std::size_t Size) noexcept {
  const std::size_t OldSize = BlockSize(P);
  void* Result = std::realloc(P, Size);
  MemoryUsed += static_cast<int64_t>(Size) - static_cast<int64_t>(OldSize);
  return Result;
}

}  // namespace corvane
