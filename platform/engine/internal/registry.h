// Engine-wide registries shared by the engine's own source files.
#pragma once

#include <vector>

#include "platform/engine/engine.h"

namespace engine {
class TDatabase;
namespace internal {
// Every database component alive, in creation order.
std::vector<TDatabase*>& AllDatabases() REQUIRES(EngineLock());
}  // namespace internal
}  // namespace engine
