#include "server/memlim/qzMemLim.h"

namespace corvane {

constinit thread_local int64_t MemoryLimit QZ_MEMLIM_TLS = 0;
constinit thread_local int64_t MemoryUsed QZ_MEMLIM_TLS = 0;

void OutOfMemoryError() { throw EOutOfMemory(); }

namespace internal {

constinit thread_local TMemoryAccount* CurrentAccount QZ_MEMLIM_TLS = nullptr;
constinit thread_local int64_t OwnBlocks QZ_MEMLIM_TLS = 0;

namespace {

// Records not yet freed.
constinit std::atomic<int64_t> LiveAccounts{0};

// The record of allocations made after a thread's own record was closed (by
// the thread-local destructors that run after the closing), or when no memory
// was left for a record. Never freed.
constinit TMemoryAccount LateAccount{};

bool AddPending(TMemoryAccount* Account, int64_t Count) noexcept {
  return Account->Pending.fetch_add(Count, std::memory_order_acq_rel) + Count == 0;
}

void FreeAccount(TMemoryAccount* Account) noexcept {
  Account->~TMemoryAccount();
  std::free(Account);
  LiveAccounts.fetch_sub(1, std::memory_order_relaxed);
}

// Closes the thread's record when the thread ends: from then on the record
// lives only as long as the thread's blocks that are still held.
struct TAccountCloser {
  bool Armed = false;
  ~TAccountCloser() {
    TMemoryAccount* Account = CurrentAccount;
    if (!Armed || !Account || Account == &LateAccount) return;
    CurrentAccount = &LateAccount;
    const int64_t Held = OwnBlocks;
    OwnBlocks = 0;
    if (AddPending(Account, Held)) FreeAccount(Account);
  }
};

}  // namespace

TMemoryAccount* OpenAccount() noexcept {
  void* Storage = std::malloc(sizeof(TMemoryAccount));
  // Without memory for a record the thread's blocks are charged to the
  // record that is never freed.
  TMemoryAccount* Account = Storage ? new (Storage) TMemoryAccount() : &LateAccount;
  if (Storage) LiveAccounts.fetch_add(1, std::memory_order_relaxed);
  // Set before the closer is registered, which may allocate.
  CurrentAccount = Account;
  static thread_local TAccountCloser Closer;
  Closer.Armed = true;
  return Account;
}

void ChargeElsewhere(TMemoryAccount* Owner, int64_t Bytes) noexcept {
  Owner->ReleasedElsewhere.fetch_add(Bytes, std::memory_order_relaxed);
  if (AddPending(Owner, -1) && Owner != &LateAccount) FreeAccount(Owner);
}

int64_t OpenAccounts() noexcept { return LiveAccounts.load(std::memory_order_relaxed); }

}  // namespace internal

}  // namespace corvane
