#pragma once
// The heap bytes a benchmark holds at its worst. The benchmark program replaces the global
// allocation functions with counting ones, so every C++ allocation (containers, shared pointers,
// Abseil maps) is seen; memory that a library takes with malloc directly is not.

#include <cstdint>

namespace ostrand::bench {

// Starts a new measurement: the peak becomes the bytes allocated now.
void reset_heap_peak();

// The largest number of bytes allocated at once since the last reset, less the bytes allocated at
// that reset.
[[nodiscard]] std::uint64_t heap_peak_bytes();

}  // namespace ostrand::bench
