#pragma once
// Staging and accumulation choices shared by operator plans and mid-level programs.

#include <cstdint>
#include <variant>

#include "util/debug.hpp"
#include "util/describe.hpp"
#include "util/hash.hpp"

namespace ostrand::mid {

// How a sum over partial results is staged: all partials at once, one at a time, or in batches.
struct Complete {
  bool operator==(const Complete&) const = default;
};
BOOST_DESCRIBE_STRUCT(Complete, (), ())
struct Streamed {
  bool operator==(const Streamed&) const = default;
};
BOOST_DESCRIBE_STRUCT(Streamed, (), ())
struct Batched {
  std::uint16_t count = 0;
  bool operator==(const Batched&) const = default;
};
BOOST_DESCRIBE_STRUCT(Batched, (), (count))

struct ReductionStaging : std::variant<Complete, Streamed, Batched> {
  using variant::variant;
};

// The precision partial products are accumulated in.
enum class AccumulationPrecision : std::uint8_t { F16, F32 };
BOOST_DESCRIBE_ENUM(AccumulationPrecision, F16, F32)

using ostrand::AbslHashValue;

// A tuple variant: Batched(4).
inline void debug_write(DebugWriter& w, const Batched& v) {
  w.tuple("Batched", v.count);
}

}  // namespace ostrand::mid
