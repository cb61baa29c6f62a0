/*
 * Tests how the planner turns operator plans into mid-level programs, from the FragmentBuilder
 * primitives up to build_fragment for views, element-wise kernels, row-grouped layer normalisation
 * and GEMMs. Each test builds tensor types and plans with the shared fixtures, runs the code under
 * test, and checks the resulting MidProgram: its operations, their site roles and coordinates,
 * kernel specs, operand indexings, aliases and value types. A Fragment is an optional pointer to a
 * program, and an empty optional means the plan does not lower. The builder tests rely on value
 * ids being handed out in order: inputs first, then each new output. Layout helpers such as
 * cast_layout, producer_layout, compatible_fusion and project_grid are checked directly on
 * hand-built layouts.
 */
#include "planner/fragments.hpp"

#include <gtest/gtest.h>

#include "mid/validate.hpp"
#include "planner/casts.hpp"
#include "planner/fragment_fixtures.hpp"
#include "planner/gemm.hpp"
#include "planner/lowering.hpp"
#include "tensor/resolved.hpp"

namespace ostrand::planner {
namespace {

using fixtures::axis;
using fixtures::plan_of;
using fixtures::roles;
using fixtures::row_major;
using fixtures::typed;
using mid::MidValueId;
using tensor::FromEnd;
using tensor::FromStart;
using tensor::Layout;
using tensor::TensorType;

// The kernel of an operation, or null when it computes something else. Callers assert before
// reading through it.
const mid::Kernel* kernel_of(const mid::MidOperation& op) {
  return op.kind.compute_if<mid::Kernel>();
}

// --- Builder primitives ------------------------------------------------------------------------

class BuilderTest : public ::testing::Test {
 protected:
  // An [8, 128] F16 tensor sharded by rows over 4 tiles. It is the builder's only input, so it is
  // value 0 in every builder test.
  TensorType rows = typed({8, 128}, tensor::F16{}, Layout::row_sharded(4));
  // The builder starts with that single input and no operations, so any operation a test sees was
  // added by the primitive under test.
  FragmentBuilder builder{std::vector<TensorType>{rows}};
};

// With one unnamed input, the input entry points at value 0, is not retained, is its own canonical
// value, maps to graph value 0 and has an empty owner map.
TEST_F(BuilderTest, InputsBecomeTheFirstValues) {
  const mid::MidProgram& p = builder.program();
  ASSERT_EQ(p.inputs.size(), 1U);
  EXPECT_EQ(p.inputs[0].value, MidValueId{0});
  EXPECT_EQ(p.inputs[0].name, "");
  EXPECT_FALSE(p.inputs[0].retained);
  EXPECT_EQ(p.values[0].canonical, MidValueId{0});
  EXPECT_EQ(p.values[0].graph_value, 0U);
  EXPECT_EQ(p.values[0].owners, tensor::OwnerMap{});
}

TEST_F(BuilderTest, MaterializeReturnsTheValueWhenNothingIsToDo) {
  // An empty offset list and an offset list of zeros both mean no shift. With the same type as
  // well, materialize returns the input id and adds no operation.
  EXPECT_EQ(builder.materialize("m", MidValueId{0}, rows, {}, true), MidValueId{0});
  EXPECT_EQ(builder.materialize("m", MidValueId{0}, rows, {0, 0}, true), MidValueId{0});
  // Another tiling that places every element on the same tile is the same form.
  TensorType same = rows;
  // Only the tiling fields differ from rows. Because value 0 is still expected back, materialize
  // compares where elements land rather than the tiling fields themselves.
  same.format.layout.tiling = tensor::TensorTiling{4, 1, {axis(FromStart{0}, 4, 1)}};
  EXPECT_EQ(builder.materialize("m", MidValueId{0}, same, {}, true), MidValueId{0});
  // None of the three calls may have appended an operation.
  EXPECT_TRUE(builder.program().operations.empty());
}

TEST_F(BuilderTest, MaterializeRearrangesForAnOffsetOrAnotherForm) {
  // A nonzero offset forces a Rearrange even though the type is unchanged. This call passes false
  // and expects redistribute false. The next call passes true with another memory class and
  // expects redistribute true.
  const MidValueId shifted = builder.materialize("m", MidValueId{0}, rows, {0, 4}, false);
  TensorType interleaved = rows;
  interleaved.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  const MidValueId moved =
      builder.materialize(mid::LocalSite("n").at(3), MidValueId{0}, interleaved, {}, true);
  const mid::MidProgram& p = builder.program();
  ASSERT_EQ(p.operations.size(), 2U);
  // New values are numbered after the input in the order they are made: the shifted value is 1 and
  // the moved value is 2.
  EXPECT_EQ(shifted, MidValueId{1});
  EXPECT_EQ(moved, MidValueId{2});
  const auto* first = p.operations[0].kind.get_if<mid::Rearrange>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, (mid::Rearrange{.offsets = {0, 4},
                                    .view = std::nullopt,
                                    .redistribute = false,
                                    .reserved = false,
                                    .alias = false}));
  EXPECT_EQ(p.operations[1].site, mid::LocalSite("n", {3}));
  const auto* second = p.operations[1].kind.get_if<mid::Rearrange>();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->redistribute);
  // materialize leaves the operation's source empty.
  EXPECT_EQ(p.operations[1].source, std::nullopt);
}

