// The table locks one connection holds, shared by the drivers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/types.h"

namespace engine::internal {

// A lock taken outside a transaction begins one for itself; the last unlock
// then ends it. Locks taken inside a caller's transaction last until that
// transaction ends, when the driver clears the set.
class TTableLocks {
 public:
  // Called when a lock has begun the transaction that carries it.
  void MarkOwnTransaction() { FOwnTransaction = true; }
  void Add(std::string_view Table, TLockType Type) { FLocks.emplace_back(std::string(Table), Type); }
  // Drops one lock of that table and kind. True when it was the last one and
  // a lock began the transaction: the caller ends that transaction.
  bool Remove(std::string_view Table, TLockType Type) {
    for (auto It = FLocks.begin(); It != FLocks.end(); ++It) {
      if (It->first == Table && It->second == Type) {
        FLocks.erase(It);
        break;
      }
    }
    if (!FLocks.empty() || !FOwnTransaction) return false;
    FOwnTransaction = false;
    return true;
  }
  // The transaction ended: every lock went with it.
  void Clear() {
    FLocks.clear();
    FOwnTransaction = false;
  }

 private:
  std::vector<std::pair<std::string, TLockType>> FLocks;
  bool FOwnTransaction = false;
};

}  // namespace engine::internal
