// What the region search pays per branch: copying a state, appending a step to the copy, and
// recomputing the copy's estimates, for a candidate of 24 values and 11 steps.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

#include "planner/optimistic/model.hpp"

namespace {

using namespace ostrand;
using namespace ostrand::planner::optimistic;

tensor::TensorType activations(std::uint16_t tiles) {
  return tensor::TensorType{{64, 128}, {tensor::F16{}, tensor::Layout::row_sharded(tiles)}};
}

// A chain of conversions: each step turns the previous value into the next, alternating tilings.
State chain_state() {
  State state;
  state.graph.tile_count = 16;
  ValueIndex previous = state.value(graph::ValueId{0}, activations(16));
  state.graph.inputs.push_back(previous);
  for (std::uint32_t i = 1; i < 24; ++i) {
    const ValueIndex next = state.value(graph::ValueId{i / 2}, activations(i % 2 == 0 ? 16 : 8));
    if (i % 2 == 0) {
      const Transform t{state.graph.values[previous].tensor_type,
                        state.graph.values[next].tensor_type,
                        {1000, 1000},
                        {},
                        TransformKind::Redistribute};
      state.graph.steps.push_back(Step{{}, {previous}, {next}, step_kind::Transform{t}, t.cycles, {}});
    }
    state.bindings[graph::ValueId{i / 2}] = next;
    previous = next;
  }
  state.graph.outputs.push_back(previous);
  refresh(state.graph);
  return state;
}

// Copies share the value and step lists: a reference count each, the index lists, assumptions and
// bindings.
void BM_CopyState(benchmark::State& bench) {
  const State base = chain_state();
  for (auto _ : bench) {
    State copy = base;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyState);

// The first change of a copy detaches its step list.
void BM_CopyStateAndAppendStep(benchmark::State& bench) {
  const State base = chain_state();
  const Step extra = base.graph.steps[0];
  for (auto _ : bench) {
    State copy = base;
    copy.graph.steps.push_back(extra);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyStateAndAppendStep);

void BM_Refresh(benchmark::State& bench) {
  State state = chain_state();
  for (auto _ : bench) {
    refresh(state.graph);
    benchmark::DoNotOptimize(state.graph.memory);
  }
}
BENCHMARK(BM_Refresh);

}  // namespace