TEST_F(BuilderTest, CastOnlyWhenThePrecisionDiffers) {
  // Casting to the value's own precision returns the same id and adds nothing.
  EXPECT_EQ(builder.cast("c", MidValueId{0}, tensor::F16{}), MidValueId{0});
  EXPECT_TRUE(builder.program().operations.empty());

  // Precision equality includes the F8F143 parameter. Casting {3} to {3} is a no-op, while {3} to
  // {4} adds one Cast kernel naming both precisions.
  FragmentBuilder fp8(std::vector<TensorType>{typed({8, 128}, tensor::F8F143{3}, Layout::row_sharded(4))});
  EXPECT_EQ(fp8.cast("c", MidValueId{0}, tensor::F8F143{3}), MidValueId{0});
  const MidValueId cast = fp8.cast("c", MidValueId{0}, tensor::F8F143{4});
  ASSERT_EQ(fp8.program().operations.size(), 1U);
  const mid::Kernel* k = kernel_of(fp8.program().operations[0]);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->spec, mid::TileKernelSpec(mid::kernels::Cast{tensor::F8F143{3}, tensor::F8F143{4}}));
  // The cast reads its single operand with Broadcast{0} indexing.
  EXPECT_EQ(k->operands, std::vector<mid::OperandIndexing>{mid::indexing::Broadcast{0}});
  // The new value takes the target precision from the cast.
  EXPECT_EQ(fp8.type(cast).format.precision, tensor::Precision(tensor::F8F143{4}));
  // A cast writes a fresh value, so its kernel declares no aliases.
  EXPECT_TRUE(k->aliases.empty());
}

TEST_F(BuilderTest, ComputeReadsAReusedValueAsAnExtraInput) {
  // The output reuses value 0. Judging by the checks below, the builder feeds the reused value to
  // the kernel again so the kernel can write into it.
  const ComputeOutput out{rows, MidValueId{0}};
  const auto defined =
      builder.compute("k", {MidValueId{0}}, std::span(&out, 1),
                      mid::Compute{mid::Kernel{{mid::indexing::Broadcast{0}}, {}, mid::kernels::Gelu{}}});
  ASSERT_EQ(builder.program().operations.size(), 1U);
  const mid::MidOperation& op = builder.program().operations[0];
  // The reused value is appended after the declared inputs, giving inputs [0, 0]. The alias pair
  // {0, 1} then ties output 0 to input position 1, the same pairing of output and input position
  // that the Add and GEMM tests check later.
  EXPECT_EQ(op.inputs, (std::vector<MidValueId>{MidValueId{0}, MidValueId{0}}));
  // compute returns the ids of the values it defines, which are exactly the operation's outputs.
  EXPECT_EQ(op.outputs, defined);
  const mid::Kernel* k = kernel_of(op);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->aliases, (mid::Aliases{{0, 1}}));
}

TEST_F(BuilderTest, FinishSizesTheDeviceAndEstimates) {
  TensorType wide = rows;
  // Widening to an 8-tile layout makes the program span more tiles than its 4-tile input.
  wide.format.layout = Layout::row_sharded(8);
  const MidValueId moved = builder.materialize("m", MidValueId{0}, wide, {}, true);
  // finish consumes the builder and returns an optional pointer, so both the optional and the
  // pointer are checked.
  const Fragment fragment = std::move(builder).finish(moved);
  ASSERT_TRUE(fragment.has_value());
  ASSERT_NE(*fragment, nullptr);
  // device_tiles follows the 8-tile moved value, not the 4-tile input.
  EXPECT_EQ((*fragment)->device_tiles, 8);
  EXPECT_EQ((*fragment)->outputs, std::vector<MidValueId>{moved});
  // A fragment that finishes also has cost estimates filled in.
  EXPECT_TRUE((*fragment)->estimates.has_value());
}

TEST(Builder, AnEmptyOrInvalidProgramIsNoFragment) {
  // A default builder has no inputs or values at all, so finishing on value 0 gives an empty
  // optional.
  EXPECT_FALSE(FragmentBuilder().finish(MidValueId{0}).has_value());
  // The result names no value: validation fails.
  FragmentBuilder builder(std::vector<TensorType>{typed({8, 128}, tensor::F16{}, Layout::row_sharded(4))});
  // Only value 0 exists, so naming value 5 as the result fails validation and gives no fragment.
  EXPECT_FALSE(std::move(builder).finish(MidValueId{5}).has_value());
}

// --- Cast layouts --------------------------------------------------------------------------------

TEST(CastLayout, ByElementOrder) {
  const Layout rows = Layout::row_sharded(4);
  // cast_layout yields a layout a cast can keep for its input, or nullopt. A plain row-sharded
  // layout is kept as it is.
  EXPECT_EQ(cast_layout(typed({8, 128}, tensor::F16{}, rows)), rows);

  // Block-major storage in 64 by 64 blocks is kept as well.
  Layout blocks = Layout::block_major_matrix_storage(64, 64, 2, 1, 1, tensor::MemoryClass::Ipu21Standard);
  EXPECT_EQ(cast_layout(typed({128, 128}, tensor::F16{}, blocks)), blocks);
  // Changing the block order to 16 by 16 matrix blocks makes the layout unusable for a cast.
  blocks.order = tensor::BlockMajor{{tensor::BlockMajorKind::Matrix, 16, 16}};
  EXPECT_EQ(cast_layout(typed({128, 128}, tensor::F16{}, blocks)), std::nullopt);

  Layout output = rows;
  output.order = tensor::Amp{tensor::AmpOrder::Output};
  // An Amp Output order is kept even for an F32 tensor whose last extent, 100, is no multiple of
  // 32.
  EXPECT_EQ(cast_layout(typed({8, 100}, tensor::F32{}, output)), output);
}

