// Watches the heap of the test program, so that a test can show how much a load or an export
// takes while it runs, and that a hostile count reserves nothing the file does not back.
#pragma once

#include <cstddef>

namespace allocprobe {

// Starts a measurement from the heap as it is now.
void Reset();
// The most bytes that were live at once since Reset, beyond those live at Reset.
size_t PeakSinceReset();
// The largest single request since Reset.
size_t LargestSinceReset();

}  // namespace allocprobe
