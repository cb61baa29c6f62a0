#pragma once
// What a caller can watch of one region search: where the time went, how much work the caches
// saved, and the progress of a long search. A search without an observer measures nothing.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/describe.hpp"

namespace ostrand::planner::optimistic {

using ostrand::AbslHashValue;

// Wall times in nanoseconds and counts of one search. The phases are parts of `total`: candidate
// planning includes the fragments that the split-reduction GEMM planner lowers while it plans;
// lowering is the fragments the search itself asks for; conversions is the enumeration and
// application of layout conversions. The rest of `total` is the search's own bookkeeping
// (estimates, memory tests, pruning, fusion).
struct SearchStats {
  std::uint64_t candidate_planning_ns = 0;
  std::uint64_t lowering_ns = 0;
  std::uint64_t conversions_ns = 0;
  std::uint64_t total_ns = 0;
  // (state, operator plan) pairs expanded.
  std::uint64_t expansions = 0;
  // Fragment requests: distinct keys lowered, and requests answered from the cache.
  std::uint64_t fragments_built = 0;
  std::uint64_t fragments_reused = 0;
  // Conversion requests: (source, target) pairs enumerated, and requests answered from the cache.
  std::uint64_t conversions_built = 0;
  std::uint64_t conversions_reused = 0;

  bool operator==(const SearchStats&) const = default;
};
BOOST_DESCRIBE_STRUCT(SearchStats, (),
                      (candidate_planning_ns, lowering_ns, conversions_ns, total_ns, expansions,
                       fragments_built, fragments_reused, conversions_built, conversions_reused))

// Where a search stands: the operation being expanded (counted from 0 within the region) and the
// expansions so far against the budget.
struct SearchProgress {
  std::size_t operation = 0;
  std::size_t operations = 0;
  std::uint64_t expanded = 0;
  std::uint64_t max_expansions = 0;

  bool operator==(const SearchProgress&) const = default;
};
BOOST_DESCRIBE_STRUCT(SearchProgress, (), (operation, operations, expanded, max_expansions))

// Handed to a search by pointer; not a plain record because of the callback.
struct SearchObserver {
  // Filled in by the search (added to, so one observer can sum several searches).
  SearchStats stats;
  // Called before each state of the beam is expanded, on the searching thread; may be empty.
  std::function<void(const SearchProgress&)> progress;
};

}  // namespace ostrand::planner::optimistic