TEST(CastLayout, AmpOrdersNeedPanelsOf32) {
  // Left: the last axis in shards of 64 casts as it is.
  Layout left{tensor::Amp{tensor::AmpOrder::Left}, tensor::TensorTiling{2, 1, {axis(FromEnd{1}, 2, 1)}},
              tensor::MemoryClass::Ipu21Standard};
  // Here 128 over two partitions gives shards of 64, which are two whole panels of 32 each.
  EXPECT_EQ(cast_layout(typed({8, 128}, tensor::F16{}, left)), left);
  // Shards 48 and 32 (80 over two tiles in panels of 16): the first is no whole panel of 32.
  left.tiling.axes[0].block_size = 16;
  left.tiling.axes[0].padding_multiple = 16;
  EXPECT_EQ(cast_layout(typed({8, 80}, tensor::F16{}, left)), std::nullopt);
  // Shards 32, 32 and 16 over three tiles: complete panels except the tail, so the shards get
  // padded to 32.
  const auto padded = cast_layout(typed({8, 80}, tensor::F16{}, [&] {
    // The same blocks over three partitions give 2, 2 and 1 blocks, or 32, 32 and 16. Only the
    // last shard is short, so the returned layout pads shards to a multiple of 32.
    Layout l = left;
    l.tiling.tile_count = 3;
    l.tiling.axes[0].partitions = 3;
    return l;
  }()));
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->tiling.axes[0].shard_padding_multiple, 32U);

  // TransposedLeft looks at the second-to-last axis, TransposedRight at the last.
  Layout transposed{tensor::Amp{tensor::AmpOrder::TransposedLeft}, tensor::TensorTiling{1, 1, {}},
                    tensor::MemoryClass::Ipu21Standard};
  // For [64, 8] the second-to-last extent is 64 and passes. For [8, 64] that extent is 8 and
  // fails.
  EXPECT_EQ(cast_layout(typed({64, 8}, tensor::F16{}, transposed)), transposed);
  EXPECT_EQ(cast_layout(typed({8, 64}, tensor::F16{}, transposed)), std::nullopt);
  transposed.order = tensor::Amp{tensor::AmpOrder::TransposedRight};
  EXPECT_EQ(cast_layout(typed({8, 64}, tensor::F16{}, transposed)), transposed);
  // A rank-1 tensor fails even though its only extent is 64.
  EXPECT_EQ(cast_layout(typed({64}, tensor::F16{}, transposed)), std::nullopt);
}

TEST(ProducerLayout, RowMajorBecomesAmpLeftForAnAmpTarget) {
  const TensorType rows = typed({8, 100}, tensor::F16{}, Layout::row_sharded(4));
  const tensor::TensorFormat target{
      tensor::F16{},
      Layout{tensor::Amp{tensor::AmpOrder::Left}, {4, 1, {}}, tensor::MemoryClass::Ipu21Standard}};
  // producer_layout chooses the layout a producer writes so its result can feed the target format.
  // From a row-major source with an Amp Left target, it switches the order to Amp Left.
  const auto produced = producer_layout(rows, target);
  ASSERT_TRUE(produced.has_value());
  EXPECT_EQ(produced->order, tensor::ElementOrder(tensor::Amp{tensor::AmpOrder::Left}));
  // 100 is no multiple of 32: a padded last-axis entry is appended.
  ASSERT_EQ(produced->tiling.axes.size(), 2U);
  // The appended entry pads shards of the last axis to 32 with zeros, so 100 columns occupy whole
  // panels.
  EXPECT_EQ(produced->tiling.axes[1].shard_padding_multiple, 32U);
  EXPECT_EQ(produced->tiling.axes[1].padding, tensor::Padding::Zero);

  // Same parity (Left and TransposedRight) is acceptable in F16, never in F32.
  tensor::TensorFormat right = target;
  right.layout.order = tensor::Amp{tensor::AmpOrder::TransposedRight};
  EXPECT_TRUE(producer_layout(rows, right).has_value());
  right.precision = tensor::F32{};
  EXPECT_FALSE(producer_layout(rows, right).has_value());
  right.precision = tensor::F16{};
  right.layout.order = tensor::Amp{tensor::AmpOrder::TransposedLeft};
  EXPECT_FALSE(producer_layout(rows, right).has_value());
  // A row-major target keeps the row-major layout; last extents that are no multiple of 4 fail.
  EXPECT_EQ(producer_layout(rows, rows.format), rows.format.layout);
  // Same Amp target, but the last extent 98 is no multiple of 4, so no producer layout exists.
  EXPECT_FALSE(producer_layout(typed({8, 98}, tensor::F16{}, Layout::row_sharded(4)), target).has_value());
}

// compatible_fusion checks whether the operand types can feed a fused kernel that writes the given
// output. BiasGelu takes a bias of shape [1, 1, 128] in the output's precision and layout. A
// rank-2 bias, a bias of width 64, an F32 bias or an Amp-ordered output each make it fail.
TEST(CompatibleFusion, BiasAndLayerNormOperands) {
  const Layout rows = Layout::row_sharded(8);
  const TensorType out = typed({1, 8, 128}, tensor::F16{}, rows);
  const mid::TileKernelSpec bias_gelu{mid::kernels::BiasGelu{}};
  EXPECT_TRUE(compatible_fusion(bias_gelu, out, typed({1, 1, 128}, tensor::F16{}, rows), out));
  EXPECT_FALSE(compatible_fusion(bias_gelu, out, typed({8, 128}, tensor::F16{}, rows), out));
  EXPECT_FALSE(compatible_fusion(bias_gelu, out, typed({1, 1, 64}, tensor::F16{}, rows), out));
  EXPECT_FALSE(compatible_fusion(bias_gelu, out, typed({1, 1, 128}, tensor::F32{}, rows), out));
  TensorType amp = out;
  amp.format.layout.order = tensor::Amp{tensor::AmpOrder::Left};
  EXPECT_FALSE(compatible_fusion(bias_gelu, amp, typed({1, 1, 128}, tensor::F16{}, rows), amp));

  const mid::TileKernelSpec add_norm{mid::kernels::AddLayerNorm{}};
  // AddLayerNorm needs an operand of the output's full shape, so a broadcast [1, 1, 128] operand
  // is rejected. Gelu is no fused kernel, so it fails on every operand.
  EXPECT_TRUE(compatible_fusion(add_norm, out, out, out));
  EXPECT_FALSE(compatible_fusion(add_norm, out, typed({1, 1, 128}, tensor::F16{}, rows), out));
  EXPECT_FALSE(compatible_fusion(mid::kernels::Gelu{}, out, out, out));
  EXPECT_FALSE(
      compatible_fusion(add_norm, typed({1, 8, 128}, tensor::F16{}, Layout::row_sharded(4)), out, out));
}

