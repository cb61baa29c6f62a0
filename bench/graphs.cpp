/*
 * Builds the planning benchmarks' graphs and runs one measured planning of them. The MLP and
 * attention graphs share `residual_block`, which supplies x, its layer normalisation and the
 * residual addition around a body. `plan_run` builds a graph, plans it as a single region with the
 * driver's configuration and limits, and formats the report. `measure_planning` repeats `plan_run`
 * in a one-thread arena, bracketing each run with the heap counter, and records the expansions and
 * the peak heap of the last run.
 */
#include "graphs.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include <tbb/task_arena.h>

#include "driver.hpp"
#include "heap_peak.hpp"
#include "planner/optimistic/search.hpp"

namespace ostrand::bench {

namespace {

using graph::ValueId;

// The benchmark graphs are fixed, so a builder error becomes a failed check rather than a value to
// propagate.
ValueId must(std::expected<ValueId, graph::GraphError> value) {
  OSTRAND_CHECK(value.has_value(), "a benchmark graph builds");
  return *value;
}

// A residual block on x [1, 128, 256]: `body` builds the block from the layer normalisation of x
// and returns its value, and the block's output adds x to it.
template <class Body>
BenchGraph residual_block(Body body) {
  BenchGraph b;
  graph::ComputeGraph& g = b.graph;
  const ValueId x = must(g.input("x", false, {1, 128, 256}));
  const ValueId scale = must(g.input("scale", true, {1, 1, 256}));
  const ValueId bias = must(g.input("bias", true, {1, 1, 256}));
  // `body` receives the graph and the normalised x; its result is added to x, so it must return a
  // value of x's shape.
  const ValueId out = must(g.add(x, body(g, must(g.layer_norm(x, scale, bias)))));
  OSTRAND_CHECK(g.set_outputs({out}).has_value(), "the block's output is its value");
  b.outputs = {out};
  return b;
}

}  // namespace

BenchGraph example_graph() {
  auto example = examples::build_example_graph();
  OSTRAND_CHECK(example.has_value(), "the example graph builds");
  // The two GEMM results are the outputs the search must deliver.
  return {std::move(example->graph), {example->values.h0, example->values.h1}};
}

BenchGraph mlp_graph() {
  return residual_block([](graph::ComputeGraph& g, ValueId normalised) {
    const ValueId w_up = must(g.parameter("w_up", 256, 1024));
    const ValueId w_down = must(g.parameter("w_down", 1024, 256));
    // [1, 128, 256] goes up to 1024 wide, through GELU, and back down to 256, matching x for the
    // residual addition.
    return must(g.gemm(must(g.gelu(must(g.gemm(normalised, w_up)))), w_down));
  });
}

BenchGraph attention_graph() {
  return residual_block([](graph::ComputeGraph& g, ValueId normalised) {
    const ValueId wq = must(g.parameter("wq", 256, 256));
    const ValueId wk = must(g.parameter("wk", 256, 256));
    const ValueId wv = must(g.parameter("wv", 256, 256));
    const ValueId wo = must(g.parameter("wo", 256, 256));
    // Splits axis 2 by 4 into axis 0, turning [1, 128, 256] into the [4, 128, 64] heads; the
    // reversed copy undoes it after attention.
    const graph::AxisFactorView split_heads{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = false};
    graph::AxisFactorView merge_heads = split_heads;
    merge_heads.reversed = true;
    const ValueId q = must(g.view(must(g.gemm(normalised, wq)), split_heads));
    const ValueId k = must(g.view(must(g.gemm(normalised, wk)), split_heads));
    const ValueId v = must(g.view(must(g.gemm(normalised, wv)), split_heads));
    const ValueId attended = must(g.flash_attention(q, k, v, graph::AttentionOptions{}));
    return must(g.gemm(must(g.view(attended, merge_heads)), wo));
  });
}

std::expected<std::uint64_t, std::string> plan_run(BenchGraph (*build)(), std::uint16_t tiles) {
  const BenchGraph b = build();
  // Every operation of the graph in one region; the other limits are the driver's.
  planner::optimistic::SearchLimits limits = examples::planning_limits();
  // `max` keeps the driver's limit when it is already large enough and raises it otherwise, so the
  // whole graph always fits in one region.
  limits.max_region_operations =
      std::max<std::uint64_t>(limits.max_region_operations, b.graph.operations.size());
  std::map<ValueId, tensor::TensorFormat> outputs;
  for (const ValueId out : b.outputs) {
    outputs.emplace(out, tensor::TensorFormat{tensor::F16{}, tensor::Layout::row_sharded(tiles)});
  }
  const auto report =
      planner::optimistic::plan_graph(b.graph, examples::planning_config(b.graph, tiles), outputs, limits);
  // The planner's error is turned into text so the benchmark can report it.
  if (!report) return std::unexpected(display(report.error()));
  std::ostringstream out;
  examples::print_report(*report, out);
  // The report string is kept alive so formatting is not optimised away and stays in the measured
  // time.
  benchmark::DoNotOptimize(out.str());
  return report->expanded;
}

void measure_planning(benchmark::State& state, BenchGraph (*build)(), std::uint16_t tiles) {
  // A single-thread arena keeps the search serial, so timings and heap peaks are not mixed across
  // threads.
  tbb::task_arena arena(1);
  std::uint64_t expanded = 0;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    std::expected<std::uint64_t, std::string> run;
    arena.execute([&] {
      // The count covers `plan_run` entirely, so graph construction, configuration, search and
      // report all contribute to the peak.
      start_heap_count();
      run = plan_run(build, tiles);
      peak = finish_heap_count();
    });
    if (!run) {
      state.SkipWithError(run.error().c_str());
      // The first failed run ends the benchmark with the search's error text.
      return;
    }
    expanded = *run;
  }
  state.counters["expanded"] = static_cast<double>(expanded);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

}  // namespace ostrand::bench
