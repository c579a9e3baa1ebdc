// The largest single allocation through operator new since the last reset,
// for tests that check what a hostile input makes a reader reserve. Linking
// allocation_probe.cpp replaces the program's operator new and delete.
#pragma once

#include <cstddef>

namespace packet::test {

void ResetLargestAllocation();
size_t LargestAllocation();

}  // namespace packet::test