// --- Views and element-wise plans ---------------------------------------------------------------

TEST(ViewFragment, SliceOffsetsAtTheSlicedAxis) {
  const Layout rows = Layout::row_sharded(4);
  const TensorType input = typed({2, 16, 64}, tensor::F16{}, rows);
  const TensorType output = typed({2, 8, 64}, tensor::F16{}, rows);
  const OperatorPlan plan =
      plan_of({input.format}, output.format, family::Slice{{1, 5, 8}}, dispatch::View{});
  const Fragment f = build_fragment(plan, {{input}}, output);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ((*f)->operations.size(), 1U);
  // A view lowers to one Rearrange whose site role is "view", with no redistribution, reservation
  // or aliasing.
  EXPECT_EQ(roles(**f), std::vector<std::string>{"view"});
  const auto* rearrange = (*f)->operations[0].kind.get_if<mid::Rearrange>();
  ASSERT_NE(rearrange, nullptr);
  EXPECT_EQ(*rearrange, (mid::Rearrange{.offsets = {0, 5, 0},
                                        .view = std::nullopt,
                                        .redistribute = false,
                                        .reserved = false,
                                        .alias = false}));
}

TEST(ViewFragment, ViewCarriesTheFactorViewAndOtherFamiliesHaveNone) {
  const TensorType input = typed({8, 64}, tensor::F16{}, Layout::row_sharded(1));
  const TensorType output = typed({8, 4, 16}, tensor::F16{}, Layout::row_sharded(1));
  // Splitting axis 1 by a factor of 4 turns [8, 64] into [8, 4, 16]. The Rearrange carries this
  // view unchanged.
  const graph::AxisFactorView view{.split_axis = 1, .merge_axis = 1, .factor = 4, .reversed = false};
  const Fragment f = build_fragment(
      plan_of({input.format}, output.format, family::View{view}, dispatch::View{}), {{input}}, output);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ((*f)->operations.size(), 1U);
  const auto* rearrange = (*f)->operations[0].kind.get_if<mid::Rearrange>();
  ASSERT_NE(rearrange, nullptr);
  EXPECT_EQ(rearrange->view, view);
  // The View dispatch rejects an element-wise family such as Gelu, and rejects a slice with no
  // inputs.
  EXPECT_FALSE(build_fragment(plan_of({input.format}, input.format, family::Gelu{}, dispatch::View{}),
                              {{input}}, input));
  EXPECT_FALSE(
      build_fragment(plan_of({}, input.format, family::Slice{{0, 0, 4}}, dispatch::View{}), {}, input));
}

// Which families lower under the view and the local dispatch: views and slices only as views,
// element-wise families and attention only as per-tile kernels, GEMMs under neither.
TEST(Lowering, EachFamilyUnderTheViewAndLocalDispatches) {
  const Layout one = Layout::row_sharded(1);
  const TensorType rows = typed({8, 64}, tensor::F16{}, one);
  const TensorType vector = typed({1, 64}, tensor::F16{}, one);
  const TensorType heads = typed({4, 64, 64}, tensor::F16{}, one);
  // Each case gives a family with its input and output types, and whether it should lower under
  // dispatch::View and under dispatch::Local.
  const struct {
    OperatorFamily family;
    std::vector<TensorType> inputs;
    TensorType output;
    bool as_view;
    bool as_local;
  } cases[] = {
      {family::Gemm{}, {rows, typed({64, 64}, tensor::F16{}, one)}, rows, false, false},
      {family::Gelu{}, {rows}, rows, false, true},
      {family::LayerNorm{}, {rows, vector, vector}, rows, false, true},
      {family::Add{}, {rows, rows}, rows, false, true},
      {family::View{{1, 1, 4, false}}, {rows}, typed({8, 4, 16}, tensor::F16{}, one), true, false},
      {family::Slice{{0, 2, 4}}, {rows}, typed({4, 64}, tensor::F16{}, one), true, false},
      {family::FlashAttention{{}, mid::AccumulationPrecision::F32},
       {heads, heads, heads},
       heads,
       false,
       true},
  };
  for (const auto& c : cases) {
    // Labels any failure in the loop with the family being checked.
    SCOPED_TRACE(debug(c.family));
    std::vector<tensor::TensorFormat> formats;
    for (const TensorType& input : c.inputs) formats.push_back(input.format);
    // Both plans share the formats and family and differ only in their dispatch, so a difference
    // in outcome comes from the dispatch alone.
    const OperatorPlan view = plan_of(formats, c.output.format, c.family, dispatch::View{});
    const OperatorPlan local = plan_of(formats, c.output.format, c.family, dispatch::Local{});
    EXPECT_EQ(build_fragment(view, c.inputs, c.output).has_value(), c.as_view);
    EXPECT_EQ(build_fragment(local, c.inputs, c.output).has_value(), c.as_local);
  }
}

TEST(LocalFragment, ReusingAddKeepsItsOperandAsAnAlias) {
  const TensorType rows = typed({1, 8, 128}, tensor::F16{}, Layout::row_sharded(8));
  const OperatorPlan plan = plan_of({rows.format, rows.format}, rows.format, family::Add{}, dispatch::Local{},
                                    SmallVector<std::uint16_t, 2>{0});
  const Fragment f = build_fragment(plan, {{rows, rows}}, rows);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ((*f)->operations.size(), 1U);
  const mid::MidOperation& op = (*f)->operations[0];
  EXPECT_EQ(op.site, mid::LocalSite("compute"));
  // The reused input 0 is appended after both operands, and the alias {0, 2} ties output 0 to that
  // third input position.
  EXPECT_EQ(op.inputs, (std::vector<MidValueId>{MidValueId{0}, MidValueId{1}, MidValueId{0}}));
  const mid::Kernel* k = kernel_of(op);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->aliases, (mid::Aliases{{0, 2}}));
  EXPECT_EQ(k->spec, mid::TileKernelSpec(mid::kernels::Add{}));
}

