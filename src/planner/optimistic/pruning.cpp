#include "planner/optimistic/pruning.hpp"

#include <algorithm>
#include <cstddef>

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
  for (const State& s : states) {
    for (const auto& binding : s.bindings) {
      OSTRAND_CHECK(binding.second < s.graph.values.size(), "binding outside the values");
    }
  }
  std::vector<Score> scores;
  scores.reserve(states.size());
  for (const State& s : states) scores.push_back(score(s.graph));

  // Signatures are compared in place, through the bindings, and only when their quick hashes agree.
  const auto signature_of = [&](std::size_t i) {
    const State& state = states[i];
    std::size_t h = state.bindings.size();
    for (const auto& [value, index] : state.bindings) {
      h = h * 31 + value.number;
      h = h * 1000003 + TensorTypeKeyHash{}(state.graph.values[index].tensor_type);
    }
    return std::pair{h, &state};
  };
  const auto same_signature = [](const State* a, const State* b) {
    return std::ranges::equal(a->bindings, b->bindings, [&](const auto& x, const auto& y) {
      return x.first == y.first &&
             a->graph.values[x.second].tensor_type == b->graph.values[y.second].tensor_type;
    });
  };
  const std::vector<std::size_t> kept = prune_positions(
      states.size(), limit, report, [&](std::size_t i) -> const Score& { return scores[i]; },
      [&](std::size_t i) { return states[i].graph.assumptions.empty(); },
      [&](std::size_t i) { return hash_of(Fingerprint{states[i]}); },
      [&](std::size_t a, std::size_t b) { return states[a] == states[b]; }, signature_of, same_signature);

  std::vector<State> out;
  out.reserve(kept.size());
  for (const std::size_t i : kept) out.push_back(std::move(states[i]));
  return out;
}

}  // namespace ostrand::planner::optimistic
