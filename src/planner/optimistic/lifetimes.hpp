#pragma once
// The memory figures of a candidate, derived from the lifetimes of its values. `refresh` applies it
// to a whole candidate; the search applies it to a state with conversion steps appended in place,
// so that it can score a branch before deciding whether to build it.
//
// A view of a candidate answers:
//   value_count(), step_count(), tile_count()
//   region_inputs(), region_outputs()          ranges of value indexes
//   step_inputs(k), step_outputs(k)            ranges of value indexes
//   aliases(k)                                 whether step k is an `Alias` transform
//   fragment_peaks(k)                          the estimated peaks of step k's fragment, or null
//   bytes(i)                                   the `LayoutBytes` of value i

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mid/estimate_record.hpp"
#include "planner/optimistic/model.hpp"
#include "util/check.hpp"
#include "util/describe.hpp"
#include "util/saturating.hpp"
#include "util/small_vector.hpp"

namespace ostrand::planner::optimistic {

struct LifetimeFigures {
  mid::MemoryPeaks memory;
  // The largest live stored bytes over time, spread evenly over the tiles (rounded up).
  std::uint64_t balanced_tile_bytes = 0;
  // The largest bytes any value (live or dead) holds on one tile.
  std::uint64_t largest_shard = 0;

  bool operator==(const LifetimeFigures&) const = default;
};
BOOST_DESCRIBE_STRUCT(LifetimeFigures, (), (memory, balanced_tile_bytes, largest_shard))

namespace lifetimes_detail {

// Sums of up to 2^64 byte counts, each below 2^64, without overflow.
__extension__ using Wide = unsigned __int128;

// A wide sum as a saturated byte count.
constexpr std::uint64_t clamp(Wide sum) {
  return sum > Wide{saturated} ? saturated : static_cast<std::uint64_t>(sum);
}

}  // namespace lifetimes_detail

template <class View>
[[nodiscard]] LifetimeFigures sweep_lifetimes(const View& view) {
  using lifetimes_detail::clamp;
  using lifetimes_detail::Wide;
  constexpr std::uint64_t never = saturated;
  const std::size_t m = view.value_count();
  const std::size_t s = view.step_count();
  LifetimeFigures out;

  // Birth and death times: a step's outputs are born and die at the step, its inputs live at least
  // until it; region inputs are born at the start and region outputs live to the end.
  SmallVector<std::uint64_t, 32> birth(m, never);
  SmallVector<std::uint64_t, 32> death(m, 0);
  for (const ValueIndex i : view.region_inputs()) {
    OSTRAND_CHECK(i < m, "region input outside the values");
    birth[i] = 0;
  }
  for (std::size_t k = 0; k < s; ++k) {
    for (const ValueIndex o : view.step_outputs(k)) {
      OSTRAND_CHECK(o < m, "step output outside the values");
      birth[o] = k;
      death[o] = k;
    }
    for (const ValueIndex i : view.step_inputs(k)) {
      OSTRAND_CHECK(i < m, "step input outside the values");
      death[i] = std::max<std::uint64_t>(death[i], k);
    }
  }
  for (const ValueIndex o : view.region_outputs()) {
    OSTRAND_CHECK(o < m, "region output outside the values");
    death[o] = s;
  }

  // Storage owners: an alias shares the storage of its input, so its lifetime extends the owner's.
  // Steps run in order, so a chain of aliases ends at its first owner.
  SmallVector<ValueIndex, 32> owner(m);
  for (std::size_t i = 0; i < m; ++i) owner[i] = i;
  for (std::size_t k = 0; k < s; ++k) {
    if (!view.aliases(k)) continue;
    const auto& inputs = view.step_inputs(k);
    if (inputs.empty()) continue;
    const ValueIndex root = owner[*inputs.begin()];
    for (const ValueIndex o : view.step_outputs(k)) {
      owner[o] = root;
      birth[root] = std::min(birth[root], birth[o]);
      death[root] = std::max(death[root], death[o]);
    }
  }

  // One sweep over time instead of a scan of every value at every step: each storage owner adds its
  // bytes at its birth and takes them away after its death. The running sums are kept wide and
  // clamped where they are read, which gives exactly the saturating sums of the live values.
  const std::uint64_t tiles = view.tile_count() == 0 ? 1 : view.tile_count();
  struct Change {
    Wide standard = 0;
    Wide interleaved = 0;
    Wide stored = 0;
  };
  SmallVector<Change, 32> change(s + 2);
  for (std::size_t i = 0; i < m; ++i) {
    const LayoutBytes bytes = view.bytes(i);
    out.largest_shard = std::max(out.largest_shard, bytes.per_tile);
    if (owner[i] != i || birth[i] > death[i]) continue;
    Change& born = change[birth[i]];
    Change& gone = change[death[i] + 1];
    if (bytes.interleaved) {
      born.interleaved += bytes.per_tile;
      gone.interleaved -= bytes.per_tile;
    } else {
      born.standard += bytes.per_tile;
      gone.standard -= bytes.per_tile;
      // The largest allocation live at any time is the largest of any value that is ever live.
      out.memory.maximum_standard_allocation =
          std::max(out.memory.maximum_standard_allocation, bytes.per_tile);
    }
    born.stored += bytes.stored;
    gone.stored -= bytes.stored;
  }
  Change live;
  for (std::size_t t = 0; t <= s; ++t) {
    live.standard += change[t].standard;
    live.interleaved += change[t].interleaved;
    live.stored += change[t].stored;
    std::uint64_t standard = clamp(live.standard);
    std::uint64_t interleaved = clamp(live.interleaved);
    if (t < s) {
      // A fragment's own working memory, on top of the values live around it. Fragments from the
      // cache are always estimated; one without an estimate adds nothing.
      if (const mid::MemoryPeaks* peaks = view.fragment_peaks(t)) {
        standard = sat_add(standard, peaks->standard);
        interleaved = sat_add(interleaved, peaks->interleaved);
      }
    }
    out.memory.standard = std::max(out.memory.standard, standard);
    out.memory.interleaved = std::max(out.memory.interleaved, interleaved);
    out.memory.total = std::max(out.memory.total, sat_add(standard, interleaved));
    out.balanced_tile_bytes = std::max(out.balanced_tile_bytes, ceil_div(clamp(live.stored), tiles));
  }
  return out;
}

// The estimated peaks of a step's fragment, or null for a step without an estimated fragment.
[[nodiscard]] inline const mid::MemoryPeaks* fragment_peaks(const Step& step) {
  const auto* operation = step.kind.get_if<step_kind::Operation>();
  if (operation == nullptr || operation->fragment == nullptr || !operation->fragment->estimates)
    return nullptr;
  return &operation->fragment->estimates->memory;
}

// Whether a step is an `Alias` transform.
[[nodiscard]] inline bool aliases(const Step& step) {
  const auto* transform = step.kind.get_if<step_kind::Transform>();
  return transform != nullptr && transform->transform.kind == TransformKind::Alias;
}

}  // namespace ostrand::planner::optimistic