TEST(LocalFragment, OperandsAreBroadcastOntoTheOutputTiles) {
  const Layout rows = Layout::row_sharded(8);
  const TensorType x = typed({1, 8, 128}, tensor::F16{}, rows);
  // The bias vector sits on one tile while x is on 8, so each vector copy needs an "operand" step
  // that places it on x's tiles before the kernel runs.
  const TensorType bias = typed({1, 1, 128}, tensor::F16{}, Layout::row_sharded(1));
  const OperatorPlan plan =
      plan_of({x.format, x.format, x.format}, x.format, family::LayerNorm{}, dispatch::Local{});
  const Fragment f = build_fragment(plan, {{x, bias, bias}}, x);
  ASSERT_TRUE(f.has_value());
  // Every operation has a site once the roles match.
  ASSERT_EQ(roles(**f), (std::vector<std::string>{"operand", "operand", "compute"}));
  // The two operand steps carry coordinates 1 and 2, matching the positions of the two vectors
  // among the inputs.
  EXPECT_EQ((*f)->operations[0].site->coordinates, std::vector<std::uint32_t>{1});
  EXPECT_EQ((*f)->operations[1].site->coordinates, std::vector<std::uint32_t>{2});
  const mid::Kernel* k = kernel_of((*f)->operations[2]);
  ASSERT_NE(k, nullptr);
  // After placement, every operand, x included, is read with Broadcast{0} indexing.
  EXPECT_EQ(k->operands, std::vector<mid::OperandIndexing>(3, mid::indexing::Broadcast{0}));
  EXPECT_EQ((*f)->device_tiles, 8);
}

TEST(LocalFragment, FlashAttentionCastsItsF32ResultOnlyForAnF16Output) {
  // The first axis of a rank-3 tensor (FromEnd 3) is split over 4 tiles, so each head sits on its
  // own tile.
  const Layout heads = row_major(4, 1, {axis(FromEnd{3}, 4, 1)});
  const TensorType q = typed({4, 64, 64}, tensor::F16{}, heads);
  const family::FlashAttention attention{.options = {.causal = false, .scale = {}},
                                         .accumulate = mid::AccumulationPrecision::F32};
  for (const tensor::Precision& precision :
       {tensor::Precision(tensor::F16{}), tensor::Precision(tensor::F32{})}) {
    TensorType out = q;
    out.format.precision = precision;
    const Fragment f = build_fragment(
        plan_of({q.format, q.format, q.format}, out.format, attention, dispatch::Local{}), {{q, q, q}}, out);
    ASSERT_TRUE(f.has_value()) << debug(precision);
    const bool f16 = std::holds_alternative<tensor::F16>(precision);
    // The kernel always writes F32. Only an F16 output needs the extra "output.cast" step, while
    // an F32 output is the kernel result itself.
    ASSERT_EQ(roles(**f), (f16 ? std::vector<std::string>{"compute", "output.cast"}
                               : std::vector<std::string>{"compute"}));
    const mid::Kernel* k = kernel_of((*f)->operations[0]);
    ASSERT_NE(k, nullptr);
    // All three attention operands are read with Windowed indexing rather than broadcast.
    EXPECT_EQ(k->operands, std::vector<mid::OperandIndexing>(3, mid::indexing::Windowed{}));
    EXPECT_EQ((*f)->values.at((*f)->operations[0].outputs[0].number).tensor.format.precision,
              tensor::Precision(tensor::F32{}));
  }
}

TEST(LocalFragment, AttentionDispatchHasNoFragmentYet) {
  const Layout heads = row_major(4, 1, {axis(FromEnd{3}, 4, 1)});
  const TensorType q = typed({4, 64, 64}, tensor::F16{}, heads);
  const OperatorPlan plan = plan_of({q.format, q.format, q.format}, q.format,
                                    family::FlashAttention{{}, mid::AccumulationPrecision::F32},
                                    dispatch::Attention{.score_grid = std::nullopt,
                                                        .value_grid = std::nullopt,
                                                        .score_exponent = std::nullopt,
                                                        .value_exponent = std::nullopt,
                                                        .key_block = 64,
                                                        .query_width = 64,
                                                        .value_width = 64,
                                                        .single_key_block = true});
  // build_fragment has no lowering for dispatch::Attention, so even a fully specified one gives
  // nullopt.
  EXPECT_EQ(build_fragment(plan, {{q, q, q}}, q), std::nullopt);
}

// --- Row-grouped layer normalisation ------------------------------------------------------------

