#pragma once
// Calibration of the IPU21 data-movement model, shared by the cost of a layout change and the
// estimate of a mid-level rearrangement or reduction.

#include <cstdint>

namespace ostrand::estimate {

// The exchange streams this many bytes per cycle after a fixed start-up cost.
inline constexpr std::uint64_t exchange_bytes_per_cycle = 4;
inline constexpr std::uint64_t exchange_fixed_cycles = 600;
// Handling of one exchange message or contiguous fragment, the floor under the streaming time.
inline constexpr std::uint64_t exchange_cycles_per_fragment = 3;
// Local copying streams this many bytes per cycle, plus a fixed cost per piece copied.
inline constexpr std::uint64_t copy_bytes_per_cycle = 8;
inline constexpr std::uint64_t copy_cycles_per_piece = 288;

}  // namespace ostrand::estimate
