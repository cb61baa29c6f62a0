#pragma once
// The memory figures of a candidate, derived from the lifetimes of its values. `refresh` builds
// them for a whole candidate; the search builds them once per beam state and extends a copy by the
// steps of each branch, so that it can score a branch before deciding whether to build it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ranges>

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

// The lifetimes of a candidate's values, built step by step. A search copies the lifetimes of a
// beam state and adds the steps of one branch to the copy, instead of walking the whole state again.
class Lifetimes {
 public:
  // A candidate with no values and no steps.
  Lifetimes() = default;

  // Appends a value holding `bytes`; `region_input` values are born at the start.
  void add_value(const LayoutBytes& bytes, bool region_input = false) {
    bytes_.push_back(bytes);
    birth_.push_back(region_input ? 0 : never);
    death_.push_back(0);
  }
  // Marks value `i` as a region input (born at the start).
  void mark_region_input(ValueIndex i) {
    OSTRAND_CHECK(i < birth_.size(), "region input outside the values");
    birth_[i] = 0;
  }

  // Appends a step: its outputs are born and die at it, its inputs live at least until it. An
  // `alias` step's outputs share the storage of its first input; `peaks` is its fragment's own
  // working memory, when it has an estimated fragment.
  template <class Inputs, class Outputs>
  void add_step(const Inputs& inputs, const Outputs& outputs, bool alias, const mid::MemoryPeaks* peaks) {
    const std::size_t k = peaks_.size();
    const std::size_t m = bytes_.size();
    for (const ValueIndex o : outputs) {
      OSTRAND_CHECK(o < m, "step output outside the values");
      birth_[o] = k;
      death_[o] = k;
    }
    for (const ValueIndex i : inputs) {
      OSTRAND_CHECK(i < m, "step input outside the values");
      death_[i] = std::max<std::uint64_t>(death_[i], k);
    }
    if (alias && !std::ranges::empty(inputs)) {
      AliasStep step;
      step.input = *std::ranges::begin(inputs);
      for (const ValueIndex o : outputs) step.outputs.push_back(o);
      aliases_.push_back(std::move(step));
    }
    peaks_.push_back(peaks);
  }

  // The memory figures once `region_outputs` live to the end, for `tile_count` tiles.
  template <class Outputs>
  [[nodiscard]] LifetimeFigures figures(const Outputs& region_outputs, std::uint16_t tile_count) const;

 private:
  static constexpr std::uint64_t never = saturated;

  struct AliasStep {
    ValueIndex input = 0;
    SmallVector<ValueIndex, 1> outputs;
  };

  SmallVector<LayoutBytes, 40> bytes_;
  SmallVector<std::uint64_t, 40> birth_;
  SmallVector<std::uint64_t, 40> death_;
  SmallVector<AliasStep, 8> aliases_;
  SmallVector<const mid::MemoryPeaks*, 40> peaks_;
};

template <class Outputs>
LifetimeFigures Lifetimes::figures(const Outputs& region_outputs, std::uint16_t tile_count) const {
  using lifetimes_detail::clamp;
  using lifetimes_detail::Wide;
  const std::size_t m = bytes_.size();
  const std::size_t s = peaks_.size();
  LifetimeFigures out;

  // Region outputs live to the end.
  SmallVector<std::uint64_t, 40> birth(birth_.begin(), birth_.end());
  SmallVector<std::uint64_t, 40> death(death_.begin(), death_.end());
  for (const ValueIndex o : region_outputs) {
    OSTRAND_CHECK(o < m, "region output outside the values");
    death[o] = s;
  }

  // Storage owners: an alias shares the storage of its input, so its lifetime extends the owner's.
  // Steps run in order, so a chain of aliases ends at its first owner.
  SmallVector<ValueIndex, 40> owner(m);
  for (std::size_t i = 0; i < m; ++i) owner[i] = i;
  for (const AliasStep& step : aliases_) {
    const ValueIndex root = owner[step.input];
    for (const ValueIndex o : step.outputs) {
      owner[o] = root;
      birth[root] = std::min(birth[root], birth[o]);
      death[root] = std::max(death[root], death[o]);
    }
  }

  // One sweep over time instead of a scan of every value at every step: each storage owner adds its
  // bytes at its birth and takes them away after its death. The running sums are kept wide and
  // clamped where they are read, which gives exactly the saturating sums of the live values.
  const std::uint64_t tiles = tile_count == 0 ? 1 : tile_count;
  struct Change {
    Wide standard = 0;
    Wide interleaved = 0;
    Wide stored = 0;
  };
  SmallVector<Change, 40> change(s + 2);
  for (std::size_t i = 0; i < m; ++i) {
    const LayoutBytes& bytes = bytes_[i];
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
  std::uint64_t stored = 0;
  for (std::size_t t = 0; t <= s; ++t) {
    live.standard += change[t].standard;
    live.interleaved += change[t].interleaved;
    live.stored += change[t].stored;
    std::uint64_t standard = clamp(live.standard);
    std::uint64_t interleaved = clamp(live.interleaved);
    // A fragment's own working memory, on top of the values live around it. Fragments from the
    // cache are always estimated; one without an estimate adds nothing.
    if (t < s && peaks_[t] != nullptr) {
      standard = sat_add(standard, peaks_[t]->standard);
      interleaved = sat_add(interleaved, peaks_[t]->interleaved);
    }
    out.memory.standard = std::max(out.memory.standard, standard);
    out.memory.interleaved = std::max(out.memory.interleaved, interleaved);
    out.memory.total = std::max(out.memory.total, sat_add(standard, interleaved));
    stored = std::max(stored, clamp(live.stored));
  }
  // Rounding up keeps the order of byte counts, so the largest spread is that of the largest.
  out.balanced_tile_bytes = ceil_div(stored, tiles);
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

// The lifetimes of a whole candidate, with the bytes of each value's type from `bytes_of`.
template <class BytesOf>
[[nodiscard]] Lifetimes lifetimes_of(const DiagnosticMidGraph& graph, BytesOf&& bytes_of) {
  Lifetimes lifetimes;
  for (const Value& v : graph.values) lifetimes.add_value(bytes_of(v.tensor_type));
  for (const ValueIndex i : graph.inputs) lifetimes.mark_region_input(i);
  for (const Step& step : graph.steps) {
    lifetimes.add_step(step.inputs, step.outputs, aliases(step), fragment_peaks(step));
  }
  return lifetimes;
}

}  // namespace ostrand::planner::optimistic
