#pragma once

#include <cstddef>

namespace remoting::internal {
// Makes the heap keep freed buffers of message size for reuse instead of
// handing them back to the system, once per process. Byte arrays of many
// megabytes pass through several buffers per call (the message, the
// transport's slices, the variant); taken fresh from the system each time,
// every page of them is faulted in and zeroed again, which costs more than
// copying the data. Does nothing when the process was started with its own
// malloc tunables. For the server process only: a library never changes the
// heap settings of the program that uses it.
void KeepLargeBuffers();

// Counts message bytes that passed through the heap (large messages only).
void NoteTransfer(size_t Bytes);
// Called now and then (the server: about every second): when enough bytes
// passed and none since the last call, hands the free memory of every heap
// arena back to the system. The heap's own trimming covers the top of the
// main arena only; the other arenas, one per busy thread, would keep theirs.
void ReleaseFreeMemory();
}  // namespace remoting::internal
