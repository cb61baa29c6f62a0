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
  // Companions take each orientation from 8 to 12 plans.
  EXPECT_EQ(field_values(reference.events[0]),
            (std::vector<std::string>{"Normal", "15", "3", "36", "0", "0", "12"}));
  EXPECT_EQ(field_values(reference.events[1]),
            (std::vector<std::string>{"Swapped", "2", "2", "32", "0", "0", "12"}));
  EXPECT_EQ(reference.gemm.size(), 24U);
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

// --- Edge cases of single generators ----------------------------------------------------------

const estimate::Ipu21CostModel cost_model;

struct Planner {
  compile::PipelineConfig config = compile::PipelineConfig::create(64);
  FragmentCache cache;
  std::vector<Layout> preferred;

  std::vector<OperatorPlan> operator()(const graph::Operation& operation,
                                       const std::vector<TensorType>& inputs,
                                       const TensorShape& result) const {
    const std::vector<bool> parameters(inputs.size(), false);
    return plans(operation, inputs, parameters, result, config, cost_model, cache, true, std::nullopt,
                 preferred, {});
  }
};

std::vector<std::uint16_t> linear_tile_counts(const std::vector<OperatorPlan>& list) {
  std::vector<std::uint16_t> tiles;
  for (const OperatorPlan& plan : list) {
    const auto& axes = plan.output.layout.tiling.axes;
    if (axes.size() == 1 && std::holds_alternative<tensor::Linear>(axes[0].axis)) {
      tiles.push_back(plan.output.layout.tiling.tile_count);
    }
  }
  return tiles;
}

TEST(Plans, FlatFormatPreservingPlans) {
  const graph::Operation gelu = fixtures::operation(0, graph::op::Gelu{}, {0}, 1);
  Planner planner;
  // [8, 128] at F16 is 256 words. On 64, 32 and 16 tiles some boundaries split rows (56, 24 and 8 of
  // them); 8, 4, 2 and 1 tiles split none, and 8 tiles beat the fewer.
  const std::vector<OperatorPlan> all = planner(gelu, {boundary({8, 128})}, {8, 128});
  EXPECT_EQ(linear_tile_counts(all), (std::vector<std::uint16_t>{8, 16, 32, 64}));
  for (const OperatorPlan& plan : all) {
    if (linear_tile_counts({plan}).empty()) continue;
    EXPECT_EQ(plan.operands[0].format, plan.output);
    EXPECT_EQ(plan.reusable_inputs, (SmallVector<std::uint16_t, 2>{0}));
  }
  // An AMP input may also keep its order, in blocks of 16 elements (32 bytes at F16).
  TensorType amp = boundary({8, 128});
  amp.format.layout.order = tensor::Amp{tensor::AmpOrder::Left};
  const std::vector<OperatorPlan> amp_plans = planner(gelu, {amp}, {8, 128});
  EXPECT_EQ(linear_tile_counts(amp_plans), (std::vector<std::uint16_t>{8, 8, 16, 16, 32, 32, 64, 64}));

  // The catalogue's follow-operand plans take the input's layout.
  const auto follows_input = [](const std::vector<OperatorPlan>& list) {
    return std::ranges::count_if(
        list, [](const OperatorPlan& plan) { return plan.output.layout == tensor::Layout::row_sharded(64); });
  };
  EXPECT_GT(follows_input(all), 0);
  // A result shape other than the input's gets no flat plans; policy 2 switches them off.
  EXPECT_TRUE(linear_tile_counts(planner(gelu, {boundary({8, 128})}, {8, 64})).empty());
  planner.config.format_preserving_policy = compile::format_preserving::disabled;
  const std::vector<OperatorPlan> without = planner(gelu, {boundary({8, 128})}, {8, 128});
  EXPECT_TRUE(linear_tile_counts(without).empty());
  EXPECT_EQ(follows_input(without), follows_input(all));
}

