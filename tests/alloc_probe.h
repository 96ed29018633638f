// Watches the memory of a test program: every block taken from operator new, and every mapping
// taken with mmap, where the core takes its large buffers. A test can show how much a load or an
// export takes while it runs, and make one chosen allocation fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace allocprobe {

// Starts a measurement from the memory as it is now.
void Reset();
// The most bytes that were live at once since Reset, beyond those live at Reset.
size_t PeakSinceReset();
// The largest single request since Reset.
size_t LargestSinceReset();

// Makes the n-th allocation from now on fail (n from 1), until Disarm.
void FailAllocation(int64_t n);
// Ends FailAllocation; tells whether the chosen allocation was reached.
bool Disarm();

}  // namespace allocprobe
