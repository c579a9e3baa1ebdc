#pragma once

namespace remoting::internal {
// Makes the heap keep freed buffers of message size for reuse instead of
// handing them back to the system, once per process. Byte arrays of many
// megabytes pass through several buffers per call (the message, the
// transport's slices, the variant); taken fresh from the system each time,
// every page of them is faulted in and zeroed again, which costs more than
// copying the data. Does nothing when the process was started with its own
// malloc tunables.
void KeepLargeBuffers();
}  // namespace remoting::internal
