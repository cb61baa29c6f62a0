#pragma once
// The heap bytes a benchmark holds at its worst. The benchmark program replaces the global
// allocation functions with counting ones, so every C++ allocation (containers, shared pointers,
// Abseil maps) is seen; memory that a library takes with malloc directly is not. Only allocations
// between a start and a finish are counted: outside, the replacements touch no shared counter, so
// benchmarks on several threads do not all write one cache line on every allocation (which made
// each thread's work a fifth slower).

#include <cstdint>

namespace ostrand::bench {

// Starts counting: the bytes held now are the zero of the measurement.
void start_heap_count();

// Stops counting, and returns the most bytes held at once since the start above the bytes held at
// the start.
[[nodiscard]] std::uint64_t finish_heap_count();

}  // namespace ostrand::bench
