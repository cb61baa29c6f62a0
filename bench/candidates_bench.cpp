// Plan enumeration for the example's first GEMM under the planning driver's configuration, with a
// retention limit of 8: every generated split-reduction plan is lowered and estimated through a
// fresh fragment cache, in parallel on 1 or 2 worker threads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <tbb/task_arena.h>

#include "compile/config.hpp"
#include "estimate/cost_model.hpp"
#include "graph/graph.hpp"
#include "planner/cache.hpp"
#include "planner/candidates/demand.hpp"
#include "planner/candidates/plans.hpp"
#include "planner/lowering.hpp"

namespace {

using namespace ostrand;
using namespace ostrand::planner;
using tensor::TensorType;

// Holds what `make_example` produces together: the graph, the edited configuration and the output
// demands derived from both.
struct Example {
  graph::ComputeGraph graph;
  compile::PipelineConfig config;
  candidates::demand::OutputDemands demands;
};

Example make_example() {
  Example e;
  graph::ComputeGraph& g = e.graph;
  const graph::ValueId x = *g.input("x", false, {1, 8, 128});
  const graph::ValueId scale = *g.input("scale", true, {1, 1, 128});
  const graph::ValueId bias = *g.input("bias", true, {1, 1, 128});
  const graph::ValueId normalised = *g.layer_norm(x, scale, bias);
  const graph::ValueId w0 = *g.parameter("w0", 128, 128);
  const graph::ValueId w1 = *g.parameter("w1", 128, 128);
  (void)g.set_outputs({*g.gemm(normalised, w0), *g.gemm(normalised, w1)});

  e.config = compile::PipelineConfig::create(64);
  // Every graph input, including scale and bias, becomes an automatic F16 input; the configuration
  // is moved through each call and reassigned.
  for (const graph::GraphInput& input : g.inputs) {
    e.config = std::move(e.config).with_automatic_input(input.value, tensor::F16{});
  }
  // Drops every non-concrete candidate and every concrete GEMM candidate, so GEMMs can only come
  // from the split-reduction template appended next, matching the driver's `planning_config`.
  std::erase_if(e.config.operator_candidates, [](const OperatorCandidate& c) {
    const auto* concrete = std::get_if<ConcreteOperatorCandidate>(&c);
    return concrete == nullptr || std::holds_alternative<family::Gemm>(concrete->plan.family);
  });
  e.config.operator_candidates.push_back(
      ParallelGemmCandidate{{}, tensor::F8F143{-4}, 64, mid::AccumulationPrecision::F16});
  // Stored for the demands computed below; the benchmark overrides it per run from its second
  // argument.
  e.config.gemm_candidate_limit = 8;
  e.demands = candidates::demand::OutputDemands::create(g.operations, g.value_shapes, e.config);
  return e;
}

void BM_FirstGemmPlans(benchmark::State& state) {
  const Example example = make_example();
  // The operation planned is `operations[1]`, taken as the first GEMM.
  const graph::Operation& gemm = example.graph.operations[1];
  const tensor::TensorFormat boundary{tensor::F16{}, tensor::Layout::row_sharded(64)};
  // The activation and the 128×128 weight both arrive in the boundary format; `parameters` marks
  // only the weight as a parameter.
  const std::vector<TensorType> inputs{{{1, 8, 128}, boundary}, {{128, 128}, boundary}};
  const std::vector<bool> parameters{false, true};
  const auto demands = example.demands.get(gemm.results[0]);
  compile::PipelineConfig config = example.config;
  config.gemm_candidate_limit = static_cast<std::uint64_t>(state.range(1));
  // The arena's size, from the first argument, bounds how many threads the lowering inside
  // `candidates::plans` can use.
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  std::size_t count = 0;
  std::mutex workers_mutex;
  std::set<std::thread::id> workers;
  for (auto _ : state) {
    arena.execute([&] {
      // Model and cache are built inside each iteration, so no memoized estimate or lowered
      // fragment carries over between iterations.
      const estimate::MemoizedCostModel<estimate::Ipu21CostModel> model;
      // Lowers like the default cache, noting which threads do the work.
      const FragmentCache cache(
          [&](const OperatorPlan& plan, std::span<const TensorType> types, const TensorType& output) {
            {
              // The lowering callback can run on several arena threads at once, so the set of
              // thread ids is only touched under the mutex.
              const std::lock_guard lock(workers_mutex);
              workers.insert(std::this_thread::get_id());
            }
            return build_fragment(plan, types, output);
          });
      // Only the last iteration's plan count survives into the counter.
      count = candidates::plans(gemm, inputs, parameters, {1, 8, 128}, config, model, cache, true,
                                std::nullopt, {}, demands)
                  .size();
    });
  }
  state.counters["plans"] = static_cast<double>(count);
  // Counts distinct threads that lowered at least one plan over all iterations.
  state.counters["lowering_threads"] = static_cast<double>(workers.size());
}
// Arguments are threads then limit; process CPU time with real time reports wall time while the
// CPU column sums all threads, and `min` keeps the fastest repetition.
BENCHMARK(BM_FirstGemmPlans)
    ->Args({1, 8})
    ->Args({2, 8})
    ->Args({1, 64})
    ->ArgNames({"threads", "limit"})
    ->MeasureProcessCPUTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::ranges::min_element(v); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
