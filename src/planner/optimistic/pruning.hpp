#pragma once
// Cutting a beam of search states down to the beam width: best first, no exact duplicates, one
// state per binding signature before any second state of a signature, and the best state free of
// assumptions kept even when assumption-laden states rank above it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph/ids.hpp"
#include "planner/optimistic/model.hpp"
#include "tensor/layout.hpp"
#include "util/small_vector.hpp"

namespace ostrand::planner::optimistic {

// The bound graph values of a state, in value order, each with the type of the value it is bound
// to. States with equal signatures hold the same graph values in the same formats.
using Signature = std::vector<std::pair<graph::ValueId, tensor::TensorType>>;
[[nodiscard]] Signature signature(const State& state);

// The pruning rules over `count` items known by their positions, for any kind of item (the search
// prunes branches it has not built yet as well as built states). Returns the positions kept, in
// order. The item at position i is described by:
// - `score_of(i)`: its score; items are ranked by it, earlier positions first on ties.
// - `assumption_free(i)`: whether it rests on no assumption.
// - `duplicate_hash(i)` and `same(i, j)`: a hash equal for equal items, and whether two items are
//   equal; only the first of equal items is kept.
// - `signature_of(i)`: a pair of a hash and a signature of its bindings, and `same_signature(a, b)`
//   whether two signatures are equal. The first item of each signature leads; the others follow
//   all leaders.
// At most `limit` positions, plus the best assumption-free item when none of those is free of
// assumptions; `report.truncated` is set when items beyond the limit are dropped.
template <class ScoreOf, class AssumptionFree, class DuplicateHash, class Same, class SignatureOf,
          class SameSignature>
[[nodiscard]] std::vector<std::size_t> prune_positions(std::size_t count, std::uint64_t limit,
                                                       SearchReport& report, ScoreOf&& score_of,
                                                       AssumptionFree&& assumption_free,
                                                       DuplicateHash&& duplicate_hash, Same&& same,
                                                       SignatureOf&& signature_of,
                                                       SameSignature&& same_signature) {
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) -> decltype(auto) { return score_of(i); });

  std::optional<std::size_t> baseline;
  if (const auto free = std::ranges::find_if(order, assumption_free); free != order.end()) baseline = *free;

  // Exact duplicates: the hash finds the earlier items that may be equal, `same` decides. The map is
  // only looked up, never iterated.
  std::vector<std::size_t> unique;
  unique.reserve(count);
  absl::flat_hash_map<std::size_t, SmallVector<std::size_t, 1>> seen;
  for (const std::size_t i : order) {
    auto& bucket = seen[duplicate_hash(i)];
    if (std::ranges::any_of(bucket, [&](std::size_t u) { return same(u, i); })) continue;
    bucket.push_back(i);
    unique.push_back(i);
  }

  // Diversity: the first item of each signature leads, the others follow.
  using Keyed = decltype(signature_of(std::size_t{0}));
  std::vector<Keyed> leader_signatures;
  std::vector<std::size_t> kept;
  std::vector<std::size_t> followers;
  for (const std::size_t i : unique) {
    Keyed signature = signature_of(i);
    const bool led = std::ranges::any_of(leader_signatures, [&](const Keyed& leader) {
      return leader.first == signature.first && same_signature(leader.second, signature.second);
    });
    if (led) {
      followers.push_back(i);
    } else {
      leader_signatures.push_back(std::move(signature));
      kept.push_back(i);
    }
  }
  kept.insert(kept.end(), followers.begin(), followers.end());

  if (kept.size() > limit) {
    report.truncated = true;
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end());
  }
  if (baseline && std::ranges::none_of(kept, assumption_free)) kept.push_back(*baseline);
  return kept;
}

// The pruned states, best first: at most `limit` of them, plus the best assumption-free state when
// none of those is free of assumptions. Sets `report.truncated` when states beyond the limit are
// dropped.
[[nodiscard]] std::vector<State> prune(std::vector<State> states, std::uint64_t limit, SearchReport& report);

}  // namespace ostrand::planner::optimistic
