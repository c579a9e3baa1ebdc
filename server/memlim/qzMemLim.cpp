#include "server/memlim/qzMemLim.h"

namespace corvane {

constinit thread_local int64_t MemoryLimit QZ_MEMLIM_TLS = 0;
constinit thread_local int64_t MemoryUsed QZ_MEMLIM_TLS = 0;

void OutOfMemoryError() { throw EOutOfMemory(); }

}  // namespace corvane