TEST(Plans, ViewsAndSlices) {
  Planner planner;
  planner.config.operator_candidates.clear();
  const TensorType input = boundary({1, 8, 128});
  const auto output_layouts = [&](graph::OperationKind kind, const TensorType& in,
                                  const TensorShape& result) {
    std::vector<Layout> layouts;
    for (const OperatorPlan& plan : planner(fixtures::operation(0, std::move(kind), {0}, 1), {in}, result)) {
      EXPECT_EQ(plan.operands[0].format, in.format);
      EXPECT_EQ(plan.dispatch, OperatorDispatch{dispatch::View{}});
      layouts.push_back(plan.output.layout);
    }
    return layouts;
  };
  const auto rows = [](std::uint16_t tiles, std::uint16_t from_end) {
    return Layout{tensor::RowMajor{},
                  {tiles, 1, {fixtures::from_end(from_end, tiles)}},
                  tensor::MemoryClass::Ipu21Standard};
  };
  // A slice keeps the input's layout or spreads its rows (8 of them) over the tiles.
  EXPECT_EQ(output_layouts(graph::op::Slice{{2, 0, 64}}, input, {1, 8, 64}),
            (std::vector<Layout>{input.format.layout, rows(8, 2)}));
  // A head split [1, 8, 128] -> [4, 8, 32]: 16 tiles per head, 8 queries, one key block.
  Layout query = Layout::attention_output(4, 8);
  query.order = tensor::Amp{tensor::AmpOrder::Left};
  Layout value = Layout::attention_key(4, 1);
  value.order = tensor::BlockMajor{{tensor::BlockMajorKind::Matrix, 64, 16}};
  const graph::op::View split{{2, 0, 4, false}};
  EXPECT_EQ(output_layouts(split, input, {4, 8, 32}),
            (std::vector<Layout>{query, Layout::attention_key(4, 1), value}));
  planner.preferred = {Layout::row_sharded(4)};
  EXPECT_EQ(output_layouts(split, input, {4, 8, 32}), (std::vector<Layout>{Layout::row_sharded(4)}));
  planner.preferred.clear();
  // FP8 values and other views are laid out by rows.
  TensorType fp8 = input;
  fp8.format.precision = tensor::F8F143{};
  EXPECT_EQ(output_layouts(split, fp8, {4, 8, 32}), (std::vector<Layout>{rows(8, 2)}));
  EXPECT_EQ(output_layouts(graph::op::View{{0, 2, 4, true}}, boundary({4, 8, 32}), {1, 8, 128}),
            (std::vector<Layout>{rows(8, 2)}));
  const TensorType vector{{8}, {tensor::F16{}, rows(1, 1)}};
  EXPECT_EQ(output_layouts(graph::op::View{{0, 0, 2, true}}, vector, {4}), (std::vector<Layout>{rows(4, 1)}));
}