TEST(RowGroupsFragment, LastExtentMustSplitIntoWordsPerGroup) {
  // A 4-tile grid with two axis entries of 2 partitions each, one on the row axis and one on the
  // last axis.
  const Layout grid = row_major(4, 1, {axis(FromEnd{2}, 2, 1, 2), axis(FromEnd{1}, 2, 1, 1)});
  // With two groups, width 16 gives 8 elements per group, which is two 4-element words. Width 12
  // gives 6, which is not whole words, so that width must fail.
  for (const std::uint32_t width : {12U, 16U}) {
    const TensorType x = typed({2, width}, tensor::F16{}, grid);
    TensorType vec = typed({1, width}, tensor::F16{}, grid);
    // The vectors take a tiling derived from x by broadcast_operand_tiling so they line up with
    // x's tiles. The dereference expects that call to succeed for both widths.
    vec.format.layout.tiling = *tensor::broadcast_operand_tiling(vec.shape, x);
    const OperatorPlan plan =
        plan_of({x.format, vec.format, vec.format}, x.format, family::LayerNorm{}, dispatch::RowGroups{2});
    const Fragment f = build_fragment(plan, {{x, vec, vec}}, x);
    if (width == 12) {
      EXPECT_FALSE(f.has_value());
      continue;
    }
    ASSERT_TRUE(f.has_value());
    // Row-grouped layer norm lowers in three steps: the per-group moments, a step that completes
    // them, and the apply kernel.
    ASSERT_EQ(roles(**f), (std::vector<std::string>{"moments", "moments.complete", "apply"}));
    const mid::MidProgram& p = **f;
    const TensorType& moments = p.values.at(p.operations[0].outputs[0].number).tensor;
    // For x of shape [2, 16] and 2 groups, the moments are [2, 2, 2] in F32, not in x's F16.
    EXPECT_EQ(moments.shape, (tensor::TensorShape{2, 2, 2}));
    EXPECT_EQ(moments.format.precision, tensor::Precision(tensor::F32{}));
    const TensorType& complete = p.values.at(p.operations[1].outputs[0].number).tensor;
    // The completed moments keep a single axis entry with 2 replicas.
    EXPECT_EQ(complete.format.layout.tiling.replicas, 2);
    EXPECT_EQ(complete.format.layout.tiling.axes.size(), 1U);
    const mid::Kernel* apply = kernel_of(p.operations[2]);
    ASSERT_NE(apply, nullptr);
    // The apply kernel is parameterised by the group count, here 2.
    EXPECT_EQ(apply->spec, mid::TileKernelSpec(mid::kernels::LayerNormApply{2}));
  }
}

TEST(RowGroupsFragment, CandidateLayoutsLowerFromFourGroups) {
  // The moments keep the 4-element word padding of the split axis: two groups do not fill it.
  const TensorType x = typed({1, 8, 128}, tensor::F16{}, Layout::row_sharded(1));
  const TensorType vec = typed({1, 1, 128}, tensor::F16{}, Layout::row_sharded(1));
  for (const std::uint16_t groups : {2, 4, 8}) {
    const OperatorPlan plan = fixtures::row_group_plan(groups);
    const auto types = plan.tensor_types(std::vector<TensorType>{x, vec, vec}, x.shape);
    ASSERT_TRUE(plan.supports(types.inputs, x.shape));
    const Fragment f = build_fragment(plan, types.inputs, types.output);
    // plan.supports accepts all three counts, yet build_fragment rejects 2 groups. A passing
    // supports check does not promise that the plan lowers.
    EXPECT_EQ(f.has_value(), groups != 2) << groups;
  }
  // With no inputs, the row-group plan gives no fragment.
  EXPECT_FALSE(build_fragment(fixtures::row_group_plan(4), {},
                              typed({1, 8, 128}, tensor::F16{}, Layout::row_sharded(1))));
}

// --- GEMMs ---------------------------------------------------------------------------------------

// A plan of the 4-tile AMP grid for [1, 8, 128] x [128, 128].
OperatorPlan grid_gemm() {
  // Only the plan of the candidate is used. The numeric arguments are left to
  // amp_grid_gemm_operator_candidate.
  return amp_grid_gemm_operator_candidate(tensor::F16{}, 64, 64, 4, 4, 1, 1, false).plan;
}

TEST(GemmFragment, BlockedAccumulationOverTheContractedDimension) {
  const OperatorPlan plan = grid_gemm();
  const TensorType left = typed({1, 8, 128}, tensor::F16{}, Layout::row_sharded(4));
  const TensorType right = typed({128, 128}, tensor::F16{}, Layout::row_sharded(4));
  const auto types = plan.tensor_types(std::vector<TensorType>{left, right}, left.shape);
  // The inputs stay row-sharded instead of taking the types the plan asks for, which forces
  // staging. Only the output type comes from tensor_types.
  const Fragment f = build_fragment(plan, {{left, right}}, types.output);
  ASSERT_TRUE(f.has_value());
  const mid::MidProgram& p = **f;
  // Every operation has a site once the roles match.
  ASSERT_EQ(roles(p), (std::vector<std::string>{"left", "right", "product", "left", "right", "product"}));
  for (std::size_t chunk = 0; chunk < 2; ++chunk) {
    // The chunk start is 64 times the chunk index, so 0 for the first chunk and 64 for the second.
    const std::uint32_t start = 64 * static_cast<std::uint32_t>(chunk);
    for (std::size_t k = 0; k < 3; ++k) {
      // All three operations of a chunk carry the chunk start as their only site coordinate.
      EXPECT_EQ(p.operations[3 * chunk + k].site->coordinates, std::vector<std::uint32_t>{start});
    }
    const auto* left = p.operations[3 * chunk].kind.get_if<mid::Rearrange>();
    const auto* right = p.operations[3 * chunk + 1].kind.get_if<mid::Rearrange>();
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    // The left operand is sliced at its contracted axis (axis 2) and the right operand at axis 0,
    // both at the chunk start.
    EXPECT_EQ(left->offsets, (std::vector<std::uint32_t>{0, 0, start}));
    EXPECT_EQ(right->offsets, (std::vector<std::uint32_t>{start, 0}));
  }
  const mid::MidOperation& first = p.operations[2];
  const mid::MidOperation& second = p.operations[5];
  const auto* first_product = first.kind.compute_if<mid::Product>();
  const auto* second_product = second.kind.compute_if<mid::Product>();
  ASSERT_NE(first_product, nullptr);
  ASSERT_NE(second_product, nullptr);
  EXPECT_FALSE(first_product->accumulate_into_output);
  // Only the second product adds into an existing result. It takes the first product's output as a
  // third input and aliases its output to it through {0, 2}, so the sum builds up in place.
  EXPECT_TRUE(second_product->accumulate_into_output);
  ASSERT_EQ(second.inputs.size(), 3U);
  EXPECT_EQ(second.inputs[2], first.outputs[0]);
  EXPECT_EQ(second_product->aliases, (mid::Aliases{{0, 2}}));
  // The program's result is the output of the last, accumulating product.
  EXPECT_EQ(p.outputs, second.outputs);
  EXPECT_EQ(first_product->left_axis, tensor::TensorAxis(FromStart{2}));
  EXPECT_EQ(first_product->right_axis, tensor::TensorAxis(FromStart{0}));
  EXPECT_EQ(first_product->output_axis, tensor::TensorAxis(FromEnd{1}));
  // The products contract left axis 2 against right axis 0 in 64-element blocks, writing along the
  // output's last axis.
  EXPECT_EQ(first_product->inner_block, 64U);
  // The weight chunks sit in interleaved memory for F16 products.
  EXPECT_EQ(p.values.at(p.operations[1].outputs[0].number).tensor.format.layout.memory_class,
            tensor::MemoryClass::Ipu21Interleaved);
}

