// The program's allocator wrapper: every form of the global allocation and
// deallocation functions, replaced so that each C++ allocation of the program
// is counted and capped per thread (qzMemLim.h).
//
// Coverage:
// - new, new[] and their aligned forms: refused past the cap with EOutOfMemory
//   ("Out of memory", a std::bad_alloc), nothing allocated, no counter changed.
//   When the allocator itself has no memory they follow the standard rule: call
//   the new-handler while one is installed, else raise EOutOfMemory.
// - The nothrow forms: nullptr where the throwing forms raise.
// - Every delete form (plain, array, sized, aligned, nothrow) releases through
//   LimitedFreeMem, which finds the block's size, alignment and owner in the
//   block's header: the owner's balance falls by the size it was counted with.
//
// Linked only into executables, as an object library, so that these
// definitions always replace the run-time library's.
#include <cstddef>
#include <new>

#include "server/memlim/qzMemLim.h"

namespace {

using corvane::CountedGetMem;
using corvane::CountedGetMemAligned;
using corvane::PassesMemoryLimit;

[[gnu::noinline]] void* AllocateSlow(std::size_t Size, std::size_t Alignment) {
  if (PassesMemoryLimit(Size)) corvane::OutOfMemoryError();
  for (;;) {
    void* P = Alignment ? CountedGetMemAligned(Size, Alignment) : CountedGetMem(Size);
    if (P) return P;
    std::new_handler Handler = std::get_new_handler();
    if (!Handler) corvane::OutOfMemoryError();
    Handler();
  }
}

inline void* Allocate(std::size_t Size) {
  if (!PassesMemoryLimit(Size)) [[likely]] {
    if (void* P = CountedGetMem(Size)) [[likely]]
      return P;
  }
  return AllocateSlow(Size, 0);
}

inline void* AllocateAligned(std::size_t Size, std::align_val_t Alignment) {
  return AllocateSlow(Size, static_cast<std::size_t>(Alignment));
}

inline void* AllocateNoThrow(std::size_t Size, std::size_t Alignment) noexcept {
  if (PassesMemoryLimit(Size)) return nullptr;
  try {
    return AllocateSlow(Size, Alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

inline void Release(void* P) noexcept { corvane::LimitedFreeMem(P); }

}  // namespace

void* operator new(std::size_t Size) { return Allocate(Size); }
void* operator new[](std::size_t Size) { return Allocate(Size); }
void* operator new(std::size_t Size, std::align_val_t Alignment) {
  return AllocateAligned(Size, Alignment);
}
void* operator new[](std::size_t Size, std::align_val_t Alignment) {
  return AllocateAligned(Size, Alignment);
}

void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(Size, 0);
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(Size, 0);
}
void* operator new(std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(Size, static_cast<std::size_t>(Alignment));
}
void* operator new[](std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(Size, static_cast<std::size_t>(Alignment));
}

void operator delete(void* P) noexcept { Release(P); }
void operator delete[](void* P) noexcept { Release(P); }
void operator delete(void* P, std::size_t) noexcept { Release(P); }
void operator delete[](void* P, std::size_t) noexcept { Release(P); }
void operator delete(void* P, std::align_val_t) noexcept { Release(P); }
void operator delete[](void* P, std::align_val_t) noexcept { Release(P); }
void operator delete(void* P, std::size_t, std::align_val_t) noexcept { Release(P); }
void operator delete[](void* P, std::size_t, std::align_val_t) noexcept { Release(P); }
void operator delete(void* P, const std::nothrow_t&) noexcept { Release(P); }
void operator delete[](void* P, const std::nothrow_t&) noexcept { Release(P); }
void operator delete(void* P, std::align_val_t, const std::nothrow_t&) noexcept { Release(P); }
void operator delete[](void* P, std::align_val_t, const std::nothrow_t&) noexcept { Release(P); }
