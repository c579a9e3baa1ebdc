// qzMemLim: the per-thread memory limit.
//
// Every server instance runs on a thread of its own, so the memory cap of an
// instance is a cap per thread. A program that links the allocator wrapper
// (target corvane_memlim, which replaces every form of the global operator new
// and operator delete) sends each C++ allocation through the counting routines
// below: they keep, for the calling thread, a balance of the bytes its blocks
// hold (MemoryBalance) and refuse an allocation that would take the balance
// past the thread's cap (MemoryLimit).
//
// Each block carries a header in front of it that records the size it was
// counted with and the thread that owns it (the one that allocated it). A
// release subtracts exactly the counted size, so the balance never drifts, and
// charges the owner, whichever thread releases: a reply buffer made on an
// instance thread and released on a transport thread lowers the instance
// thread's balance. A thread's owner record outlives the thread while any of
// its blocks is still held elsewhere, and is freed with the last of them.
//
// Only executables link the wrapper: a library that clients load never replaces
// the allocator of the program that loads it. Memory taken with malloc and its
// relatives (the database engine's own allocations, C libraries) does not pass
// through the wrapper and is not counted.
//
// Nothing here takes a lock: a thread's own allocations and releases change
// only thread-local counters; a release on another thread changes the owner's
// record with atomic operations.
//
// Under AddressSanitizer and ThreadSanitizer the wrapper stays in place: it
// allocates with malloc, which the sanitizers intercept, and never reads
// outside a block it allocated, so both see every block and every race.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The calling thread's own part of its balance, zero when a thread starts: the
// sizes of the blocks it allocated less the sizes of those it released itself.
// A block's size is the size requested for it, counted the same on allocation
// and on release; a resize counts the new size less the old one.
extern constinit thread_local int64_t MemoryUsed QZ_MEMLIM_TLS;

namespace internal {

// The owner record of one thread's blocks.
struct TMemoryAccount {
  // Bytes of the thread's blocks released on other threads.
  std::atomic<int64_t> ReleasedElsewhere{0};
  // The record's lifetime: every release on another thread subtracts 1; when
  // the thread ends it adds the number of its blocks still held. Before that
  // the value is negative or zero and never reached by a subtraction, after
  // it the value is the number of blocks still held: the operation that
  // brings it to zero frees the record.
  std::atomic<int64_t> Pending{0};
};

// The calling thread's record; null until its first allocation. When the
// thread ends its record is closed and later allocations of the thread (by
// other thread-local destructors) are charged to a record that is never freed.
extern constinit thread_local TMemoryAccount* CurrentAccount QZ_MEMLIM_TLS;
// Blocks the calling thread allocated less blocks it released itself.
extern constinit thread_local int64_t OwnBlocks QZ_MEMLIM_TLS;

// Creates the calling thread's record and arranges its closing at thread end.
TMemoryAccount* OpenAccount() noexcept;
// The release of one of Owner's blocks, of Bytes, on another thread.
void ChargeElsewhere(TMemoryAccount* Owner, int64_t Bytes) noexcept;
// Records not yet freed (test support).
int64_t OpenAccounts() noexcept;

// The header in front of every counted block: its owner, its counted size
// (the low 56 bits of Word) and, in the top 8 bits, the base-2 logarithm of the
// distance from the start of what malloc returned to the block (16 for a block
// of the default alignment), so that any release form finds the allocation.
struct alignas(16) TBlockHeader {
  TMemoryAccount* Owner;
  uint64_t Word;
};
static_assert(sizeof(TBlockHeader) == 16);

inline constexpr int SizeBits = 56;
inline constexpr uint64_t SizeMask = (uint64_t{1} << SizeBits) - 1;
inline constexpr unsigned DefaultShift = 4;  // log2(sizeof(TBlockHeader))

// The header lies in front of the block, outside the object that the compiler
// knows the block to be: the pointer passes through an empty assembly
// statement so that no bounds reasoning applies to it.
inline TBlockHeader* HeaderOf(const void* P) noexcept {
  asm("" : "+r"(P));
  return static_cast<TBlockHeader*>(const_cast<void*>(P)) - 1;
}
inline std::size_t OffsetOf(const TBlockHeader* Header) noexcept {
  return std::size_t{1} << (Header->Word >> SizeBits);
}

}  // namespace internal

// What the cap is checked against: the bytes held in blocks that the calling
// thread allocated, wherever they were released.
inline int64_t MemoryBalance() noexcept {
  const internal::TMemoryAccount* Account = internal::CurrentAccount;
  return Account ? MemoryUsed - Account->ReleasedElsewhere.load(std::memory_order_relaxed) : MemoryUsed;
}

// The size counted for a block of CountedGetMem (the size requested for it);
// 0 for nullptr.
inline std::size_t BlockSize(const void* P) noexcept {
  if (!P) return 0;
  return static_cast<std::size_t>(internal::HeaderOf(P)->Word & internal::SizeMask);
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
  // The balance is never above MemoryUsed (releases elsewhere only lower it),
  // so the record is read only near the cap.
  if (After <= Limit) [[likely]]
    return false;
  return MemoryBalance() + static_cast<int64_t>(Size) > Limit;
}

// Raises EOutOfMemory. Out of line, so that the throw stays off the hot path.
[[noreturn]] void OutOfMemoryError();