TEST(GemmFragment, OperandsOnTheOutputGridMultiplyOnce) {
  const OperatorPlan plan = grid_gemm();
  // Inputs typed by tensor_types already sit on the output grid, so no staging is needed.
  const auto types = plan.tensor_types(fixtures::inputs_of({{1, 8, 128}, {128, 128}}), {1, 8, 128});
  const Fragment f = build_fragment(plan, types.inputs, types.output);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(roles(**f), std::vector<std::string>{"product"});
  // The single product reads the two program inputs directly.
  EXPECT_EQ((*f)->operations[0].inputs, (std::vector<MidValueId>{MidValueId{0}, MidValueId{1}}));
}

TEST(GemmFragment, NoChunkOrNoGemmFamilyIsNoFragment) {
  OperatorPlan plan = grid_gemm();
  const auto types = plan.tensor_types(fixtures::inputs_of({{1, 8, 128}, {128, 128}}), {1, 8, 128});
  TensorType row_left = types.inputs[0];
  row_left.format.layout = Layout::row_sharded(4);
  // A row-sharded left operand needs chunked staging, and an inner block of 0 leaves no chunk to
  // stage, so nothing lowers.
  std::get<dispatch::Gemm>(plan.dispatch).inner_block = 0;
  EXPECT_FALSE(build_fragment(plan, {{row_left, types.inputs[1]}}, types.output));
  // A Gemm dispatch paired with a non-GEMM family gives no fragment.
  plan.family = family::Add{};
  EXPECT_FALSE(build_fragment(plan, types.inputs, types.output));
  // A GEMM plan given only one operand gives no fragment either.
  EXPECT_FALSE(build_fragment(grid_gemm(), {{types.inputs[0]}}, types.output));
}

TEST(ProjectGrid, OutputGridSeenFromEachOperand) {
  const TensorType out =
      typed({2, 8, 128}, tensor::F16{},
            row_major(16, 1, {axis(FromEnd{3}, 2, 1), axis(FromEnd{2}, 4, 1), axis(FromEnd{1}, 2, 64)}));
  // The left operand keeps the batch and row entries; the column partitions become replicas.
  const auto left = project_grid(out, 1, 1, 3);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->tile_count, 16);
  EXPECT_EQ(left->replicas, 2);
  ASSERT_EQ(left->axes.size(), 2U);
  EXPECT_EQ(left->axes[0].axis, tensor::TensorAxis(FromStart{0}));
  EXPECT_EQ(left->axes[0].tile_stride, 1);
  EXPECT_EQ(left->axes[1].axis, tensor::TensorAxis(FromStart{1}));
  EXPECT_EQ(left->axes[1].tile_stride, 2);
  // A rank-2 weight has no batch axis: batch and row partitions both replicate it.
  const auto right = project_grid(out, 2, 1, 2);
  ASSERT_TRUE(right.has_value());
  // For the weight, the 2 batch partitions and 4 row partitions give 2 times 4, or 8, replicas.
  // The weight keeps the column entry on its axis 1 with the output's stride of 8.
  EXPECT_EQ(right->replicas, 8);
  ASSERT_EQ(right->axes.size(), 1U);
  EXPECT_EQ(right->axes[0].axis, tensor::TensorAxis(FromStart{1}));
  EXPECT_EQ(right->axes[0].tile_stride, 8);
  // Replicas that leave 16 bits, or an axis beyond the rank, project to nothing.
  TensorType huge = out;
  // The existing 65535 replicas times the 2 column partitions would exceed the 16-bit replica
  // count, so projection fails.
  huge.format.layout.tiling = tensor::TensorTiling{65535, 65535, {axis(FromEnd{1}, 2, 64)}};
  EXPECT_FALSE(project_grid(huge, 1, 1, 3).has_value());
  TensorType beyond = out;
  // FromEnd 4 points before the first axis of a rank-3 output, so projection fails.
  beyond.format.layout.tiling.axes[0].axis = FromEnd{4};
  EXPECT_FALSE(project_grid(beyond, 1, 1, 3).has_value());
  // An entry counted past the last axis (FromStart 3, or FromEnd 0 on rank 3) is neither the
  // operand's axis nor a batch axis: like the column entry it only replicates the operand.
  for (const tensor::TensorAxis past : {tensor::TensorAxis(FromStart{3}), tensor::TensorAxis(FromEnd{0})}) {
    TensorType dangling = out;
    dangling.format.layout.tiling.axes[2].axis = past;
    const auto projected = project_grid(dangling, 1, 1, 3);
    ASSERT_TRUE(projected.has_value()) << debug(past);
    EXPECT_EQ(projected->replicas, 2);
    EXPECT_EQ(projected->axes, left->axes);
  }
}