TEST(Plans, AttentionPlans) {
  const graph::Operation attention = fixtures::operation(0, graph::op::FlashAttention{}, {0, 1, 2}, 3);
  const std::vector<TensorType> inputs{boundary({4, 128, 64}), boundary({4, 256, 64}),
                                       boundary({4, 256, 64})};
  const struct {
    const char* name;
    std::uint16_t tiles;
    std::uint8_t blocking;
    std::optional<std::int8_t> score_exponent;
    std::size_t streamed;
    std::size_t single;
  } cases[] = {
      // Streamed keys give one plan; a single block gives every grid combination the product
      // variants offer (counted there).
      {"both", 64, compile::key_blocking::both, std::nullopt, 1, 1},
      {"streamed only", 64, compile::key_blocking::streamed_only, std::nullopt, 1, 0},
      {"single block only", 64, compile::key_blocking::single_block_only, std::nullopt, 0, 1},
      // An FP8 score exponent needs a single key block with a score grid.
      {"score exponent", 64, compile::key_blocking::both, std::int8_t{-4}, 0, 1},
      {"fewer tiles than heads", 3, compile::key_blocking::both, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Planner planner;
    planner.config = compile::PipelineConfig{};
    planner.config.tile_count = c.tiles;
    planner.config.attention_key_blocking = c.blocking;
    planner.config.attention_score_exponent = c.score_exponent;
    std::size_t streamed = 0;
    std::size_t single = 0;
    for (const OperatorPlan& plan : planner(attention, inputs, {4, 128, 64})) {
      const auto& d = std::get<dispatch::Attention>(plan.dispatch);
      ++(d.single_key_block ? single : streamed);
      EXPECT_EQ(d.score_exponent, c.score_exponent);
      EXPECT_EQ(d.query_width, 64U);
      EXPECT_TRUE(!c.score_exponent || d.score_grid.has_value());
    }
    EXPECT_EQ(streamed, c.streamed);
    EXPECT_EQ(single > 0, c.single > 0);
  }
}

TEST(Plans, GemmPrecisionOverrideAndPackedPolicy) {
  const graph::ComputeGraph graph = fixtures::example_graph();
  Planner planner;
  planner.config = fixtures::example_config(graph);
  planner.config.gemm_precision_overrides[graph::OperationId{1}] = tensor::F16{};
  const std::vector<TensorType> inputs{boundary({1, 8, 128}), boundary({128, 128})};
  const std::vector<OperatorPlan> list = planner(graph.operations[1], inputs, {1, 8, 128});
  ASSERT_FALSE(list.empty());
  for (const OperatorPlan& plan : list) {
    EXPECT_EQ(plan.family,
              (OperatorFamily{family::Gemm{{}, tensor::F16{}, mid::AccumulationPrecision::F16}}));
  }
  // Policy 2 keeps only packed outputs (here none is supported: packing pads the output columns
  // to 64, beyond the grids' output column blocks).
  planner.config.packed_gemm_output_policy = compile::packed_gemm_output::always;
  const std::vector<OperatorPlan> packed = planner(graph.operations[1], inputs, {1, 8, 128});
  for (const OperatorPlan& plan : packed)
    EXPECT_TRUE(plan.output.layout.order.gemm_output_group().has_value());
  // A concrete GEMM entry whose products differ from the override is skipped.
  planner.config = compile::PipelineConfig::create(1);
  planner.config.gemm_precision_overrides[graph::OperationId{1}] = tensor::F8F143{};
  EXPECT_TRUE(planner(graph.operations[1], inputs, {1, 8, 128}).empty());
}

TEST(Plans, GemmConstraintFilterReportsItsApplication) {
  const graph::ComputeGraph graph = fixtures::example_graph();
  Planner planner;
  planner.config = fixtures::example_config(graph);
  compile::GemmPlanConstraint constraint;
  constraint.source_operation = 1;
  constraint.row_partitions = 4;
  constraint.column_partitions = 4;
  constraint.inner_partitions = 4;
  constraint.output_column_block = 32;
  constraint.reduction_staging = mid::Complete{};
  planner.config.gemm_plan_constraints = {constraint};
  const std::vector<TensorType> inputs{boundary({1, 8, 128}), boundary({128, 128})};
  const ScopedEventCapture capture;
  const std::vector<OperatorPlan> list = planner(graph.operations[1], inputs, {1, 8, 128});
  ASSERT_FALSE(list.empty());
  for (const OperatorPlan& plan : list) EXPECT_TRUE(constraint.accepts(plan));
  const std::vector<Event> events = capture.events();
  ASSERT_FALSE(events.empty());
  const Event& applied = events.back();
  EXPECT_EQ(applied.level, EventLevel::Info);
  EXPECT_EQ(applied.target, "ostrand::planner::candidates");
  EXPECT_EQ(applied.message, "applied GEMM plan constraint");
  EXPECT_EQ(applied.fields, (std::vector<EventField>{{"source_operation", "1"},
                                                     {"matching_plans", std::to_string(list.size())},
                                                     {"constraint", debug(constraint)}}));
  // A constraint naming the layer normalisation names no GEMM and is ignored.
  planner.config.gemm_plan_constraints[0].source_operation = 0;
  const std::vector<TensorType> norm_inputs{boundary({1, 8, 128}), boundary({1, 1, 128}),
                                            boundary({1, 1, 128})};
  EXPECT_EQ(planner(graph.operations[0], norm_inputs, {1, 8, 128}).size(), 14U);
}

TEST(Plans, RowGroupVariantsOfDistributedLayerNormalisation) {
  const graph::Operation norm = fixtures::operation(0, graph::op::LayerNorm{}, {0, 1, 2}, 3);
  const std::vector<TensorType> inputs{boundary({1, 8, 128}), boundary({1, 1, 128}), boundary({1, 1, 128})};
  const auto groups_for = [&](std::uint16_t tiles) {
    Planner planner;
    planner.config.operator_candidates.clear();
    for (const OperatorCandidate& c : operator_candidates_for_tile_count(tiles)) {
      const auto* concrete = std::get_if<ConcreteOperatorCandidate>(&c);
      if (concrete != nullptr &&
          std::holds_alternative<output_policy::DistributeLeadingAxes>(concrete->output_policy)) {
        planner.config.operator_candidates.push_back(c);
      }
    }
    std::vector<std::uint16_t> groups;
    for (const OperatorPlan& plan : planner(norm, inputs, {1, 8, 128})) {
      const auto* row_groups = std::get_if<dispatch::RowGroups>(&plan.dispatch);
      groups.push_back(row_groups == nullptr ? 1 : row_groups->groups);
      // The rows lie on 8 tiles, g groups of the last axis on g times as many.
      EXPECT_EQ(plan.output.layout.tiling.tile_count, 8 * groups.back());
    }
    return groups;
  };
  // The rebuilt layout has 8 tiles (one row each): a variant needs T / g >= 8 and 128 a multiple
  // of 4g.
  EXPECT_EQ(groups_for(64), (std::vector<std::uint16_t>{1, 2, 4, 8}));
  EXPECT_EQ(groups_for(16), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(groups_for(8), (std::vector<std::uint16_t>{1}));
}

TEST(PlanFitsOperatorMemory, InterleavedLimitAndBudget) {
  // One FP8 operand of [1, bytes] on one tile in the given class; a one-byte output in the same
  // class does not change the largest shards.
  const auto fits = [](tensor::MemoryClass memory_class, std::uint32_t bytes, std::uint64_t budget) {
    const Layout layout{tensor::RowMajor{}, {1, 1, {fixtures::from_end(2, 1)}}, memory_class};
    const tensor::TensorFormat format{tensor::F8F143{}, layout};
    const OperatorPlan plan{
        {OperandRequirement::create(format)}, format, std::nullopt, family::Gelu{}, dispatch::Local{}};
    compile::PipelineConfig config;
    config.tile_memory_bytes = budget;
    return plan_fits_operator_memory(plan, std::vector<TensorType>{{{1, bytes}, format}}, {1, 1}, config);
  };
  using tensor::MemoryClass;
  const struct {
    const char* name;
    MemoryClass memory_class;
    std::uint32_t bytes;
    std::uint64_t budget;
    bool expected;
  } cases[] = {
      // 424880 + 49152 reserve = 474032 <= 586960.
      {"interleaved at the limit", MemoryClass::Ipu21Interleaved, 424880, 586960, true},
      {"interleaved above the limit", MemoryClass::Ipu21Interleaved, 424881, 586960, false},
      {"interleaved above the limit, large budget", MemoryClass::Ipu21Interleaved, 424881, 1'000'000'000,
       false},
      // 537808 + 49152 = 586960.
      {"standard filling the budget", MemoryClass::Ipu21Standard, 537808, 586960, true},
      {"standard one byte over", MemoryClass::Ipu21Standard, 537809, 586960, false},
      {"a larger budget counts as 586960", MemoryClass::Ipu21Standard, 537809, 1'000'000'000, false},
      {"smaller budget", MemoryClass::Ipu21Standard, 1000, 50000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fits(c.memory_class, c.bytes, c.budget), c.expected);
  }
}

TEST(IndependentParameterStorage, ChoosesTheGridWithFewestBlocksPerTile) {
  const tensor::MemoryClass interleaved = tensor::MemoryClass::Ipu21Interleaved;
  const auto gemm = [&](std::uint32_t column_block, tensor::ElementOrder order) {
    Layout weight = Layout::block_major_matrix_storage(64, 64, 1, 1, 1, interleaved);
    weight.order = std::move(order);
    const Layout left = Layout::row_sharded(1);
    OperatorPlan plan =
        gemm_plan(family::Gemm{{}, tensor::F16{}, mid::AccumulationPrecision::F16}, left, weight, left,
                  dispatch::Gemm{64, column_block, std::nullopt, GemmOrientation::Normal});
    plan.operands[1].staging = LocalOperandStaging::MatchRemote;
    return plan;
  };
  const tensor::ElementOrder matrix = tensor::BlockMajor{{tensor::BlockMajorKind::Matrix, 64, 16}};
  const std::vector<TensorType> inputs{boundary({8, 256}), boundary({256, 512})};
  const auto storage = [&](const OperatorPlan& plan, std::uint16_t tiles) {
    compile::PipelineConfig config;
    config.tile_count = tiles;
    return independent_parameter_storage(plan, inputs, 1, config);
  };
  // 256 rows in blocks of 64 and 512 columns in blocks of 64: R = 4, C = 8.
  const struct {
    std::uint16_t tiles;
    std::uint16_t rows;     // x
    std::uint16_t columns;  // y
  } cases[] = {
      {64, 4, 8},  // one block per tile
      // Two blocks per tile on 16 tiles as 4 x 4 or 2 x 8: fewer column groups win.
      {16, 4, 4},
      {1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tiles);
    const auto variant = storage(gemm(64, matrix), c.tiles);
    ASSERT_TRUE(variant.has_value());
    OperatorPlan expected = gemm(64, matrix);
    expected.operands[1].format.layout =
        Layout::block_major_matrix_storage(64, 64, c.columns, c.rows, 1, interleaved);
    EXPECT_EQ(*variant, expected);
  }
  EXPECT_FALSE(storage(gemm(32, matrix), 64));
  EXPECT_FALSE(storage(gemm(64, tensor::Amp{tensor::AmpOrder::Left}), 64));
  EXPECT_FALSE(independent_parameter_storage(gemm(64, matrix), inputs, 0, compile::PipelineConfig{}));
}

TEST(OperatorMatches, FamiliesImplementTheirOwnKind) {
  const graph::GemmOptions transposed{true, false};
  const graph::AttentionOptions causal{true, graph::InverseSqrtQueryWidth{}};
  const struct {
    const char* name;
    graph::OperationKind kind;
    OperatorFamily family;
    bool expected;
  } cases[] = {
      {"gemm", graph::op::Gemm{}, family::Gemm{{}, tensor::F8F143{}, mid::AccumulationPrecision::F32}, true},
      {"gemm transposes", graph::op::Gemm{transposed}, family::Gemm{}, false},
      {"gelu", graph::op::Gelu{}, family::Gelu{}, true},
      {"gelu as add", graph::op::Gelu{}, family::Add{}, false},
      {"view", graph::op::View{{2, 0, 4, false}}, family::View{{2, 0, 4, false}}, true},
      {"other view", graph::op::View{{2, 0, 4, false}}, family::View{{2, 0, 2, false}}, false},
      {"slice", graph::op::Slice{{1, 0, 4}}, family::Slice{{1, 0, 4}}, true},
      {"attention", graph::op::FlashAttention{}, family::FlashAttention{}, true},
      {"causal attention", graph::op::FlashAttention{causal}, family::FlashAttention{}, false},
      {"repeat", graph::op::Repeat{}, family::LayerNorm{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(operator_matches(c.kind, c.family), c.expected);
  }
}

}  // namespace
}  // namespace ostrand::planner::candidates
