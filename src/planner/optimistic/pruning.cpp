#include "planner/optimistic/pruning.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "util/check.hpp"
#include "util/hash.hpp"
#include "util/small_vector.hpp"

namespace ostrand::planner::optimistic {

Signature signature(const State& state) {
  Signature out;
  out.reserve(state.bindings.size());
  for (const auto& [value, index] : state.bindings) {
    OSTRAND_CHECK(index < state.graph.values.size(), "binding outside the values");
    out.emplace_back(value, state.graph.values[index].tensor_type);
  }
  return out;
}

namespace {

// The parts of a state that are cheap to hash: its score, bindings, region inputs and outputs, the
// graph value of every value, and the wiring, kind and cycles of every step. Equal states
// hash equally; states that differ only in formats or plans may collide, and equality decides.
struct Fingerprint {
  const State& state;

  template <class H>
  friend H AbslHashValue(H h, const Fingerprint& f) {
    const DiagnosticMidGraph& g = f.state.graph;
    h = H::combine(std::move(h), score(g), f.state.bindings, g.inputs, g.outputs);
    for (const Value& v : g.values) h = H::combine(std::move(h), v.graph_value);
    for (const Step& step : g.steps) {
      h = H::combine(std::move(h), step.operations, step.inputs, step.outputs, step.kind.index(),
                     step.cycles.optimistic, step.cycles.conservative);
    }
    return H::combine(std::move(h), g.values.size(), g.steps.size());
  }
};

}  // namespace

std::vector<State> prune(std::vector<State> states, std::uint64_t limit, SearchReport& report) {
  std::stable_sort(states.begin(), states.end(),
                   [](const State& a, const State& b) { return score(a.graph) < score(b.graph); });

  std::optional<State> baseline;
  for (const State& s : states) {
    if (s.graph.assumptions.empty()) {
      baseline = s;
      break;
    }
  }

  // Exact duplicates: the hash finds the earlier states that may be equal, equality decides. The
  // map is only looked up, never iterated.
  std::vector<State> unique;
  unique.reserve(states.size());
  absl::flat_hash_map<std::size_t, SmallVector<std::size_t, 1>> seen;
  for (State& s : states) {
    auto& bucket = seen[hash_of(Fingerprint{s})];
    const bool duplicate = std::ranges::any_of(bucket, [&](std::size_t i) { return unique[i] == s; });
    if (duplicate) continue;
    bucket.push_back(unique.size());
    unique.push_back(std::move(s));
  }

  // Diversity: the first state of each signature leads, the others follow. Signatures are compared
  // in place, through the bindings, and only when their quick hashes agree.
  const auto same_signature = [](const State& a, const State& b) {
    return std::ranges::equal(a.bindings, b.bindings, [&](const auto& x, const auto& y) {
      return x.first == y.first &&
             a.graph.values[x.second].tensor_type == b.graph.values[y.second].tensor_type;
    });
  };
  const auto signature_hash = [](const State& state) {
    std::size_t h = state.bindings.size();
    for (const auto& [value, index] : state.bindings) {
      h = h * 31 + value.number;
      h = h * 1000003 + TensorTypeKeyHash{}(state.graph.values[index].tensor_type);
    }
    return h;
  };
  std::vector<std::size_t> leader_hashes;
  std::vector<State> leaders;
  std::vector<State> followers;
  for (State& s : unique) {
    for (const auto& binding : s.bindings) {
      OSTRAND_CHECK(binding.second < s.graph.values.size(), "binding outside the values");
    }
    const std::size_t h = signature_hash(s);
    bool led = false;
    for (std::size_t i = 0; i < leaders.size() && !led; ++i) {
      led = leader_hashes[i] == h && same_signature(leaders[i], s);
    }
    if (led) {
      followers.push_back(std::move(s));
    } else {
      leader_hashes.push_back(h);
      leaders.push_back(std::move(s));
    }
  }
  std::vector<State> kept = std::move(leaders);
  kept.insert(kept.end(), std::make_move_iterator(followers.begin()),
              std::make_move_iterator(followers.end()));

  if (kept.size() > limit) {
    report.truncated = true;
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end());
  }
  if (baseline && std::ranges::none_of(kept, [](const State& s) { return s.graph.assumptions.empty(); })) {
    kept.push_back(std::move(*baseline));
  }
  return kept;
}

}  // namespace ostrand::planner::optimistic