namespace internal {

// Largest block: its size must fit in the header, with room for the header and
// any alignment padding.
inline constexpr std::size_t MaxBlockSize = std::size_t{1} << 55;

// Writes the header in front of the block at Base + 2^Shift and counts it to
// the calling thread.
inline void* CountBlock(void* Base, unsigned Shift, std::size_t Size) noexcept {
  TMemoryAccount* Account = CurrentAccount;
  if (!Account) [[unlikely]]
    Account = OpenAccount();
  void* P = static_cast<char*>(Base) + (std::size_t{1} << Shift);
  TBlockHeader* Header = static_cast<TBlockHeader*>(P) - 1;
  Header->Owner = Account;
  Header->Word = (uint64_t{Shift} << SizeBits) | Size;
  MemoryUsed += static_cast<int64_t>(Size);
  ++OwnBlocks;
  return P;
}

}  // namespace internal

// Allocates through the process allocator and, when a block was returned, adds
// Size to the balance. No cap check; nullptr when the allocator has no memory.
// A request of 0 bytes still takes one, so that the pointer handed out lies
// inside its block (a pointer one past the end would name the next block to
// anything that scans memory for references, a leak checker among them).
inline void* CountedGetMem(std::size_t Size) noexcept {
  if (Size > internal::MaxBlockSize) return nullptr;
  void* Base = std::malloc((Size ? Size : 1) + sizeof(internal::TBlockHeader));
  if (!Base) return nullptr;
  return internal::CountBlock(Base, internal::DefaultShift, Size);
}

// The same for a block aligned to Alignment (a power of two).
inline void* CountedGetMemAligned(std::size_t Size, std::size_t Alignment) noexcept {
  if (Alignment <= alignof(internal::TBlockHeader)) return CountedGetMem(Size);
  if (Size > internal::MaxBlockSize || Alignment > internal::MaxBlockSize) return nullptr;
  void* Base = nullptr;
  if (posix_memalign(&Base, Alignment, (Size ? Size : 1) + Alignment) != 0) return nullptr;
  return internal::CountBlock(Base, static_cast<unsigned>(__builtin_ctzll(Alignment)), Size);
}

// Allocates Size bytes. Raises EOutOfMemory, allocating nothing and changing no
// counter, when the block would take the balance past the cap; returns nullptr
// when the allocator has no memory.
inline void* LimitedGetMem(std::size_t Size) {
  if (PassesMemoryLimit(Size)) OutOfMemoryError();
  return CountedGetMem(Size);
}

// Releases a block of CountedGetMem, CountedGetMemAligned, LimitedGetMem or
// LimitedReallocMem and subtracts its counted size from its owner's balance.
// Returns the allocator's result code, 0 for success (releasing nullptr does
// nothing and succeeds).
inline int LimitedFreeMem(void* P) noexcept {
  if (!P) return 0;
  const internal::TBlockHeader* Header = internal::HeaderOf(P);
  internal::TMemoryAccount* Owner = Header->Owner;
  const int64_t Size = static_cast<int64_t>(Header->Word & internal::SizeMask);
  void* Base = static_cast<char*>(P) - internal::OffsetOf(Header);
  // Counted first, so that the release of the memory ends the routine.
  if (Owner == internal::CurrentAccount) [[likely]] {
    MemoryUsed -= Size;
    --internal::OwnBlocks;
  } else {
    internal::ChargeElsewhere(Owner, Size);
  }
  std::free(Base);
  return 0;
}

// Resizes a block to Size bytes with the allocator's resize rules (nullptr
// allocates, Size 0 releases). Never refused by the cap, so growing a block
// never fails because of it. On success the calling thread is charged Size and
// the old block's owner is relieved of the old size: a block resized on
// another thread passes to that thread, as a new block would. When the
// allocator fails, nullptr is returned and the old block and every counter
// stay as they were.
inline void* LimitedReallocMem(void* P, std::size_t Size) noexcept {
  if (!P) return CountedGetMem(Size);
  if (Size == 0) {
    LimitedFreeMem(P);
    return nullptr;
  }
  if (Size > internal::MaxBlockSize) return nullptr;
  internal::TBlockHeader* Header = internal::HeaderOf(P);
  const std::size_t OldSize = BlockSize(P);
  const std::size_t Offset = internal::OffsetOf(Header);
  if (Offset != sizeof(internal::TBlockHeader)) {
    // An over-aligned block: realloc would not keep its alignment.
    void* Moved = CountedGetMemAligned(Size, Offset);
    if (!Moved) return nullptr;
    std::memcpy(Moved, P, OldSize < Size ? OldSize : Size);
    LimitedFreeMem(P);
    return Moved;
  }
  internal::TMemoryAccount* Owner = Header->Owner;
  void* Base = std::realloc(Header, Size + sizeof(internal::TBlockHeader));
  if (!Base) return nullptr;
  if (Owner == internal::CurrentAccount) {
    MemoryUsed -= static_cast<int64_t>(OldSize);
    --internal::OwnBlocks;
  } else {
    internal::ChargeElsewhere(Owner, static_cast<int64_t>(OldSize));
  }
  return internal::CountBlock(Base, internal::DefaultShift, Size);
}

}  // namespace corvane
