#include "planner/candidates/plans.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <string>
#include <vector>

#include "planner/candidates/candidate_fixtures.hpp"
#include "util/event.hpp"

namespace ostrand::planner::candidates {
namespace {

using demand::OutputDemand;
using demand::OutputDemands;
using fixtures::boundary;
using graph::ValueId;
using tensor::Layout;
using tensor::TensorShape;
using tensor::TensorType;

std::vector<std::string> field_values(const Event& e) {
  std::vector<std::string> values;
  for (const EventField& f : e.fields) values.push_back(f.value);
  return values;
}

// --- The example graph under the driver's configuration ----------------------------------------

struct ExampleRun {
  std::vector<OperatorPlan> norm;
  std::vector<OperatorPlan> gemm;
  std::vector<Event> events;
  bool operator==(const ExampleRun&) const = default;
};

// Plans for the layer normalisation and the first GEMM as the region search asks for them: boundary
// inputs row-sharded at F16, parameter flags from the graph's parameter inputs, a distributed
// result, no packed request, no preferred layouts and the demands on the result.
ExampleRun run_example(const compile::PipelineConfig& config, const FragmentCache& cache) {
  const graph::ComputeGraph graph = fixtures::example_graph();
  const OutputDemands demands = OutputDemands::create(graph.operations, graph.value_shapes, config);
  const estimate::MemoizedCostModel<estimate::Ipu21CostModel> model;
  const ScopedEventCapture capture;
  ExampleRun run;
  const std::vector<TensorType> norm_inputs{boundary({1, 8, 128}), boundary({1, 1, 128}),
                                            boundary({1, 1, 128})};
  run.norm = plans(graph.operations[0], norm_inputs, {false, true, true}, {1, 8, 128}, config, model, cache,
                   true, std::nullopt, {}, demands.get(ValueId{3}));
  const std::vector<TensorType> gemm_inputs{boundary({1, 8, 128}), boundary({128, 128})};
  run.gemm = plans(graph.operations[1], gemm_inputs, {false, true}, {1, 8, 128}, config, model, cache, true,
                   std::nullopt, {}, demands.get(ValueId{6}));
  // Lowering reports events of its own; only those of candidate planning are compared.
  for (Event& e : capture.events()) {
    if (e.target == "ostrand::planner::candidates") run.events.push_back(std::move(e));
  }
  return run;
}

TEST(ExamplePlans, DemandsOfTheExampleGraph) {
  const graph::ComputeGraph graph = fixtures::example_graph();
  const OutputDemands demands =
      OutputDemands::create(graph.operations, graph.value_shapes, fixtures::example_config(graph));
  // The fixed layer normalisation entries read row-major operands; the FP8 template makes both GEMMs
  // ask for AMP operands in blocks of 32.
  const OutputDemand row_major{tensor::RowMajor{}, 1, 1};
  const OutputDemand left{tensor::Amp{tensor::AmpOrder::Left}, 1, 32};
  const OutputDemand transposed_left{tensor::Amp{tensor::AmpOrder::TransposedLeft}, 1, 32};
  const std::map<ValueId, std::vector<OutputDemand>> expected{
      {ValueId{0}, {row_major}}, {ValueId{1}, {row_major}},       {ValueId{2}, {row_major}},
      {ValueId{3}, {left}},      {ValueId{4}, {transposed_left}}, {ValueId{5}, {transposed_left}},
  };
  EXPECT_EQ(demands.entries(), expected);
}

TEST(ExamplePlans, LayerNormalisationAndFirstGemm) {
  const graph::ComputeGraph graph = fixtures::example_graph();
  const FragmentCache cache;
  const ExampleRun run = run_example(fixtures::example_config(graph), cache);
  // Layer normalisation: 7 row-sharded fixed plans (64 down to 1 tiles) and 7 distributed plans
  // (8, 4, 2 and 1 tiles over the rows, and row groups of 2, 4 and 8 on 8 row tiles).
  EXPECT_EQ(run.norm.size(), 14U);
  // First GEMM: 36 Normal plans from 3 frontier grids of 15, then 32 Swapped plans from 2 of 2.
  // Every Normal grid has output column blocks below 64, so no independent weight storage.
  EXPECT_EQ(run.gemm.size(), 68U);
  ASSERT_EQ(run.events.size(), 2U);
  EXPECT_EQ(field_values(run.events[0]),
            (std::vector<std::string>{"Normal", "15", "3", "36", "0", "0", "36"}));
  EXPECT_EQ(field_values(run.events[1]),
            (std::vector<std::string>{"Swapped", "2", "2", "32", "0", "0", "32"}));
  for (const OperatorPlan& plan : run.gemm) {
    const auto& family = std::get<family::Gemm>(plan.family);
    EXPECT_EQ(family.multiply, tensor::Precision{tensor::F8F143{-4}});
  }
}

TEST(ExamplePlans, DeterministicOverThreadCountsAndRepeats) {
  // With limit 8 retention lowers and estimates every generated plan in parallel.
  const graph::ComputeGraph graph = fixtures::example_graph();
  compile::PipelineConfig config = fixtures::example_config(graph);
  config.gemm_candidate_limit = 8;
  const FragmentCache shared;
  const ExampleRun reference = run_example(config, shared);
  ASSERT_EQ(reference.events.size(), 2U);
  EXPECT_LT(reference.gemm.size(), 68U);
  for (const int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const FragmentCache fresh;
      EXPECT_EQ(run_example(config, fresh), reference);
      // The same call again, with the programs already cached.
      EXPECT_EQ(run_example(config, fresh), reference);
      EXPECT_EQ(run_example(config, shared), reference);
    });
  }
}

}  // namespace
}  // namespace ostrand::planner::candidates
