// Engine-wide registries shared by the engine's own source files.
#pragma once

#include <vector>

namespace engine {
class TDatabase;
namespace internal {
// Every database component alive, in creation order; guarded by EngineLock().
std::vector<TDatabase*>& AllDatabases();
}  // namespace internal
}  // namespace engine
