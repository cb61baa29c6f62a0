/*
 * Exercises the lowering of flash-attention operator plans into mid-level programs and the helpers
 * that lowering uses. `request` builds one plan over fixed [4, 128, 64] F16 query, key and value
 * operands, with the key length, key block, grids, exponents and output precision varied per case.
 * `lower` feeds it to `build_fragment`. The tests then find operations by their site role and
 * first coordinate through `at_role` and `coordinates`. Streamed plans are checked block by block,
 * single-block plans for grids and 8-bit values, and a final test lowers every attention plan that
 * candidate planning produces for the default 64-tile configuration.
 */
#include "planner/attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compile/config.hpp"
#include "estimate/cost_model.hpp"
#include "graph/operation.hpp"
#include "kernel/attention.hpp"
#include "planner/cache.hpp"
#include "planner/candidates/plans.hpp"
#include "planner/fragment_fixtures.hpp"
#include "planner/lowering.hpp"
#include "tensor/resolved.hpp"

namespace ostrand::planner {
namespace {

using fixtures::axis;
using fixtures::roles;
using fixtures::typed;
using mid::LocalSite;
using mid::MidValueId;
using tensor::FromEnd;
using tensor::FromStart;
using tensor::Layout;
using tensor::TensorType;

// One attention request laid out as candidate planning lays out [heads, sequence, width] F16
// operands on 64 tiles: the query and the output on `attention_output` with one tile group per
// query row block, key and value on `attention_key` with one group per 64 keys.
struct AttentionCase {
  // Number of keys; `request` derives the key layout's tile groups from it, one per 64 keys.
  std::uint32_t key_length = 128;
  std::uint32_t key_block = 64;
  // Becomes `single_key_block` of the dispatch: one key block over all keys instead of a stream of
  // blocks.
  bool single = false;
  tensor::Precision output_precision = tensor::F16{};
  // The grids and exponents are passed unchanged into `dispatch::Attention`; left empty they add
  // nothing to the plan.
  std::optional<ProductGrid> score_grid = std::nullopt;
  std::optional<ProductGrid> value_grid = std::nullopt;
  std::optional<std::int8_t> score_exponent = std::nullopt;
  std::optional<std::int8_t> value_exponent = std::nullopt;
};

// Keeps the plan next to its operand types so a test can edit an input or the output type before
// lowering it.
struct Request {
  OperatorPlan plan;
  std::vector<TensorType> inputs;
  TensorType output;
};

// Heads, query rows and width are fixed; only the key length and the plan fields in `c` vary
// between cases.
Request request(const AttentionCase& c) {
  constexpr std::uint16_t heads = 4;
  constexpr std::uint32_t rows = 128;
  constexpr std::uint32_t width = 64;
  // One group per 64 keys, rounded up and capped at 16: 100 keys give (100 + 63) / 64 = 2 groups,
  // 129 keys give 3, and 0 keys give 0.
  const auto key_groups = static_cast<std::uint16_t>(std::min<std::uint32_t>(16, (c.key_length + 63) / 64));
  Layout query = Layout::attention_output(heads, 16);
  query.order = tensor::Amp{tensor::AmpOrder::Left};
  // The max keeps an empty key at one group, so the "empty key" case still builds a layout and
  // reaches the lowering.
  Layout key = Layout::attention_key(heads, std::max<std::uint16_t>(key_groups, 1));
  Layout value = key;
  // Value shares the key's tiling and differs only in a block-major element order.
  value.order = tensor::BlockMajor{{tensor::BlockMajorKind::Matrix, 64, 16}};
  Layout output = Layout::attention_output(heads, 16);
  const TensorType q = typed({heads, rows, width}, tensor::F16{}, query);
  const TensorType k = typed({heads, c.key_length, width}, tensor::F16{}, key);
  const TensorType v = typed({heads, c.key_length, width}, tensor::F16{}, value);
  // The output keeps the query's shape; only its precision is chosen by the case.
  const TensorType o = typed({heads, rows, width}, c.output_precision, output);
  // Scores are accumulated in F32; query and value widths are both the fixed 64.
  const OperatorPlan plan = fixtures::plan_of({q.format, k.format, v.format}, o.format,
                                              family::FlashAttention{{}, mid::AccumulationPrecision::F32},
                                              dispatch::Attention{.score_grid = c.score_grid,
                                                                  .value_grid = c.value_grid,
                                                                  .score_exponent = c.score_exponent,
                                                                  .value_exponent = c.value_exponent,
                                                                  .key_block = c.key_block,
                                                                  .query_width = width,
                                                                  .value_width = width,
                                                                  .single_key_block = c.single});
  return Request{plan, {q, k, v}, o};
}

// Lowers the request exactly as given, so edits made to `r.inputs` or `r.output` after `request`
// take effect.
Fragment lower(const Request& r) {
  return build_fragment(r.plan, r.inputs, r.output);
}

// The top-level operations whose site has role `role`, in order.
std::vector<const mid::MidOperation*> at_role(const mid::MidProgram& p, const std::string& role) {
  std::vector<const mid::MidOperation*> out;
  for (const auto& op : p.operations) {
    if (op.site && op.site->role == role) out.push_back(&op);
  }
  return out;
}

// Takes the first site coordinate, which for per-block roles is the block's start key; `at(0)`
// throws if a site has no coordinates.
std::vector<std::uint32_t> coordinates(const std::vector<const mid::MidOperation*>& ops) {
  std::vector<std::uint32_t> out;
  for (const auto* op : ops) out.push_back(op->site->coordinates.at(0));
  return out;
}

// True when at least one top-level operation carries the role.
bool has_role(const mid::MidProgram& p, const std::string& role) {
  return !at_role(p, role).empty();
}

// --- Key blocks ------------------------------------------------------------------------------------

struct BlockCase {
  std::uint32_t key_length;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> widths;
  std::vector<bool> last;
};

// A key length of 100 leaves a short last block of 36 keys, and 129 leaves a third block holding a
// single key.
TEST(AttentionFragment, StreamedKeysLowerBlockByBlock) {
  const BlockCase cases[] = {
      {64, {0}, {64}, {true}},
      {100, {0, 64}, {64, 36}, {false, true}},
      {128, {0, 64}, {64, 64}, {false, true}},
      {129, {0, 64, 128}, {64, 64, 1}, {false, false, true}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.key_length);
    // Every other field keeps its default: streamed, 64-key blocks, F16 output, no grids.
    const Fragment f = lower(request({.key_length = c.key_length}));
    ASSERT_TRUE(f.has_value());
    const mid::MidProgram& p = **f;
    ASSERT_TRUE(p.estimates.has_value());
    EXPECT_GT(p.estimates->cycles, 0U);

    const auto qk = at_role(p, "qk/product");
    const auto pv = at_role(p, "pv/product");
    const auto merges = at_role(p, "merge");
    // Each per-block role appears exactly once per block, in block order, at the block's start
    // key.
    EXPECT_EQ(coordinates(qk), c.starts);
    EXPECT_EQ(coordinates(pv), c.starts);
    EXPECT_EQ(coordinates(merges), c.starts);
    EXPECT_EQ(coordinates(at_role(p, "key.block")), c.starts);
    EXPECT_EQ(coordinates(at_role(p, "value.block")), c.starts);
    EXPECT_EQ(coordinates(at_role(p, "softmax")), c.starts);
    ASSERT_EQ(qk.size(), c.starts.size());
    ASSERT_EQ(merges.size(), c.starts.size());
    for (std::size_t b = 0; b < c.starts.size(); ++b) {
      SCOPED_TRACE(b);
      const auto* scores = qk[b]->kind.compute_if<mid::Product>();
      const auto* values = pv[b]->kind.compute_if<mid::Product>();
      const auto* merge = merges[b]->kind.compute_if<mid::Kernel>();
      ASSERT_NE(scores, nullptr);
      ASSERT_NE(values, nullptr);
      ASSERT_NE(merge, nullptr);
      // In the score product the block's keys are the columns and the query width is the inner
      // extent; the value product swaps these roles.
      EXPECT_EQ(scores->column_limit, c.widths[b]);
      EXPECT_EQ(scores->inner_limit, 64U);
      EXPECT_EQ(values->inner_limit, c.widths[b]);
      EXPECT_EQ(values->column_limit, 64U);
      // The probabilities feed the value product over a window of 64 along axis 2.
      EXPECT_EQ(values->left, (mid::OperandWindow{{{.axis = 2, .start = 0, .end = 64}}}));
      // Only block 0 is marked first, and only the block flagged in the table is marked final.
      EXPECT_EQ(merge->spec, mid::TileKernelSpec(mid::kernels::AttentionMerge{.output_width = 64,
                                                                              .value_width = 64,
                                                                              .first_key_block = b == 0,
                                                                              .final_key_block = c.last[b]}));
      // Key rows of the block, taken at their offset into the key's grid.
      const auto* key_rows = at_role(p, "key.block")[b]->kind.get_if<mid::Rearrange>();
      ASSERT_NE(key_rows, nullptr);
      // Offsets follow [heads, sequence, width]: only the sequence offset moves, to the block's
      // start key.
      EXPECT_EQ(key_rows->offsets, (std::vector<std::uint32_t>{0, c.starts[b], 0}));
      const TensorType& kb = p.value(at_role(p, "key.block")[b]->outputs[0]).tensor;
      // The block's extent along the sequence is its own key count, so the short last block gets
      // 36 or 1 rows.
      EXPECT_EQ(kb.shape, (tensor::TensorShape{4, c.widths[b], 64}));
      EXPECT_EQ(kb.format.layout.memory_class, tensor::MemoryClass::Ipu21Interleaved);
    }
  }
}

TEST(AttentionFragment, SoftmaxCarriesOnlyTheFirstWorkspaceOver) {
  // 192 keys give three streamed blocks of 64.
  const Fragment f = lower(request({.key_length = 192}));
  ASSERT_TRUE(f.has_value());
  const mid::MidProgram& p = **f;
  const auto softmax = at_role(p, "softmax");
  ASSERT_EQ(softmax.size(), 3U);
  for (std::size_t b = 0; b < softmax.size(); ++b) {
    SCOPED_TRACE(b);
    const auto* kernel = softmax[b]->kind.compute_if<mid::Kernel>();
    ASSERT_NE(kernel, nullptr);
    // The probabilities and two workspaces: the running statistics and the rescaling factors.
    ASSERT_EQ(softmax[b]->outputs.size(), 3U);
    // Running statistics carry two values per query row; the rescaling factors add a trailing
    // extent of 3.
    EXPECT_EQ(p.value(softmax[b]->outputs[1]).tensor.shape, (tensor::TensorShape{4, 128, 2}));
    EXPECT_EQ(p.value(softmax[b]->outputs[2]).tensor.shape, (tensor::TensorShape{4, 128, 2, 3}));
    EXPECT_EQ(kernel->spec, mid::TileKernelSpec(mid::kernels::SoftmaxOutput{64, 64, 64}));
    // The first block has nothing to carry over, so it reads only the scores and aliases nothing.
    if (b == 0) {
      EXPECT_TRUE(kernel->aliases.empty());
      EXPECT_EQ(softmax[b]->inputs.size(), 1U);
    } else {
      // Later blocks read the previous block's running statistics as input 1 and alias index 1
      // with index 1; the rescaling workspace is recomputed for every block and never read back.
      EXPECT_EQ(kernel->aliases, (mid::Aliases{{1, 1}}));
      ASSERT_EQ(softmax[b]->inputs.size(), 2U);
      EXPECT_EQ(softmax[b]->inputs[1], softmax[b - 1]->outputs[1]);
    }
  }
}

TEST(AttentionFragment, LastMergeWritesAnF16OutputAndF32MergesIntoTheAccumulator) {
  // F16 output lets the last merge write the output; F32 output always merges into the F32
  // accumulator.
  for (const bool f16 : {true, false}) {
    SCOPED_TRACE(f16);
    AttentionCase c{.key_length = 192};
    c.output_precision = f16 ? tensor::Precision(tensor::F16{}) : tensor::Precision(tensor::F32{});
    const Request r = request(c);
    const Fragment f = lower(r);
    ASSERT_TRUE(f.has_value());
    const mid::MidProgram& p = **f;
    const auto merges = at_role(p, "merge");
    ASSERT_EQ(merges.size(), 3U);
    // Expected type of every intermediate merge: the output's type widened to 66 along the last
    // axis and held in F32.
    TensorType accumulator = r.output;
    accumulator.shape = {4, 128, 66};
    accumulator.format.precision = tensor::F32{};
    for (std::size_t b = 0; b < merges.size(); ++b) {
      SCOPED_TRACE(b);
      // Only the final merge of an F16 plan produces the request's output type; every merge of an
      // F32 plan produces the accumulator.
      const bool writes_output = f16 && b + 1 == merges.size();
      EXPECT_EQ(p.value(merges[b]->outputs[0]).tensor, writes_output ? r.output : accumulator);
      const auto* kernel = merges[b]->kind.compute_if<mid::Kernel>();
      ASSERT_NE(kernel, nullptr);
      // From the second block on the previous result is read: in place for the accumulator, as a
      // third operand for the output.
      if (b == 0) {
        EXPECT_EQ(merges[b]->inputs.size(), 2U);
        EXPECT_TRUE(kernel->aliases.empty());
      } else {
        ASSERT_EQ(merges[b]->inputs.size(), 3U);
        EXPECT_EQ(merges[b]->inputs[2], merges[b - 1]->outputs[0]);
        // When accumulating, index 0 is aliased with index 2, the previous accumulator; a merge
        // that writes the output aliases nothing and takes the previous result as a third kernel
        // operand.
        EXPECT_EQ(kernel->aliases, (writes_output ? mid::Aliases{} : mid::Aliases{{0, 2}}));
        EXPECT_EQ(kernel->operands.size(), writes_output ? 3U : 2U);
      }
    }
    // No separate cast appears; for F32 output a distinct "output" operation produces the program
    // result from the accumulator.
    EXPECT_FALSE(has_role(p, "output.cast"));
    EXPECT_EQ(has_role(p, "output"), !f16);
    EXPECT_EQ(p.value(p.outputs.at(0)).tensor, r.output);
  }
}

TEST(AttentionFragment, PreparesEachOperandOnceAndOnTheOutputGrid) {
  // A query already in the streamed order on the output's grid is used where it lies; a row-major
  // one is rearranged once, before the key blocks.
  for (const bool streamed_order : {true, false}) {
    SCOPED_TRACE(streamed_order);
    Request r = request({.key_length = 128});
    // A row-major query no longer matches the streamed order, which forces a "query.prepare"
    // operation.
    if (!streamed_order) r.inputs[0].format.layout.order = tensor::RowMajor{};
    const Fragment f = lower(r);
    ASSERT_TRUE(f.has_value());
    const mid::MidProgram& p = **f;
    std::vector<std::string> preparations{"query.prepare", "key.prepare", "value.prepare", "key.block"};
    // A query already in the streamed order gets no preparation, so the expected prefix starts at
    // the key.
    if (streamed_order) preparations.erase(preparations.begin());
    const std::vector<std::string> all = roles(p);
    ASSERT_GE(all.size(), preparations.size());
    // Comparing a prefix of all roles checks that the preparations come before any per-block work.
    const std::vector<std::string> prefix(all.begin(),
                                          all.begin() + static_cast<std::ptrdiff_t>(preparations.size()));
    EXPECT_EQ(prefix, preparations);
    if (streamed_order) continue;
    // The rearranged query takes the Amp Left order and the output's 16-group tiling.
    const TensorType& q = p.value(at_role(p, "query.prepare")[0]->outputs[0]).tensor;
    EXPECT_EQ(q.format.layout.order, tensor::ElementOrder(tensor::Amp{tensor::AmpOrder::Left}));
    EXPECT_EQ(q.format.layout.tiling, Layout::attention_output(4, 16).tiling);
  }
  // Default streamed request, used to inspect the first key and value blocks.
  const Fragment f = lower(request({.key_length = 128}));
  ASSERT_TRUE(f.has_value());
  const mid::MidProgram& p = **f;
  // Blocks come back onto the heads of the output grid: every one of the 16 row groups of a head
  // holds the head's whole key block.
  const TensorType& kb = p.value(at_role(p, "key.block")[0]->outputs[0]).tensor;
  // 64 tiles with 16 replicas: the 4 heads x 16 row groups of the output grid.
  EXPECT_EQ(kb.format.layout.tiling.tile_count, 64);
  EXPECT_EQ(kb.format.layout.tiling.replicas, 16);
  EXPECT_EQ(kb.format.layout.order, tensor::ElementOrder(tensor::Amp{tensor::AmpOrder::TransposedRight}));
  const TensorType& vb = p.value(at_role(p, "value.block")[0]->outputs[0]).tensor;
  EXPECT_EQ(vb.format.layout.order,
            tensor::ElementOrder(tensor::BlockMajor{{tensor::BlockMajorKind::Matrix, 64, 16}}));
}

// --- Plans that do not lower ---------------------------------------------------------------------

TEST(AttentionFragment, PlansWithoutALowering) {
  // A small score or value grid; the streamed cases below are refused for carrying one.
  const ProductGrid grid{1, 4, 1};
  struct Case {
    const char* name;
    AttentionCase plan;
  };
  // Each case in this table must make `build_fragment` return nullopt instead of a fragment.
  const Case cases[] = {
      {"streamed with a score grid", {.score_grid = grid}},
      {"streamed with a value grid", {.value_grid = grid}},
      {"streamed with a value exponent", {.value_exponent = 2}},
      {"8-bit probabilities over a block of 48 keys",
       {.key_length = 48, .key_block = 48, .single = true, .value_exponent = 2}},
      {"no key block", {.key_block = 0}},
      {"an empty key", {.key_length = 0}},
      {"a grid that leaves 16 bits", {.single = true, .score_grid = ProductGrid{256, 64, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower(request(c.plan)), std::nullopt);
  }
  // An output that is not [heads, rows, width].
  Request flat = request({});
  // Same element count as [4, 128, 64], but flattened to two axes and row-sharded.
  flat.output.shape = {512, 64};
  flat.output.format.layout = Layout::row_sharded(64);
  EXPECT_EQ(lower(flat), std::nullopt);
}

// --- Single-block plans: grids and 8-bit values ----------------------------------------------------

TEST(AttentionFragment, GriddedProductsCopyCastMultiplyAndReduce) {
  struct Case {
    const char* name;
    std::optional<ProductGrid> score;
    std::optional<ProductGrid> value;
    std::vector<std::string> roles;
  };
  // All cases use one key block of 128 keys, so every per-block operation sits at coordinate 0.
  const Case cases[] = {
      {"plain",
       std::nullopt,
       std::nullopt,
       {"key.prepare", "value.prepare", "key.block", "qk/product", "softmax", "value.block", "pv/product",
        "merge"}},
      {"gridded scores",
       ProductGrid{2, 4, 1},
       std::nullopt,
       {"key.prepare", "value.prepare", "qk/left.copy", "qk/right.copy", "qk/partials", "qk/output",
        "softmax", "value.block", "pv/product", "merge"}},
      {"gridded values summed over two inner parts",
       std::nullopt,
       ProductGrid{2, 4, 2},
       {"key.prepare", "value.prepare", "key.block", "qk/product", "softmax", "pv/left.copy", "pv/right.copy",
        "pv/partials", "pv/reduce", "pv/output", "merge"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fragment f = lower(request(
        {.key_length = 128, .key_block = 128, .single = true, .score_grid = c.score, .value_grid = c.value}));
    ASSERT_TRUE(f.has_value());
    const mid::MidProgram& p = **f;
    EXPECT_EQ(roles(p), c.roles);
    // Every operation of the single block, grid sites included, sits at the block's coordinate.
    for (const auto& op : p.operations) {
      // Preparations are skipped because they work on whole operands, not on the block.
      if (op.site->role.ends_with(".prepare")) continue;
      EXPECT_EQ(op.site->coordinates, std::vector<std::uint32_t>{0}) << op.site->role;
    }
    if (c.value && c.value->inner_partitions >= 2) {
      const auto* partials = at_role(p, "pv/partials")[0];
      EXPECT_EQ(partials->site->coordinates, std::vector<std::uint32_t>{0});
      // The partials carry a leading extent of 2 in front of [4, 128, 64] and stay on all 64
      // tiles.
      EXPECT_EQ(p.value(partials->outputs[0]).tensor.shape, (tensor::TensorShape{2, 4, 128, 64}));
      EXPECT_EQ(p.value(partials->outputs[0]).tensor.format.layout.tiling.tile_count, 64);
    }
  }
}

TEST(AttentionFragment, EightBitValuesAndProbabilities) {
  struct Case {
    std::uint32_t key_block;
    std::size_t workspaces;
  };
  // A 64-key block needs two softmax workspaces and a 128-key block needs three, as
  // `softmax_row_workspaces` reports below for 8-bit probabilities.
  for (const Case c : {Case{64, 2}, Case{128, 3}}) {
    SCOPED_TRACE(c.key_block);
    const Fragment f = lower(
        request({.key_length = c.key_block, .key_block = c.key_block, .single = true, .value_exponent = -3}));
    ASSERT_TRUE(f.has_value());
    const mid::MidProgram& p = **f;
    const tensor::Precision fp8 = tensor::F8F143{-3};
    ASSERT_TRUE(has_role(p, "value.cast"));
    const auto softmax = at_role(p, "softmax");
    ASSERT_EQ(softmax.size(), 1U);
    EXPECT_EQ(softmax[0]->outputs.size(), 1 + c.workspaces);
    // The probabilities take the values' 8-bit precision, so the value product multiplies 8-bit
    // operands.
    EXPECT_EQ(p.value(softmax[0]->outputs[0]).tensor.format.precision, fp8);
    // The value rows are blocked after the cast and keep its precision.
    const TensorType& vb = p.value(at_role(p, "value.block")[0]->outputs[0]).tensor;
    EXPECT_EQ(vb.format.precision, fp8);
    EXPECT_EQ(vb.format.layout.order,
              tensor::ElementOrder(tensor::BlockMajor{{tensor::BlockMajorKind::Matrix, 64, 16}}));
  }
}

// --- Helpers -------------------------------------------------------------------------------------

TEST(PrepareAttentionOperand, GridOfHeadsKeyBlocksAndWords) {
  // Keys of 4 heads x 128 x 64 on the heads of a 64-tile grid: 4 heads, 2 key blocks and, of the
  // 8 tiles a head may use, 4 for the 4 words of 16 elements: 32 tiles.
  Layout heads{tensor::Amp{tensor::AmpOrder::TransposedRight},
               tensor::TensorTiling{64,
                                    16,
                                    {axis(FromStart{0}, 4, 1, 1),
                                     axis(FromStart{1}, 1, 64, std::nullopt, tensor::Padding::Zero),
                                     axis(FromStart{2}, 1, 16, std::nullopt, tensor::Padding::Zero)}},
               tensor::MemoryClass::Ipu21Standard};
  // The source key uses the streamed key layout with 2 key groups per head.
  const TensorType key = typed({4, 128, 64}, tensor::F16{}, Layout::attention_key(4, 2));
  const TensorType target = typed({4, 128, 64}, tensor::F16{}, heads);
  FragmentBuilder builder(std::vector<TensorType>{key});
  // Key block 128, yet the expected sequence tiling below still cuts panels of 64.
  const auto prepared =
      prepare_attention_operand(builder, LocalSite("key.prepare"), MidValueId{0}, target, 128);
  ASSERT_TRUE(prepared.has_value());
  const tensor::TensorTiling& t = builder.type(*prepared).format.layout.tiling;
  EXPECT_EQ(t.tile_count, 32);
  EXPECT_EQ(t.replicas, 1);
  EXPECT_EQ(t.axes[0], axis(FromStart{0}, 4, 1, 1));
  // Transposed keys are cut in panels of 64 whatever the key block.
  tensor::AxisTiling sequence = axis(FromStart{1}, 2, 64, 16, tensor::Padding::Zero);
  EXPECT_EQ(t.axes[1], sequence);
  // The width of 64 is split into 4 words of 16 elements.
  EXPECT_EQ(t.axes[2], axis(FromStart{2}, 4, 16, 4, tensor::Padding::Zero));
  // The prepared layout must resolve against the full target shape.
  EXPECT_TRUE(builder.type(*prepared).format.layout.resolve(target.shape).has_value());

  // A linear tiling names no axis; heads beyond 16 bits cannot be tiles.
  TensorType linear = target;
  // A single linear axis leaves no head axis to place.
  linear.format.layout.tiling = tensor::TensorTiling{64, 1, {axis(tensor::Linear{}, 64, 16)}};
  EXPECT_EQ(prepare_attention_operand(builder, LocalSite("x"), MidValueId{0}, linear, 64), std::nullopt);
  TensorType many = target;
  // 70000 heads do not fit in 16 bits.
  many.shape = {70000, 64, 64};
  EXPECT_EQ(prepare_attention_operand(builder, LocalSite("x"), MidValueId{0}, many, 64), std::nullopt);
}

TEST(RowWorkspace, RowsOfTheProbabilitiesWithTrailingExtents) {
  // Probabilities on the output grid in Amp Left order, in standard memory.
  Layout rows{tensor::Amp{tensor::AmpOrder::Left}, Layout::attention_output(4, 16).tiling,
              tensor::MemoryClass::Ipu21Standard};
  const TensorType p = typed({4, 128, 64}, tensor::F16{}, rows);
  // 8-bit probabilities over 128 keys give three workspaces; the third is F16 with a trailing
  // extent of 16.
  const auto types = kernel::softmax_workspaces(kernel::softmax_row_workspaces(tensor::F8F143{1}, 128), p);
  ASSERT_TRUE(types.has_value());
  ASSERT_EQ(types->size(), 3U);
  const std::vector<tensor::TensorShape> shapes{{4, 128, 2}, {4, 128, 2, 3}, {4, 128, 16}};
  const std::vector<tensor::Precision> precisions{tensor::F32{}, tensor::F32{}, tensor::F16{}};
  for (std::size_t i = 0; i < types->size(); ++i) {
    SCOPED_TRACE(i);
    const TensorType& w = (*types)[i];
    EXPECT_EQ(w.shape, shapes[i]);
    EXPECT_EQ(w.format.precision, precisions[i]);
    // Workspaces are always row-major in standard memory, whatever the probabilities' element
    // order.
    EXPECT_EQ(w.format.layout.order, tensor::ElementOrder(tensor::RowMajor{}));
    EXPECT_EQ(w.format.layout.memory_class, tensor::MemoryClass::Ipu21Standard);
    // Each row's statistics live with the row: the heads and row groups of the probabilities.
    EXPECT_EQ(w.format.layout.tiling, (tensor::TensorTiling{64,
                                                            1,
                                                            {
                                                                axis(FromStart{1}, 16, 1, 4),
                                                                axis(FromStart{0}, 4, 1, 1),
                                                            }}));
    EXPECT_TRUE(w.format.layout.resolve(w.shape).has_value());
  }
  // F16 probabilities, or 8-bit ones over 64 keys, need only the first two.
  EXPECT_EQ(kernel::softmax_row_workspaces(tensor::F16{}, 128).size(), 2U);
  EXPECT_EQ(kernel::softmax_row_workspaces(tensor::F8F143{1}, 64).size(), 2U);
  // No rows to keep statistics for.
  const TensorType vector = typed({64}, tensor::F16{}, Layout::row_sharded(1));
  // A one-axis tensor has no rows, so both a single workspace and the whole set fail to type.
  EXPECT_EQ(kernel::RowWorkspace({2}, tensor::F32{}).tensor(vector), std::nullopt);
  EXPECT_EQ(kernel::softmax_workspaces(kernel::softmax_row_workspaces(tensor::F16{}, 64), vector),
            std::nullopt);
}

TEST(DistributedProduct, RefusesWhatItCannotGrid) {
  const Layout grid = Layout::attention_output(4, 16);
  const TensorType left = typed({4, 128, 64}, tensor::F16{}, grid);
  const TensorType right = typed({4, 128, 64}, tensor::F16{}, grid);
  // Scores contract the last axis of both operands and produce 128 columns over an inner extent of
  // 64.
  const ProductTemplate scores{.inner_limit = 64,
                               .column_limit = 128,
                               .left_axis = FromEnd{1},
                               .right_axis = FromEnd{1},
                               .output_axis = FromEnd{1}};
  const TensorType result = typed({4, 128, 128}, tensor::F16{}, grid);
  struct Case {
    const char* name;
    TensorType result;
    ProductTemplate product;
    ProductGrid grid;
    bool lowers;
  };
  // Same result shape in F32, which the distributed product refuses.
  TensorType wide = result;
  wide.format.precision = tensor::F32{};
  ProductTemplate rows_contracted = scores;
  rows_contracted.left_axis = FromEnd{2};
  // Only the first case lowers; a zero partition count and a grid of 128 x 128 x 1 per head are
  // refused.
  const Case cases[] = {
      {"a 2 x 4 x 2 grid per head", result, scores, {2, 4, 2}, true},
      {"an F32 result", wide, scores, {2, 4, 1}, false},
      {"the left operand contracted over its rows", result, rows_contracted, {2, 4, 1}, false},
      {"an empty partition count", result, scores, {2, 0, 1}, false},
      {"4 heads x 128 x 128 x 1 tiles", result, scores, {128, 128, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentBuilder builder(std::vector<TensorType>{left, right});
    // The exponent 2 sets the F8F143 precision of the multiply and the operand casts.
    const auto product = distributed_product(builder, LocalSite("qk").at(0), MidValueId{0}, MidValueId{1},
                                             c.result, c.product, c.grid, std::int8_t{2});
    EXPECT_EQ(product.has_value(), c.lowers);
    if (!product) continue;
    // A lowered product copies, casts both operands, multiplies into partials, reduces the 2 inner
    // parts and writes the output, in that order.
    EXPECT_EQ(roles(builder.program()),
              (std::vector<std::string>{"qk/left.copy", "qk/right.copy", "qk/left.cast", "qk/right.cast",
                                        "qk/partials", "qk/reduce", "qk/output"}));
    EXPECT_EQ(builder.type(*product), c.result);
    // Index 4 is "qk/partials" in the role list above.
    const mid::MidOperation& partials = builder.program().operations[4];
    const auto* multiply = partials.kind.compute_if<mid::Product>();
    ASSERT_NE(multiply, nullptr);
    EXPECT_EQ(multiply->multiply, tensor::Precision(tensor::F8F143{2}));
    EXPECT_EQ(multiply->inner_limit, 64U);
    EXPECT_EQ(multiply->column_limit, 128U);
    // The partials keep the caller's site coordinate of 0.
    EXPECT_EQ(partials.site, LocalSite("qk/partials", {0}));
    for (const mid::MidValue& v : builder.program().values) {
      // Every intermediate value, not just the result, must have a layout that resolves against
      // its shape.
      EXPECT_TRUE(v.tensor.format.layout.resolve(v.tensor.shape).has_value()) << debug(v.tensor);
    }
    // Finishing consumes the builder and must accept the product as the fragment's result.
    EXPECT_TRUE(std::move(builder).finish(*product).has_value());
  }
}

// --- Every plan candidate planning generates -----------------------------------------------------

TEST(AttentionFragment, EveryGeneratedPlanOfTheDefaultConfigurationLowers) {
  // Query, key and value of [4, 128, 64] F16 on the default 64 tiles: one streamed plan and the
  // single-block plans with every combination of score and value grids.
  graph::Operation op;
  op.id = graph::OperationId{0};
  op.inputs = {graph::ValueId{0}, graph::ValueId{1}, graph::ValueId{2}};
  op.results = {graph::ValueId{3}};
  op.kind = graph::op::FlashAttention{};
  const tensor::TensorShape shape{4, 128, 64};
  // Inputs start row-sharded over 64 tiles, so planning must also supply preparations.
  const std::vector<TensorType> inputs(3, typed(shape, tensor::F16{}, Layout::row_sharded(64)));
  const compile::PipelineConfig config = compile::PipelineConfig::create(64);
  const estimate::Ipu21CostModel model;
  const FragmentCache cache;
  // Candidate plans for this operation under the default 64-tile configuration and the IPU21 cost
  // model.
  const std::vector<OperatorPlan> list = candidates::plans(op, inputs, std::vector<bool>(3, false), shape,
                                                           config, model, cache, true, std::nullopt, {}, {});

  std::size_t streamed = 0;
  std::size_t single = 0;
  std::size_t absent = 0;
  for (const OperatorPlan& plan : list) {
    // Plans with another dispatch are not counted.
    const auto* d = std::get_if<dispatch::Attention>(&plan.dispatch);
    if (d == nullptr) continue;
    const PlanTensorTypes types = plan.tensor_types(inputs, shape);
    // Plans are lowered through the cache with the types the plan itself derives; a plan that
    // fails to lower counts as absent.
    const Fragment f = cache.get(plan, types.inputs, types.output);
    if (!f) {
      ++absent;
      continue;
    }
    SCOPED_TRACE(debug(plan.dispatch));
    EXPECT_TRUE((*f)->validate().has_value());
    ASSERT_TRUE((*f)->estimates.has_value());
    EXPECT_GT((*f)->estimates->cycles, 0U);
    // Tallies each lowered plan as single-block or streamed.
    ++(d->single_key_block ? single : streamed);
  }
  // Without exponent overrides no generated plan is one the lowering refuses.
  EXPECT_EQ(streamed, 1U);
  // 612 = 17 score options (a grid for each of 1 to 16 row partitions, or none) x 36 value options
  // (35 grids: 5 + 5 + 4 + 4 + 3 + 3 x 2 + 8 x 1 for 1 to 16 row partitions, or none).
  EXPECT_EQ(single, 612U);
  // No attention plan from candidate planning may fail to lower.
  EXPECT_EQ(absent, 0U);
}

}  // namespace
}  // namespace ostrand::planner
