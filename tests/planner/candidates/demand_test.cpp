/*
 * Tests OutputDemands, a map from value ids to sorted lists of OutputDemand records, together with
 * direct_consumer_layouts and OutputDemand::matches. An OutputDemand is built here from an element
 * order and two numbers that the tests treat as a group and a multiple. OutputDemands::create
 * walks graph operations with their value shapes and a PipelineConfig, and records what consumers
 * ask of the producers of their operands: AMP demands on FP8 GEMM operands, operand orders of
 * fixed catalogue entries, and demands handed back through Gelu chains and views. matches decides
 * whether a concrete layout over a shape meets a demand.
 */
#include "planner/candidates/demand.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "compile/config.hpp"
#include "planner/candidates/candidate_fixtures.hpp"

namespace ostrand::planner::candidates::demand {
namespace {

using fixtures::from_end;
using fixtures::operation;
using fixtures::tiled;
using graph::ValueId;
using tensor::Amp;
using tensor::AmpOrder;
using tensor::BlockMajor;
using tensor::BlockMajorKind;
using tensor::BlockMajorOrder;
using tensor::Layout;
using tensor::RowMajor;
using tensor::TensorShape;

// AMP orders and 64 by 16 block-major orders shared across the tests; the two block-major ones
// differ only in kind.
const tensor::ElementOrder left = Amp{AmpOrder::Left};
const tensor::ElementOrder transposed_left = Amp{AmpOrder::TransposedLeft};
const tensor::ElementOrder transposed_right = Amp{AmpOrder::TransposedRight};
const tensor::ElementOrder amp_output = Amp{AmpOrder::Output};
const tensor::ElementOrder matrix = BlockMajor{BlockMajorOrder{BlockMajorKind::Matrix, 64, 16}};
const tensor::ElementOrder transposed_matrix =
    BlockMajor{BlockMajorOrder{BlockMajorKind::TransposedMatrix, 64, 16}};

// Copies a span into a vector so gtest can compare and print it.
std::vector<OutputDemand> list(std::span<const OutputDemand> demands) {
  return {demands.begin(), demands.end()};
}

// --- insert and get ----------------------------------------------------------------------------

TEST(OutputDemands, InsertKeepsEachListSortedAndFreeOfDuplicates) {
  OutputDemands demands;
  const ValueId v{3};
  const std::vector<OutputDemand> inserted{
      {transposed_left, 1, 32},
      {matrix, 1, 1},
      {RowMajor{}, 2, 1},
      {transposed_left, 1, 32},  // again: ignored
      {BlockMajor{BlockMajorOrder{BlockMajorKind::Matrix, 16, 16}}, 1, 1},
      {transposed_matrix, 1, 1},
      {left, 1, 32},
      {RowMajor{}, 1, 1},
      {left, 1, 1},
  };
  for (const OutputDemand& d : inserted) demands.insert(v, d);
  // RowMajor sorts first, then BlockMajor, then Amp; within BlockMajor the 16 by 16 block comes
  // before 64 by 16 and Matrix before TransposedMatrix, within Amp Left comes before
  // TransposedLeft, and equal orders sort by their numbers, so {RowMajor, 1, 1} precedes
  // {RowMajor, 2, 1}.
  const std::vector<OutputDemand> expected{
      {RowMajor{}, 1, 1},
      {RowMajor{}, 2, 1},
      {BlockMajor{BlockMajorOrder{BlockMajorKind::Matrix, 16, 16}}, 1, 1},
      {matrix, 1, 1},
      {transposed_matrix, 1, 1},
      {left, 1, 1},
      {left, 1, 32},
      {transposed_left, 1, 32},
  };
  EXPECT_EQ(list(demands.get(v)), expected);
  // A value with no inserts reads as an empty span, and entries holds only values that received a
  // demand.
  EXPECT_TRUE(demands.get(ValueId{4}).empty());
  EXPECT_EQ(demands.entries().size(), 1U);
}

// --- create ------------------------------------------------------------------------------------

// A configuration whose catalogue has only the given entries.
compile::PipelineConfig config_with(std::vector<OperatorCandidate> candidates, std::uint16_t tiles = 64) {
  // Starts from a default configuration and replaces only the tile count and the catalogue, so the
  // catalogue passed in is the only source of entries.
  compile::PipelineConfig config;
  config.tile_count = tiles;
  config.operator_candidates = std::move(candidates);
  return config;
}

// The two templates differ only in product precision, which is what decides whether AMP demands
// appear.
const ParallelGemmCandidate fp8_template{{}, tensor::F8F143{-4}, 64, mid::AccumulationPrecision::F16};
const ParallelGemmCandidate f16_template{{}, tensor::F16{}, 64, mid::AccumulationPrecision::F16};

TEST(OutputDemandsCreate, GemmOperandsGetAmpDemandsOnlyForFp8Products) {
  // gemm(0, 1) -> 2
  const std::vector<graph::Operation> ops{operation(0, graph::op::Gemm{}, {0, 1}, 2)};
  // Shapes of an [8, 128] by [128, 128] product with an [8, 128] result.
  const graph::ValueShapes shapes{{ValueId{0}, {8, 128}}, {ValueId{1}, {128, 128}}, {ValueId{2}, {8, 128}}};
  // With FP8, the left operand gets a Left demand and the right operand a TransposedLeft one, both
  // with multiple 32; the result gets none.
  const std::vector<OutputDemand> amp_left{{left, 1, 32}};
  const std::vector<OutputDemand> amp_transposed_left{{transposed_left, 1, 32}};
  const struct {
    const char* name;
    std::vector<OperatorCandidate> catalogue;
    std::optional<tensor::Precision> override_precision;
    bool amp;
  } cases[] = {
      {"fp8 template", {fp8_template}, std::nullopt, true},
      {"f16 template", {f16_template}, std::nullopt, false},
      // The override replaces the catalogue's products: F16 suppresses, FP8 adds.
      {"f16 override", {fp8_template}, tensor::F16{}, false},
      {"fp8 override", {f16_template}, tensor::F8F143{0}, true},
      // Any FP8 GEMM entry counts, whatever its tile count.
      {"fp8 template on 1 tile",
       {f16_template, ParallelGemmCandidate{{}, tensor::F8F143{3}, 1, mid::AccumulationPrecision::F16}},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    compile::PipelineConfig config = config_with(c.catalogue);
    // Overrides are keyed by operation id, and operation 0 is the only GEMM here.
    if (c.override_precision) config.gemm_precision_overrides[graph::OperationId{0}] = *c.override_precision;
    const OutputDemands demands = OutputDemands::create(ops, shapes, config);
    EXPECT_EQ(list(demands.get(ValueId{0})), c.amp ? amp_left : std::vector<OutputDemand>{});
    EXPECT_EQ(list(demands.get(ValueId{1})), c.amp ? amp_transposed_left : std::vector<OutputDemand>{});
    EXPECT_TRUE(demands.get(ValueId{2}).empty());
  }
}

TEST(OutputDemandsCreate, FixedCatalogueOperandsAndGeluChainsPassDemandsBack) {
  // gelu(0) -> 1, gelu(1) -> 2, layer_norm(2, 3, 4) -> 5. The fixed layer normalisation entry reads
  // row-major operands; the follow-operand entry and the other families add nothing.
  const ConcreteOperatorCandidate fixed_norm{
      OperatorPlan{{OperandRequirement::create({tensor::F16{}, Layout::row_sharded(4)}),
                    OperandRequirement::create({tensor::F16{}, tiled(left, 1, {from_end(2, 1)})}),
                    OperandRequirement::create({tensor::F16{}, tiled(matrix, 1, {from_end(2, 1)})})},
                   {tensor::F16{}, Layout::row_sharded(4)},
                   std::nullopt,
                   family::LayerNorm{},
                   dispatch::Local{}},
      output_policy::Fixed{}};
  // Operand 0 is changed to TransposedRight, so any demand this entry added would show up in the
  // results below.
  ConcreteOperatorCandidate following = fixed_norm;
  following.plan.operands[0].format.layout.order = transposed_right;
  following.output_policy = output_policy::FollowOperand{0};
  // The Add copy gets the AMP output order on operand 0 for the same reason.
  ConcreteOperatorCandidate add = fixed_norm;
  add.plan.family = family::Add{};
  add.plan.operands[0].format.layout.order = amp_output;

  const std::vector<graph::Operation> ops{
      operation(0, graph::op::Gelu{}, {0}, 1),
      operation(1, graph::op::Gelu{}, {1}, 2),
      operation(2, graph::op::LayerNorm{}, {2, 3, 4}, 5),
  };
  // Shapes are given only for the first Gelu input and for the first operand of the normalisation.
  const graph::ValueShapes shapes{{ValueId{0}, {8, 128}}, {ValueId{2}, {8, 128}}};
  const OutputDemands demands =
      OutputDemands::create(ops, shapes, config_with({fixed_norm, following, add, fp8_template}));
  const std::vector<OutputDemand> row_major{{RowMajor{}, 1, 1}};
  // The row-major demand on the normalisation's first operand reaches value 2, then passes back
  // through both Gelu operations to values 1 and 0.
  for (const std::uint32_t v : {0U, 1U, 2U}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(list(demands.get(ValueId{v})), row_major);
  }
  // Operands 1 and 2 take the orders of the fixed entry's second and third formats, with group and
  // multiple 1.
  EXPECT_EQ(list(demands.get(ValueId{3})), (std::vector<OutputDemand>{{left, 1, 1}}));
  EXPECT_EQ(list(demands.get(ValueId{4})), (std::vector<OutputDemand>{{matrix, 1, 1}}));
  EXPECT_TRUE(demands.get(ValueId{5}).empty());
}

TEST(OutputDemandsCreate, ViewsPassDemandsBackWhenTheyKeepTheLastAxisGrouped) {
  // view(0) -> 1, then attention(1, 2, 3) -> 4 demands the value layouts of its query. The view's
  // input is [4, 8, 64]; which views hand the demand on, and with which groups, is the test.
  const auto demanded = [](graph::AxisFactorView view) {
    const std::vector<graph::Operation> ops{
        operation(0, graph::op::View{view}, {0}, 1),
        operation(1, graph::op::FlashAttention{}, {1, 2, 3}, 4),
    };
    graph::ValueShapes shapes{{ValueId{0}, {4, 8, 64}}};
    // When the view does not apply to [4, 8, 64], the attention input keeps the unchanged shape,
    // so create still runs.
    shapes[ValueId{1}] = view.output_shape({4, 8, 64}).value_or(TensorShape{4, 8, 64});
    // An empty catalogue, so only attention's own reading creates demands.
    OutputDemands demands = OutputDemands::create(ops, shapes, config_with({}));
    return list(demands.get(ValueId{0}));
  };
  // The factor-1 view hands on the plain Left demand, while the same view with 4 in its third
  // field hands it on with group 4.
  const std::vector<OutputDemand> plain{{left, 1, 1}};
  const struct {
    const char* name;
    graph::AxisFactorView view;
    std::vector<OutputDemand> expected;
  } cases[] = {
      {"factor 1", {2, 0, 1, false}, plain},
      {"split last, merge first", {2, 0, 4, false}, {{left, 4, 1}}},
      // merge_axis must lie strictly below r - 2 = 1.
      {"merge axis r - 2", {2, 1, 4, false}, {}},
      {"reversed", {2, 0, 4, true}, {}},
      {"split not last", {1, 0, 2, false}, {}},
      {"view does not apply", {2, 0, 3, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(demanded(c.view), c.expected);
  }
}

// --- direct_consumer_layouts -----------------------------------------------------------------

TEST(DirectConsumerLayouts, AttentionReadsPerHeadLayouts) {
  // One attention reading values 0, 1 and 2 as query, key and value, with result 3.
  const graph::Operation attention = operation(0, graph::op::FlashAttention{}, {0, 1, 2}, 3);
  // 4 heads on 64 tiles: 16 tiles per head; 128 queries (q = 16) and 200 keys (kb = ceil(200 / 64)).
  Layout query = Layout::attention_output(4, 16);
  query.order = left;
  Layout value = Layout::attention_key(4, 4);
  value.order = matrix;
  EXPECT_EQ(direct_consumer_layouts(attention, ValueId{0}, {4, 128, 64}, 64), std::vector<Layout>{query});
  EXPECT_EQ(direct_consumer_layouts(attention, ValueId{1}, {4, 200, 64}, 64),
            std::vector<Layout>{Layout::attention_key(4, 4)});
  EXPECT_EQ(direct_consumer_layouts(attention, ValueId{2}, {4, 200, 64}, 64), std::vector<Layout>{value});

  // Each of these inputs gives no layouts: a rank-1 shape, zero heads, 70000 heads, fewer tiles
  // than heads, zero keys, a value the operation does not read, and an operation that is not
  // attention.
  const struct {
    const char* name;
    graph::Operation operation;
    ValueId value;
    TensorShape shape;
    std::uint16_t tiles;
  } empty[] = {
      {"rank 1", attention, ValueId{0}, {128}, 64},
      {"no heads", attention, ValueId{0}, {0, 128, 64}, 64},
      {"too many heads", attention, ValueId{0}, {70000, 1, 1}, 64},
      {"fewer tiles than heads", attention, ValueId{1}, {4, 128, 64}, 3},
      {"no keys", attention, ValueId{1}, {4, 0, 64}, 64},
      {"not an input", attention, ValueId{3}, {4, 128, 64}, 64},
      {"not attention", operation(0, graph::op::Gelu{}, {0}, 1), ValueId{0}, {4, 128, 64}, 64},
  };
  for (const auto& c : empty) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(direct_consumer_layouts(c.operation, c.value, c.shape, c.tiles).empty());
  }
}

TEST(DirectConsumerLayouts, AValueReadAsKeyAndValueGetsBothLayouts) {
  // Value 1 serves as both key and value; 128 keys make ceil(128 / 64) = 2 key blocks, and both
  // layouts come back with the key layout first.
  const graph::Operation attention = operation(0, graph::op::FlashAttention{}, {0, 1, 1}, 3);
  Layout value = Layout::attention_key(4, 2);
  value.order = matrix;
  EXPECT_EQ(direct_consumer_layouts(attention, ValueId{1}, {4, 128, 64}, 64),
            (std::vector<Layout>{Layout::attention_key(4, 2), value}));
}

// --- matches -----------------------------------------------------------------------------------

TEST(OutputDemandMatches, OrdersMatchWithinTheirClass) {
  // One tile and a single partition on a [64, 64] shape keep extents out of the order comparison.
  const TensorShape shape{64, 64};
  const struct {
    tensor::ElementOrder demand;
    tensor::ElementOrder layout;
    bool expected;
  } cases[] = {
      {RowMajor{}, RowMajor{}, true},
      {RowMajor{}, left, false},
      {left, RowMajor{}, false},
      {amp_output, amp_output, true},
      {amp_output, left, false},
      {left, amp_output, false},
      {left, transposed_right, true},
      {left, transposed_matrix, true},
      {transposed_matrix, left, true},
      {left, transposed_left, false},
      {transposed_left, matrix, true},
      // Block sizes do not count across orders of one class.
      {matrix, BlockMajor{BlockMajorOrder{BlockMajorKind::Matrix, 16, 16}}, true},
      {matrix, transposed_matrix, false},
      {transposed_left, left, false},
  };
  // Per the table, RowMajor and the AMP output order match only themselves; Left matches
  // TransposedRight and TransposedMatrix; TransposedMatrix matches Left; TransposedLeft matches
  // Matrix; neither of Left and TransposedLeft matches the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(debug(c.demand) + " / " + debug(c.layout));
    const OutputDemand demand{c.demand, 1, 1};
    EXPECT_EQ(demand.matches(tiled(c.layout, 1, {from_end(2, 1)}), shape), c.expected);
  }
}

TEST(OutputDemandMatches, ExtentsAreMeasuredOnTheDemandsInnerAxis) {
  // Left measures shards along the last axis: 96 columns over 2 partitions give 48-wide shards,
  // which are not a multiple of 32, while 128 columns give 64-wide ones.
  const struct {
    const char* name;
    tensor::ElementOrder order;
    std::uint32_t multiple;
    Layout layout;
    TensorShape shape;
    bool expected;
  } cases[] = {
      {"48-wide shards", left, 32, tiled(left, 2, {from_end(1, 2)}), {8, 96}, false},
      {"64-wide shards", left, 32, tiled(left, 2, {from_end(1, 2)}), {8, 128}, true},
      // One shard only needs to be wide enough.
      {"one 48-wide shard", left, 32, tiled(left, 1, {from_end(1, 1)}), {8, 48}, true},
      {"one 16-wide shard", left, 32, tiled(left, 1, {from_end(1, 1)}), {8, 16}, false},
      // Padded sizes count: 40 columns padded to blocks of 32 give one 64-wide shard.
      {"padded shard",
       left,
       32,
       tiled(left, 1, {tensor::AxisTiling::simple(tensor::FromEnd{1}, 1, 32, 32, tensor::Padding::Zero)}),
       {8, 40},
       true},
      // TransposedLeft reads the second-to-last axis: 96 rows split in two are 48-wide.
      {"transposed left rows",
       transposed_left,
       32,
       tiled(transposed_left, 2, {from_end(2, 2)}),
       {96, 128},
       false},
      {"transposed left columns",
       transposed_left,
       32,
       tiled(transposed_left, 2, {from_end(1, 2)}),
       {128, 96},
       true},
      {"does not resolve", left, 32, tiled(left, 3, {from_end(1, 2)}), {8, 128}, false},
      {"multiple 1 skips the test", left, 1, tiled(left, 3, {from_end(1, 2)}), {8, 128}, true},
      // A multiple of 0 accepts only empty shards, and the widest must be at least 0.
      {"multiple 0, full shards", left, 0, tiled(left, 2, {from_end(1, 2)}), {8, 128}, false},
      {"multiple 0, single shard", left, 0, tiled(left, 1, {from_end(1, 1)}), {8, 128}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((OutputDemand{c.order, 1, c.multiple}.matches(c.layout, c.shape)), c.expected);
  }
}

TEST(OutputDemandMatches, GroupsNeedALastAxisTiledInMultiples) {
  // Builds a FromEnd(1) tiling with the given partitions and block, and sets padding_groups to
  // groups.
  const auto last = [](std::uint16_t partitions, std::uint32_t block, std::uint16_t groups = 1) {
    tensor::AxisTiling a = from_end(1, partitions, block);
    a.padding_groups = groups;
    return a;
  };
  // Group 4 passes with padding_groups 8, or with 128 columns in 8 partitions of blocks of 4; 6
  // partitions fail, and 48 columns in blocks of 8 fail against 4 x 8 = 32; group 0 passes with no
  // partitions on an empty axis and fails once there are partitions.
  const struct {
    const char* name;
    std::uint16_t group;
    tensor::AxisTiling axis;
    std::uint32_t last_dimension;
    bool expected;
  } cases[] = {
      {"padding groups", 4, last(1, 1, 8), 128, true},
      {"partitions, even blocks", 4, last(8, 4), 128, true},
      {"partitions not a multiple", 4, last(6, 4), 120, false},
      {"dimension not a multiple of g x b", 4, last(4, 8), 48, false},
      // 128 / 4 = 32 blocks do not spread evenly over 12 partitions.
      {"blocks uneven over partitions", 4, last(12, 4), 128, false},
      {"group 0, no partitions, short axis", 0, last(0, 16, 3), 0, true},
      {"group 0, some partitions", 0, last(4, 1, 3), 128, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight tiles, an unsplit second-to-last axis, and the case's tiling on the last axis of an
    // [8, last_dimension] shape.
    const Layout layout = tiled(RowMajor{}, 8, {from_end(2, 1), c.axis});
    EXPECT_EQ((OutputDemand{RowMajor{}, c.group, 1}.matches(layout, TensorShape{8, c.last_dimension})),
              c.expected);
  }
  // Only a FromEnd(1) tiling counts, not the same axis named from the start.
  tensor::AxisTiling from_start = last(1, 1, 8);
  // On this rank-2 shape FromStart{1} names the last axis, yet matches returns false.
  from_start.axis = tensor::FromStart{1};
  EXPECT_FALSE(
      (OutputDemand{RowMajor{}, 4, 1}.matches(tiled(RowMajor{}, 1, {from_start}), TensorShape{8, 128})));
}

}  // namespace
}  // namespace ostrand::planner::candidates::demand