// --- Split reduction -----------------------------------------------------------------------------

struct SplitCase {
  // One parameter set: the split-reduction grid and the shapes of the left and right operands.
  fixtures::SplitGrid grid;
  tensor::TensorShape left;
  tensor::TensorShape right;
};

// Runs the split-reduction checks once for each SplitCase listed at the end of the file.
class SplitReductionTest : public ::testing::TestWithParam<SplitCase> {};

// The partials have one tile per (row, column, inner) partition: the grid has p_row x p_col x p_in
// tiles, with P's replicas. Left at P's tile count the partials would not resolve and no
// split-reduction GEMM would ever lower.
TEST_P(SplitReductionTest, PartialsCoverTheWholeGrid) {
  const SplitCase& c = GetParam();
  const OperatorPlan plan = fixtures::split_reduction_plan(c.grid);
  // Types are derived for the [1, 8, 128] output, and supports must accept them before lowering is
  // checked.
  const auto types = plan.tensor_types(fixtures::inputs_of({c.left, c.right}), {1, 8, 128});
  ASSERT_TRUE(plan.supports(types.inputs, {1, 8, 128})) << debug(plan);
  const Fragment f = build_fragment(plan, types.inputs, types.output);
  ASSERT_TRUE(f.has_value()) << debug(plan);
  const mid::MidProgram& p = **f;
  EXPECT_TRUE(p.estimates.has_value());
  const std::vector<std::string> r = roles(p);
  ASSERT_GE(r.size(), 2U);
  // The last two steps are always the partial products and their reduction.
  EXPECT_EQ(r[r.size() - 2], "partials");
  EXPECT_EQ(r.back(), "reduce");

  const mid::MidOperation& partials = p.operations[p.operations.size() - 2];
  const TensorType& q = p.values.at(partials.outputs[0].number).tensor;
  // In every listed case this comes to 64 tiles: 8 times 4 times 2, 8 times 2 times 4, and 32
  // times 1 times 2.
  const std::uint16_t grid = c.grid.rows * c.grid.columns * c.grid.inner;
  // The partials add a leading axis with one slice per inner partition in front of the output
  // shape.
  EXPECT_EQ(q.shape, (tensor::TensorShape{c.grid.inner, 1, 8, 128}));
  EXPECT_EQ(q.format.layout.tiling.tile_count, grid);
  // The replica count must match what gemm_partial_tensor computes for the same dispatch and
  // output.
  EXPECT_EQ(q.format.layout.tiling.replicas,
            gemm_partial_tensor(plan.dispatch, types.output).format.layout.tiling.replicas);
  EXPECT_TRUE(q.format.layout.resolve(q.shape).has_value());
  TensorType unmended = q;
  // Dropping the inner factor from the tile count, for example 32 tiles instead of 64 in the first
  // case, leaves a layout that no longer resolves.
  unmended.format.layout.tiling.tile_count = c.grid.rows * c.grid.columns;
  EXPECT_FALSE(unmended.format.layout.resolve(unmended.shape).has_value());

  // A weight staged to match a remote layout is not redistributed on the way in.
  // The left operand already has its required format; the weight moves to interleaved memory.
  EXPECT_EQ(r, (std::vector<std::string>{"right", "partials", "reduce"}));
  for (const mid::MidOperation& op : p.operations) {
    if (!op.site || op.site->role != "right") continue;
    const auto* rearrange = op.kind.get_if<mid::Rearrange>();
    ASSERT_NE(rearrange, nullptr);
    // Only Direct weight staging redistributes the weight. With MatchRemote staging, its Rearrange
    // moves the weight without redistributing it.
    EXPECT_EQ(rearrange->redistribute, c.grid.weight_staging == LocalOperandStaging::Direct);
  }

  const auto* reduce = p.operations.back().kind.compute_if<mid::Reduce>();
  ASSERT_NE(reduce, nullptr);
  // The reduction runs over axis 0, the inner-partition axis of the partials, and uses the staging
  // the case asks for.
  EXPECT_EQ(reduce->axis, 0);
  EXPECT_EQ(reduce->staging, c.grid.staging);
  // The program spans the whole grid of partials.
  EXPECT_EQ(p.device_tiles, grid);
}

// Two Normal and two Swapped orientations. The second case streams the reduction and sets an inner
// extent of 32. The fourth case repeats the third with MatchRemote weight staging.
INSTANTIATE_TEST_SUITE_P(BothOrientations, SplitReductionTest,
                         ::testing::Values(SplitCase{{.orientation = GemmOrientation::Normal,
                                                      .rows = 8,
                                                      .columns = 4,
                                                      .inner = 2,
                                                      .column_block = 32},
                                                     {1, 8, 128},
                                                     {128, 128}},
                                           SplitCase{{.orientation = GemmOrientation::Normal,
                                                      .rows = 8,
                                                      .columns = 2,
                                                      .inner = 4,
                                                      .inner_extent = 32,
                                                      .column_block = 64,
                                                      .staging = mid::ReductionStaging{mid::Streamed{}}},
                                                     {1, 8, 128},
                                                     {128, 128}},
                                           SplitCase{{.orientation = GemmOrientation::Swapped,
                                                      .rows = 32,
                                                      .columns = 1,
                                                      .inner = 2,
                                                      .column_block = 16,
                                                      .output_rows = 128},
                                                     {1, 8, 128},
                                                     {128, 128}},
                                           SplitCase{{.orientation = GemmOrientation::Swapped,
                                                      .rows = 32,
                                                      .columns = 1,
                                                      .inner = 2,
                                                      .column_block = 16,
                                                      .output_rows = 128,
                                                      .weight_staging = LocalOperandStaging::MatchRemote},
                                                     {1, 8, 128},
                                                     {128, 128}}));

}  // namespace
}  // namespace ostrand::planner
