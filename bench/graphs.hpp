#pragma once
// The graphs the planning benchmarks plan, and one measured planning run.
//
// - The driver's example: layer normalisation of x [1, 8, 128] feeding two GEMMs.
// - An MLP block: 128 tokens of width 256; layer normalisation, a GEMM up to 1024, GELU, a GEMM back
//   down to 256, and the residual addition of the block's input.
// - A self-attention block: the same input in 4 heads of 64; layer normalisation, the query, key and
//   value GEMMs, views that split each into [4, 128, 64], flash attention, the view that merges the
//   heads back, the output projection and the residual addition.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "graph/graph.hpp"

namespace ostrand::bench {

struct BenchGraph {
  graph::ComputeGraph graph;
  // The results the search must deliver row-sharded at F16.
  std::vector<graph::ValueId> outputs;
};

[[nodiscard]] BenchGraph example_graph();
[[nodiscard]] BenchGraph mlp_graph();
[[nodiscard]] BenchGraph attention_graph();

// Builds a graph and plans it as one region on `tiles` tiles with the driver's configuration edits
// and limits (`max_region_operations` raised to the graph's operation count), then formats the
// report. Returns the search's expansions, or the error's text when the search fails. Runs in the
// calling thread's task arena.
[[nodiscard]] std::expected<std::uint64_t, std::string> plan_run(BenchGraph (*build)(), std::uint16_t tiles);

// Measures plan_run on one worker thread, with the counters `expanded` and `peak_MiB` (the most heap
// bytes held at once during one run).
void measure_planning(benchmark::State& state, BenchGraph (*build)(), std::uint16_t tiles);

}  // namespace ostrand::bench
