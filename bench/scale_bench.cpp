// Planning whole graphs on growing tile counts: the driver's example, an MLP block and a
// self-attention block, each planned as one region on 16, 64, 256, 1024 and 1472 tiles with the
// driver's configuration edits (automatic F16 inputs, GEMMs only from the 8-bit split-reduction
// template on all tiles) and its limits, on one worker thread. Counters: the expansions of the
// search and the peak heap bytes of one run (graph, configuration, search and report).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>

#include <tbb/task_arena.h>

#include "driver.hpp"
#include "heap_peak.hpp"
#include "planner/optimistic/search.hpp"

namespace {

using namespace ostrand;
using graph::ValueId;

struct BenchGraph {
  graph::ComputeGraph graph;
  // The results the search must deliver row-sharded at F16.
  std::vector<ValueId> outputs;
};

BenchGraph example_graph() {
  auto example = examples::build_example_graph();
  OSTRAND_CHECK(example.has_value(), "the example graph builds");
  return {std::move(example->graph), {example->values.h0, example->values.h1}};
}

ValueId must(std::expected<ValueId, graph::GraphError> value) {
  OSTRAND_CHECK(value.has_value(), "a benchmark graph builds");
  return *value;
}

// 128 tokens of width 256: layer normalisation, a GEMM up to 1024, GELU, a GEMM back down to 256,
// and the residual addition of the block's input.
BenchGraph mlp_graph() {
  BenchGraph b;
  graph::ComputeGraph& g = b.graph;
  const ValueId x = must(g.input("x", false, {1, 128, 256}));
  const ValueId scale = must(g.input("scale", true, {1, 1, 256}));
  const ValueId bias = must(g.input("bias", true, {1, 1, 256}));
  const ValueId normalised = must(g.layer_norm(x, scale, bias));
  const ValueId w_up = must(g.parameter("w_up", 256, 1024));
  const ValueId w_down = must(g.parameter("w_down", 1024, 256));
  const ValueId up = must(g.gemm(normalised, w_up));
  const ValueId activated = must(g.gelu(up));
  const ValueId down = must(g.gemm(activated, w_down));
  const ValueId out = must(g.add(x, down));
  OSTRAND_CHECK(g.set_outputs({out}).has_value(), "the MLP outputs are its values");
  b.outputs = {out};
  return b;
}

// 128 tokens of width 256 in 4 heads of 64: layer normalisation, the query, key and value GEMMs,
// views that split each into [4, 128, 64], flash attention, the view that merges the heads back,
// the output projection and the residual addition.
BenchGraph attention_graph() {
  BenchGraph b;
  graph::ComputeGraph& g = b.graph;
  const ValueId x = must(g.input("x", false, {1, 128, 256}));
  const ValueId scale = must(g.input("scale", true, {1, 1, 256}));
  const ValueId bias = must(g.input("bias", true, {1, 1, 256}));
  const ValueId normalised = must(g.layer_norm(x, scale, bias));
  const ValueId wq = must(g.parameter("wq", 256, 256));
  const ValueId wk = must(g.parameter("wk", 256, 256));
  const ValueId wv = must(g.parameter("wv", 256, 256));
  const ValueId wo = must(g.parameter("wo", 256, 256));
  const graph::AxisFactorView split_heads{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = false};
  graph::AxisFactorView merge_heads = split_heads;
  merge_heads.reversed = true;
  const ValueId q = must(g.view(must(g.gemm(normalised, wq)), split_heads));
  const ValueId k = must(g.view(must(g.gemm(normalised, wk)), split_heads));
  const ValueId v = must(g.view(must(g.gemm(normalised, wv)), split_heads));
  const ValueId attended = must(g.flash_attention(q, k, v, graph::AttentionOptions{}));
  const ValueId merged = must(g.view(attended, merge_heads));
  const ValueId projected = must(g.gemm(merged, wo));
  const ValueId out = must(g.add(x, projected));
  OSTRAND_CHECK(g.set_outputs({out}).has_value(), "the attention outputs are its values");
  b.outputs = {out};
  return b;
}

template <BenchGraph (*Build)()>
void BM_PlanGraph(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  tbb::task_arena arena(1);
  std::uint64_t expanded = 0;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    arena.execute([&] {
      bench::reset_heap_peak();
      const BenchGraph b = Build();
      // Every operation of the graph in one region; the other limits are the driver's.
      planner::optimistic::SearchLimits limits = examples::planning_limits();
      limits.max_region_operations =
          std::max<std::uint64_t>(limits.max_region_operations, b.graph.operations.size());
      std::map<ValueId, tensor::TensorFormat> outputs;
      for (const ValueId out : b.outputs) {
        outputs.emplace(out, tensor::TensorFormat{tensor::F16{}, tensor::Layout::row_sharded(tiles)});
      }
      const auto report = planner::optimistic::plan_graph(b.graph, examples::planning_config(b.graph, tiles),
                                                          outputs, limits);
      if (!report) {
        state.SkipWithError(display(report.error()).c_str());
        return;
      }
      std::ostringstream out;
      examples::print_report(*report, out);
      benchmark::DoNotOptimize(out.str());
      expanded = report->expanded;
      peak = bench::heap_peak_bytes();
    });
  }
  state.counters["expanded"] = static_cast<double>(expanded);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void tile_counts(benchmark::internal::Benchmark* b) {
  for (const int tiles : {16, 64, 256, 1024, 1472}) b->Arg(tiles);
  b->ArgName("tiles")->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PlanGraph<example_graph>)->Name("BM_PlanExample")->Apply(tile_counts);
BENCHMARK(BM_PlanGraph<mlp_graph>)->Name("BM_PlanMlp")->Apply(tile_counts);
BENCHMARK(BM_PlanGraph<attention_graph>)->Name("BM_PlanAttention")->Apply(tile_counts);

}  // namespace
