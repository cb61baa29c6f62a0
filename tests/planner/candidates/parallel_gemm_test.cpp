#include "planner/candidates/parallel_gemm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "planner/candidates/candidate_fixtures.hpp"
#include "tensor/resolved.hpp"
#include "util/event.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner::candidates {
namespace {

using demand::OutputDemand;
using tensor::TensorShape;
using tensor::TensorType;

const tensor::TensorFormat placeholder{tensor::F16{}, tensor::Layout::row_sharded(1)};

std::vector<TensorType> gemm_inputs(TensorShape left, TensorShape right) {
  return {{std::move(left), placeholder}, {std::move(right), placeholder}};
}

const family::Gemm f16_family{{}, tensor::F16{}, mid::AccumulationPrecision::F16};
const family::Gemm fp8_family{{}, tensor::F8F143{-4}, mid::AccumulationPrecision::F16};

compile::PipelineConfig config_with_limit(std::uint64_t limit) {
  compile::PipelineConfig config;
  config.tile_count = 64;
  config.gemm_candidate_limit = limit;
  return config;
}

// A fragment cache that counts its builds and lowers nothing.
struct CountingCache {
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  FragmentCache cache{
      [counter = builds](const OperatorPlan&, std::span<const TensorType>, const TensorType&) {
        ++*counter;
        return Fragment{};
      }};
};

struct Generated {
  std::vector<OperatorPlan> plans;
  std::vector<Event> events;
};

Generated generate(const family::Gemm& family, const std::vector<TensorType>& inputs,
                   const TensorShape& result, const compile::PipelineConfig& config,
                   GemmOrientation orientation, const FragmentCache& cache,
                   const std::optional<compile::GemmPlanConstraint>& constraint = std::nullopt,
                   std::span<const OutputDemand> demands = {}) {
  const estimate::Ipu21CostModel model;
  const ScopedEventCapture capture;
  Generated run;
  run.plans = parallel_reduction_candidates_for_orientation(family, config.tile_count, inputs, result, config,
                                                            model, cache, true, orientation, constraint,
                                                            std::nullopt, demands);
  run.events = capture.events();
  return run;
}

std::vector<std::string> field_values(const Event& e) {
  std::vector<std::string> values;
  for (const EventField& f : e.fields) values.push_back(f.value);
  return values;
}

const GemmDistribution& distribution(const OperatorPlan& plan) {
  return *std::get<dispatch::Gemm>(plan.dispatch).distribution;
}

// --- The generator -------------------------------------------------------------------------------

TEST(ParallelReductionCandidates, TheEventNamesEveryCountInOrder) {
  // The example's first GEMM with FP8 products: [1, 8, 128] x [128, 128] on 64 tiles.
  const CountingCache counting;
  const Generated run = generate(fp8_family, gemm_inputs({1, 8, 128}, {128, 128}), {1, 8, 128},
                                 config_with_limit(64), GemmOrientation::Normal, counting.cache);
  ASSERT_EQ(run.events.size(), 1U);
  const Event& e = run.events[0];
  EXPECT_EQ(e.level, EventLevel::Debug);
  EXPECT_EQ(e.target, "ostrand::planner::candidates");
  EXPECT_EQ(e.message, "retained parallel GEMM candidates");
  std::vector<std::string> names;
  for (const EventField& f : e.fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"orientation", "generated_grids", "proxy_frontier_grids",
                                             "generated_variants", "generated_grouped_variants",
                                             "retained_grouped_variants", "retained_variants"}));
  EXPECT_EQ(field_values(e), (std::vector<std::string>{"Normal", "15", "3", "36", "0", "0", "36"}));
  EXPECT_EQ(run.plans.size(), 36U);
  // 36 plans are within the limit of 64: nothing is lowered.
  EXPECT_EQ(*counting.builds, 0);
}

TEST(ParallelReductionCandidates, ALimitOfZeroKeepsAsManyAsOne) {
  const auto inputs = gemm_inputs({1, 8, 128}, {128, 128});
  const auto retained = [&](std::uint64_t limit) {
    const FragmentCache cache;
    return generate(fp8_family, inputs, {1, 8, 128}, config_with_limit(limit), GemmOrientation::Normal,
                    cache);
  };
  const Generated zero = retained(0);
  const Generated one = retained(1);
  EXPECT_EQ(zero.plans, one.plans);
  // One plan and its companions, out of 36.
  EXPECT_LT(zero.plans.size(), 36U);
  const auto last_field = [](const Generated& g) {
    for (const Event& e : g.events) {
      if (e.message == "retained parallel GEMM candidates") return e.fields.back().value;
    }
    return std::string();
  };
  EXPECT_EQ(last_field(zero), std::to_string(zero.plans.size()));
}

TEST(ParallelReductionCandidates, GridsNeedTwoInnerSlicesHalfTheTilesAndANonEmptyLastSlice) {
  // Inner partitions of the generated plans (limit high enough that all are returned).
  const struct {
    const char* name;
    TensorShape left;
    TensorShape right;
    std::set<std::uint16_t> present;
    std::set<std::uint16_t> absent;
  } cases[] = {
      // K = 16 with F16 products is one inner block: k must be at least 2, so no grid.
      {"one inner block", {8, 16}, {16, 128}, {}, {}},
      // KB = 4: k = 3 gives q = 2 and 2 x 2 >= 4, an empty last slice.
      {"KB 4", {8, 64}, {64, 128}, {2, 4}, {3}},
      // One row and one column group: a grid uses k tiles. k = 31 would use 31 of 64 tiles (fewer
      // than half), k = 32 uses 32; KB = 992 keeps the last slice of both non-empty.
      {"half the tiles", {1, 992 * 16}, {992 * 16, 16}, {32}, {2, 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CountingCache counting;
    const Generated run = generate(f16_family, gemm_inputs(c.left, c.right), {c.left[0], c.right[1]},
                                   config_with_limit(100000), GemmOrientation::Normal, counting.cache);
    std::set<std::uint16_t> inner;
    for (const OperatorPlan& plan : run.plans) inner.insert(distribution(plan).inner_partitions);
    for (const std::uint16_t k : c.present) EXPECT_TRUE(inner.contains(k)) << k;
    for (const std::uint16_t k : c.absent) EXPECT_FALSE(inner.contains(k)) << k;
    ASSERT_EQ(run.events.size(), 1U);
    if (c.present.empty()) {
      EXPECT_TRUE(run.plans.empty());
      EXPECT_EQ(field_values(run.events[0]),
                (std::vector<std::string>{"Normal", "0", "0", "0", "0", "0", "0"}));
    }
  }
}

TEST(ParallelReductionCandidates, NoEventWhenTheOperationIsNoMatrixProduct) {
  const CountingCache counting;
  EXPECT_TRUE(generate(f16_family, gemm_inputs({128}, {128, 128}), {128}, config_with_limit(64),
                       GemmOrientation::Normal, counting.cache)
                  .events.empty());
  // 65536 column groups do not fit in 16 bits.
  EXPECT_TRUE(generate(f16_family, gemm_inputs({8, 64}, {64, 65536 * 16}), {8, 65536 * 16},
                       config_with_limit(64), GemmOrientation::Normal, counting.cache)
                  .events.empty());
}

TEST(ParallelReductionCandidates, AConstraintKeepsExactlyItsPlans) {
  const CountingCache counting;
  compile::GemmPlanConstraint constraint;
  constraint.source_operation = 1;
  constraint.orientation = GemmOrientation::Normal;
  constraint.row_partitions = 8;
  constraint.column_partitions = 1;
  constraint.inner_partitions = 4;
  constraint.output_column_block = 128;
  constraint.reduction_staging = mid::Streamed{};
  const auto inputs = gemm_inputs({1, 8, 128}, {128, 128});
  const Generated run = generate(fp8_family, inputs, {1, 8, 128}, config_with_limit(64),
                                 GemmOrientation::Normal, counting.cache, constraint);
  ASSERT_FALSE(run.plans.empty());
  for (const OperatorPlan& plan : run.plans) EXPECT_TRUE(constraint.accepts(plan));
  EXPECT_EQ(field_values(run.events[0])[2], "1");

  // A grid that is never enumerated leaves nothing, and the event reports no frontier grid.
  compile::GemmPlanConstraint missing = constraint;
  missing.row_partitions = 3;
  const Generated none = generate(fp8_family, inputs, {1, 8, 128}, config_with_limit(64),
                                  GemmOrientation::Normal, counting.cache, missing);
  EXPECT_TRUE(none.plans.empty());
  EXPECT_EQ(field_values(none.events[0]),
            (std::vector<std::string>{"Normal", "15", "0", "0", "0", "0", "0"}));
  // The constraint names the other orientation.
  EXPECT_TRUE(generate(fp8_family, inputs, {1, 8, 128}, config_with_limit(64), GemmOrientation::Swapped,
                       counting.cache, constraint)
                  .plans.empty());
}

TEST(ParallelReductionCandidates, PackedPolicyTwoLeavesOnlyBlockMajorOutputs) {
  const CountingCache counting;
  compile::PipelineConfig config = config_with_limit(1000);
  config.packed_gemm_output_policy = compile::packed_gemm_output::always;
  for (const GemmOrientation o : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
    SCOPED_TRACE(debug(o));
    const Generated run =
        generate(f16_family, gemm_inputs({1, 8, 128}, {128, 128}), {1, 8, 128}, config, o, counting.cache);
    for (const OperatorPlan& plan : run.plans) {
      EXPECT_EQ(plan.output.layout.order.gemm_output_group(), std::optional<std::uint16_t>{64});
    }
    // Only plans without a spread result have a packed form.
    for (const OperatorPlan& plan : run.plans) {
      EXPECT_EQ(distribution(plan).result_row_partitions * distribution(plan).result_column_partitions, 1);
    }
  }
  // FP8 products have no packed form: nothing is left.
  EXPECT_TRUE(generate(fp8_family, gemm_inputs({1, 8, 128}, {128, 128}), {1, 8, 128}, config,
                       GemmOrientation::Normal, counting.cache)
                  .plans.empty());
}

TEST(ParallelReductionCandidates, PlansSatisfyTheirOwnSupportRules) {
  const CountingCache counting;
  const auto inputs = gemm_inputs({1, 8, 128}, {128, 128});
  for (const family::Gemm& family : {f16_family, fp8_family}) {
    for (const GemmOrientation o : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
      SCOPED_TRACE(debug(o));
      const Generated run = generate(family, inputs, {1, 8, 128}, config_with_limit(1000), o, counting.cache);
      EXPECT_FALSE(run.plans.empty());
      for (const OperatorPlan& plan : run.plans)
        EXPECT_TRUE(plan.supports(inputs, {1, 8, 128})) << debug(plan);
    }
  }
}

TEST(ParallelReductionCandidates, RepeatedRequestsOnOneCacheAnswerLikeAFreshCache) {
  // Every case runs twice on one shared cache, after all the cases before it, and once on a cache
  // of its own: the plans and the event must be the same. Neighbouring cases differ in one
  // argument, so an answer remembered for another request would show.
  const auto other_format = [](std::vector<TensorType> inputs) {
    for (TensorType& t : inputs)
      t.format = tensor::TensorFormat{tensor::F8F143{-4}, tensor::Layout::row_sharded(4)};
    return inputs;
  };
  const std::vector<OutputDemand> row_major{OutputDemand{tensor::RowMajor{}, 1, 1}};
  const std::vector<OutputDemand> amp{OutputDemand{tensor::Amp{tensor::AmpOrder::Left}, 1, 16}};
  compile::GemmPlanConstraint constraint;
  constraint.source_operation = 1;
  constraint.orientation = GemmOrientation::Normal;
  constraint.row_partitions = 8;
  constraint.column_partitions = 1;
  constraint.inner_partitions = 4;
  constraint.output_column_block = 128;
  constraint.reduction_staging = mid::Streamed{};
  compile::PipelineConfig keep_smallest = config_with_limit(4);
  keep_smallest.gemm_candidate_keep_smallest = !keep_smallest.gemm_candidate_keep_smallest;
  compile::PipelineConfig packed = config_with_limit(4);
  packed.packed_gemm_output_policy = compile::packed_gemm_output::always;

  const struct {
    const char* name;
    family::Gemm family;
    std::vector<TensorType> inputs;
    TensorShape result;
    compile::PipelineConfig config;
    GemmOrientation orientation;
    std::optional<compile::GemmPlanConstraint> constraint;
    std::vector<OutputDemand> demands;
  } cases[] = {
      {"retained to 4",
       f16_family,
       gemm_inputs({1, 8, 128}, {128, 128}),
       {1, 8, 128},
       config_with_limit(4),
       GemmOrientation::Normal,
       std::nullopt,
       {}},
      {"other input formats",
       f16_family,
       other_format(gemm_inputs({1, 8, 128}, {128, 128})),
       {1, 8, 128},
       config_with_limit(4),
       GemmOrientation::Normal,
       std::nullopt,
       {}},
      {"retained to 2",
       f16_family,
       gemm_inputs({1, 8, 128}, {128, 128}),
       {1, 8, 128},
       config_with_limit(2),
       GemmOrientation::Normal,
       std::nullopt,
       {}},
      {"keep smallest flipped",
       f16_family,
       gemm_inputs({1, 8, 128}, {128, 128}),
       {1, 8, 128},
       keep_smallest,
       GemmOrientation::Normal,
       std::nullopt,
       {}},
      {"packed outputs",
       f16_family,
       gemm_inputs({1, 8, 128}, {128, 128}),
       {1, 8, 128},
       packed,
       GemmOrientation::Normal,
       std::nullopt,
       {}},
      {"FP8 products",
       fp8_family,
       gemm_inputs({1, 8, 128}, {128, 128}),
       {1, 8, 128},
       config_with_limit(4),
       GemmOrientation::Normal,
       std::nullopt,
       {}},
      {"swapped",
       f16_family,
       gemm_inputs({1, 8, 128}, {128, 128}),
       {1, 8, 128},
       config_with_limit(4),
       GemmOrientation::Swapped,
       std::nullopt,
       {}},
      {"row-major demand",
       f16_family,
       gemm_inputs({1, 8, 128}, {128, 128}),
       {1, 8, 128},
       config_with_limit(4),
       GemmOrientation::Normal,
       std::nullopt,
       row_major},
      {"AMP demand",
       f16_family,
       gemm_inputs({1, 8, 128}, {128, 128}),
       {1, 8, 128},
       config_with_limit(4),
       GemmOrientation::Normal,
       std::nullopt,
       amp},
      {"constrained",
       f16_family,
       gemm_inputs({1, 8, 128}, {128, 128}),
       {1, 8, 128},
       config_with_limit(4),
       GemmOrientation::Normal,
       constraint,
       {}},
      {"irregular tails",
       f16_family,
       gemm_inputs({1, 13, 200}, {200, 72}),
       {1, 13, 72},
       config_with_limit(4),
       GemmOrientation::Normal,
       std::nullopt,
       {}},
      {"no matrix product",
       f16_family,
       gemm_inputs({128}, {128, 128}),
       {128},
       config_with_limit(4),
       GemmOrientation::Normal,
       std::nullopt,
       {}},
  };
  const auto retention_events = [](const Generated& g) {
    std::vector<std::vector<std::string>> values;
    for (const Event& e : g.events) {
      if (e.message == "retained parallel GEMM candidates") values.push_back(field_values(e));
    }
    return values;
  };
  const FragmentCache shared;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FragmentCache own;
    const Generated fresh =
        generate(c.family, c.inputs, c.result, c.config, c.orientation, own, c.constraint, c.demands);
    for (int round = 0; round < 2; ++round) {
      const Generated again =
          generate(c.family, c.inputs, c.result, c.config, c.orientation, shared, c.constraint, c.demands);
      EXPECT_EQ(again.plans, fresh.plans);
      // Lowering reports its own events only when it runs; the generator's event comes every time.
      EXPECT_EQ(retention_events(again), retention_events(fresh));
    }
  }
}

// --- packed_gemm_output --------------------------------------------------------------------------

TEST(PackedGemmOutput, PadsStreamedRowsWeightColumnsAndTheOutput) {
  const CountingCache counting;
  const Generated run = generate(f16_family, gemm_inputs({1, 8, 128}, {128, 128}), {1, 8, 128},
                                 config_with_limit(1000), GemmOrientation::Normal, counting.cache);
  ASSERT_FALSE(run.plans.empty());
  const OperatorPlan& plan = run.plans[0];
  ASSERT_EQ(distribution(plan).result_column_partitions, 1);
  const auto packed = packed_gemm_output(plan, {1, 8, 128});
  ASSERT_TRUE(packed.has_value());
  const auto tiling = [](const tensor::Layout& layout, std::size_t axis) {
    return *tensor::axis_tiling(TensorType{{1, 8, 128}, {tensor::F16{}, layout}}, axis);
  };
  EXPECT_EQ(tiling(packed->operands[0].format.layout, 1).shard_padding_multiple, 16U);
  EXPECT_EQ(tiling(packed->operands[1].format.layout, 2).shard_padding_multiple, 64U);
  EXPECT_EQ(tiling(packed->output.layout, 1).shard_padding_multiple, 16U);
  EXPECT_EQ(tiling(packed->output.layout, 2).shard_padding_multiple, 64U);
  EXPECT_EQ(tiling(packed->output.layout, 2).padding, tensor::Padding::Zero);
  const tensor::ElementOrder packed_order =
      tensor::BlockMajor{{tensor::BlockMajorKind::TransposedMatrix, 64, 16}};
  EXPECT_EQ(packed->output.layout.order, packed_order);

  // No packed form: other products, spread results, other dispatches, a missing axis.
  OperatorPlan fp8 = plan;
  std::get<family::Gemm>(fp8.family).multiply = tensor::F8F143{};
  OperatorPlan spread = plan;
  std::get<dispatch::Gemm>(spread.dispatch).distribution->result_row_partitions = 2;
  OperatorPlan local = plan;
  local.dispatch = dispatch::Local{};
  OperatorPlan untiled = plan;
  untiled.output.layout.tiling.axes.pop_back();
  for (const OperatorPlan& p : {fp8, spread, local, untiled})
    EXPECT_FALSE(packed_gemm_output(p, {1, 8, 128}));
  EXPECT_FALSE(packed_gemm_output(plan, {128}));
}

// --- PlanMetrics -----------------------------------------------------------------------------------

TEST(PlanMetrics, DominatesNeedsNoWorseFigureAndOneBetter) {
  const PlanMetrics base{100, 10, 10, 20, 5, 10};
  const auto with = [&](auto change) {
    PlanMetrics m = base;
    change(m);
    return m;
  };
  const struct {
    const char* name;
    PlanMetrics other;
    bool base_dominates;
    bool other_dominates;
  } cases[] = {
      {"equal", base, false, false},
      {"slower", with([](PlanMetrics& m) { m.cycles = 101; }), true, false},
      {"faster, more interleaved", with([](PlanMetrics& m) {
         m.cycles = 99;
         m.interleaved = 11;
       }),
       false, false},
      // Standard and total memory count with the exchange rows: fewer rows and more standard
      // bytes tie on standard + rows but win on rows.
      {"bytes traded for rows", with([](PlanMetrics& m) {
         m.standard = 11;
         m.total = 21;
         m.exchange_rows = 4;
       }),
       false, true},
      {"larger allocation", with([](PlanMetrics& m) { m.maximum_standard_allocation = 11; }), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base.dominates(c.other), c.base_dominates);
    EXPECT_EQ(c.other.dominates(base), c.other_dominates);
  }
  // An unbuildable plan is beaten only by one whose memory figures are all zero.
  EXPECT_FALSE(base.dominates(PlanMetrics::unbuildable()));
  EXPECT_TRUE((PlanMetrics{7, 0, 0, 0, 0, 0}.dominates(PlanMetrics::unbuildable())));
  EXPECT_EQ(PlanMetrics::unbuildable().cycles, saturated);
}

// --- Retention -------------------------------------------------------------------------------------

// Plans that differ only in their inner block (which no compatibility reads), or also in the given
// operand staging, output precision or orientation.
OperatorPlan synthetic_plan(std::uint32_t id, GemmOrientation orientation = GemmOrientation::Normal,
                            LocalOperandStaging staging = LocalOperandStaging::Direct) {
  const tensor::Layout layout = tensor::Layout::row_sharded(1);
  dispatch::Gemm gemm{id, 64, GemmDistribution{mid::Complete{}, 1, 1, 2, 1, 1}, orientation};
  OperatorPlan plan = gemm_plan(f16_family, layout, layout, layout, gemm);
  plan.operands[1].staging = staging;
  return plan;
}

// The inner block, plus 100 when the weight is staged locally.
std::uint32_t plan_id(const OperatorPlan& plan) {
  const bool staged = plan.operands[1].staging == LocalOperandStaging::MatchRemote;
  return std::get<dispatch::Gemm>(plan.dispatch).inner_block + (staged ? 100 : 0);
}

// A cache whose programs carry the metrics listed for each plan's inner block; a block without an
// entry cannot be lowered.
FragmentCache metrics_cache(std::map<std::uint32_t, PlanMetrics> metrics) {
  return FragmentCache([metrics = std::move(metrics)](const OperatorPlan& plan, std::span<const TensorType>,
                                                      const TensorType&) -> Fragment {
    const auto it = metrics.find(plan_id(plan));
    if (it == metrics.end()) return std::nullopt;
    auto program = std::make_shared<mid::MidProgram>();
    const PlanMetrics& m = it->second;
    program->estimates = mid::MidEstimate{
        m.cycles, 0, {m.standard, m.interleaved, m.total, m.exchange_rows, m.maximum_standard_allocation}};
    return mid::SharedMidProgram(std::move(program));
  });
}

std::vector<std::uint32_t> ids(const std::vector<OperatorPlan>& plans) {
  std::vector<std::uint32_t> result;
  for (const OperatorPlan& p : plans) result.push_back(plan_id(p));
  return result;
}

std::vector<OperatorPlan> retain(std::vector<OperatorPlan> plans, const FragmentCache& cache,
                                 std::uint64_t limit, bool keep_smallest = false,
                                 std::span<const OutputDemand> demands = {}) {
  const estimate::Ipu21CostModel model;
  return retain_operator_candidates_for_demands(std::move(plans), gemm_inputs({8, 64}, {64, 64}), {8, 64},
                                                model, cache, limit, demands, keep_smallest);
}

constexpr std::uint64_t over = 424881;  // one byte above the allocation limit

TEST(RetainOperatorCandidates, AtMostTheLimitComesBackUnlowered) {
  const CountingCache counting;
  const std::vector<OperatorPlan> plans{synthetic_plan(3), synthetic_plan(1), synthetic_plan(2)};
  EXPECT_EQ(retain(plans, counting.cache, 3), plans);
  EXPECT_EQ(*counting.builds, 0);
}

TEST(RetainOperatorCandidates, SelectionFollowsTheSortedFrontier) {
  const PlanMetrics fast{100, 10, 0, 10, 5, 10};
  const PlanMetrics slow_small{500, 1, 0, 1, 5, 1};
  const PlanMetrics medium{300, 10, 0, 10, 1, 10};
  const PlanMetrics dominated{400, 10, 0, 10, 5, 10};  // beaten by `fast`
  const PlanMetrics too_big{50, 10, 0, 10, 0, over};
  const struct {
    const char* name;
    std::map<std::uint32_t, PlanMetrics> metrics;
    std::uint64_t limit;
    bool keep_smallest;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      // Frontier sorted by cycles: 1 (100), 3 (300), 2 (500); 4 is dominated.
      {"limit 1", {{1, fast}, {2, slow_small}, {3, medium}, {4, dominated}}, 1, false, {1}},
      // The least exchange (plan 3) is chosen first, then the first in order.
      {"limit 2", {{1, fast}, {2, slow_small}, {3, medium}, {4, dominated}}, 2, false, {1, 3}},
      // The smallest footprint is kept even though it is the slowest.
      {"keep smallest", {{1, fast}, {2, slow_small}, {3, medium}, {4, dominated}}, 2, true, {3, 2}},
      // A plan above the allocation limit is never chosen while another fits, however fast.
      {"too big", {{1, fast}, {2, slow_small}, {3, medium}, {5, too_big}}, 3, false, {1, 3, 2}},
      // With nothing fitting, all plans are considered: sorted by excess, then cycles.
      {"nothing fits", {{1, {100, 0, 0, 0, 0, over + 5}}, {2, {50, 0, 0, 0, 0, over}}}, 1, false, {2}},
      // Plan 6 cannot be lowered: it sorts after buildable plans of equal excess but has the
      // smallest footprint.
      {"unbuildable last", {{1, fast}, {3, medium}}, 3, false, {1, 3, 6}},
      // It is also the plan with the least exchange, so the second place goes to the first plan.
      {"unbuildable smallest", {{1, fast}, {3, medium}}, 2, true, {1, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OperatorPlan> plans;
    for (const auto& [id, m] : c.metrics) plans.push_back(synthetic_plan(id));
    if (std::string(c.name).starts_with("unbuildable")) plans.push_back(synthetic_plan(6));
    const FragmentCache cache = metrics_cache(c.metrics);
    EXPECT_EQ(ids(retain(plans, cache, c.limit, c.keep_smallest)), c.expected);
  }
}

TEST(RetainOperatorCandidates, OtherInterfacesSurviveAndBringCompanions) {
  // Plan 101 is plan 1 with its weight staged locally and is slower in everything: another
  // interface, so it is not dominated. With limit 1 only plan 1 is selected, and plan 101 joins as
  // its companion (same work and output, other operands, same memory excess). Plan 3 is dominated.
  const PlanMetrics fast{100, 10, 0, 10, 5, 10};
  const PlanMetrics slow{200, 20, 0, 20, 6, 20};
  const FragmentCache cache = metrics_cache({{1, fast}, {101, slow}, {3, slow}});
  const std::vector<OperatorPlan> plans{
      synthetic_plan(3), synthetic_plan(1),
      synthetic_plan(1, GemmOrientation::Normal, LocalOperandStaging::MatchRemote)};
  EXPECT_EQ(ids(retain(plans, cache, 1)), (std::vector<std::uint32_t>{1, 101}));
  // Above the allocation limit a companion is not the same excess and stays out.
  const PlanMetrics big{200, 20, 0, 20, 6, over};
  EXPECT_EQ(ids(retain(plans, metrics_cache({{1, fast}, {101, big}, {3, slow}}), 1)),
            (std::vector<std::uint32_t>{1}));
}

TEST(RetainOperatorCandidates, DemandPatternsAndInterfacesAreEachRepresented) {
  // Four equally good interfaces by orientation; with limit 2 the walk takes one plan per new
  // diversity key in sorted order.
  const PlanMetrics a{100, 10, 0, 10, 5, 10};
  const PlanMetrics b{200, 10, 0, 10, 5, 10};
  const PlanMetrics c{300, 10, 0, 10, 5, 10};
  const FragmentCache cache = metrics_cache({{1, a}, {2, b}, {3, c}});
  const std::vector<OperatorPlan> plans{synthetic_plan(1), synthetic_plan(2),
                                        synthetic_plan(3, GemmOrientation::Swapped)};
  // 1 dominates 2 (same interface); 3 is another interface.
  EXPECT_EQ(ids(retain(plans, cache, 2)), (std::vector<std::uint32_t>{1, 3}));
}

TEST(RetainOperatorCandidates, OnePlanPerPatternOfMatchedDemands) {
  // Plans 1 and 2 split the last axis into 32-wide shards, plan 3 keeps it whole; their interfaces
  // are equal and none dominates another. A demand for 64-wide shards brings in plan 3 ahead of
  // plan 2.
  const auto with_output = [](std::uint32_t id, std::uint16_t partitions) {
    OperatorPlan plan = synthetic_plan(id);
    plan.output.layout = fixtures::tiled(tensor::RowMajor{}, partitions, {fixtures::from_end(1, partitions)});
    return plan;
  };
  const FragmentCache cache =
      metrics_cache({{1, {100, 10, 0, 10, 5, 10}}, {2, {200, 7, 0, 7, 5, 7}}, {3, {300, 5, 0, 5, 5, 5}}});
  const std::vector<OperatorPlan> plans{with_output(1, 2), with_output(2, 2), with_output(3, 1)};
  const std::vector<OutputDemand> demands{{tensor::RowMajor{}, 1, 64}};
  EXPECT_EQ(ids(retain(plans, cache, 2, false, demands)), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(ids(retain(plans, cache, 2)), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ParallelReductionCandidates, AGroupedOutputRequestAddsGroupedVariants) {
  // 128 output columns in 2 groups of 64 (blocks of 16): grids whose column partitions are even
  // also yield plans whose weight and output columns are stored in the two groups.
  const CountingCache counting;
  const estimate::Ipu21CostModel model;
  const ScopedEventCapture capture;
  const std::vector<OperatorPlan> plans = parallel_reduction_candidates_for_orientation(
      f16_family, 64, gemm_inputs({1, 8, 128}, {128, 128}), {1, 8, 128}, config_with_limit(1000), model,
      counting.cache, true, GemmOrientation::Normal, std::nullopt, GroupedOutputLayout{16, 2}, {});
  std::size_t grouped = 0;
  for (const OperatorPlan& plan : plans) {
    const auto& output_axes = plan.output.layout.tiling.axes;
    const bool is_grouped =
        std::ranges::any_of(output_axes, [](const auto& a) { return a.padding_groups == 2; });
    if (!is_grouped) continue;
    ++grouped;
    for (const tensor::Layout* layout : {&plan.operands[1].format.layout, &plan.output.layout}) {
      const auto last = std::ranges::find(layout->tiling.axes, tensor::TensorAxis{tensor::FromEnd{1}},
                                          &tensor::AxisTiling::axis);
      ASSERT_NE(last, layout->tiling.axes.end());
      EXPECT_EQ(last->padding_groups, 2);
      EXPECT_EQ(last->block_size, 16U);
      EXPECT_EQ(last->partitions % 2, 0);
    }
  }
  EXPECT_GT(grouped, 0U);
  const std::vector<Event> events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(field_values(events[0])[4], std::to_string(grouped));
}

}  // namespace
}  // namespace ostrand::planner::candidates
