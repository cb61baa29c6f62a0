/*
 * Builds the fixed list of operator candidates for a tile count, along with the helpers that shape
 * their layouts. operator_candidates_for_tile_count first enumerates GEMMs over every
 * factorisation of the tiles into row and column partitions, each with several weight storages. It
 * then adds row-split GEMMs, row-sharded adds and layer norms, GELU and head-sharded attention.
 * Repeated concrete candidates are removed in first-seen order, and one parallel-GEMM candidate is
 * appended last. Every GEMM plan passes through gemm_plan, which sets both operands to the
 * multiply precision, marks the streamed operand and picks the output precision.
 */
#include "planner/catalogue.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "util/check.hpp"

namespace ostrand::planner {

using mid::AccumulationPrecision;
using tensor::Amp;
using tensor::AmpOrder;
using tensor::AxisTiling;
using tensor::Layout;
using tensor::MemoryClass;
using tensor::Padding;
using tensor::Precision;
using tensor::TensorFormat;
using tensor::TensorTiling;

// Returns the tile count itself, then every power of two not above it in descending order without
// repeats, e.g. 12 gives 12, 8, 4, 2, 1 and 16 gives 16, 8, 4, 2, 1; zero gives just 0.
std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t tile_count) {
  std::vector<std::uint16_t> counts{tile_count};
  if (tile_count == 0) return counts;
  std::uint16_t power = 1;
  while (power < (1U << 15) && 2U * power <= tile_count) power = static_cast<std::uint16_t>(power * 2);
  // Halving 1 yields 0, which ends the loop.
  for (std::uint16_t c = power; c >= 1; c = static_cast<std::uint16_t>(c / 2)) {
    if (std::ranges::find(counts, c) == counts.end()) counts.push_back(c);
  }
  return counts;
}

OperatorPlan gemm_plan(const family::Gemm& family, const Layout& left, const Layout& right,
                       const Layout& output, const dispatch::Gemm& dispatch) {
  const Precision& multiply = family.multiply;
  std::vector<OperandRequirement> operands{OperandRequirement::create(TensorFormat{multiply, left}),
                                           OperandRequirement::create(TensorFormat{multiply, right})};
  // Exactly one operand, the one chosen by the dispatch orientation, is marked as streamed.
  operands[streamed_operand(dispatch.orientation)].streamed = true;
  // F32 multiplication writes an F32 output; every other multiply precision writes F16.
  const Precision output_precision =
      std::holds_alternative<tensor::F32>(multiply) ? Precision{tensor::F32{}} : Precision{tensor::F16{}};
  return OperatorPlan{
      .operands = std::move(operands),
      .output = TensorFormat{output_precision, output},
      .reusable_inputs = std::nullopt,
      .family = family,
      .dispatch = dispatch,
  };
}

namespace {

constexpr std::optional<std::uint16_t> no_stride = std::nullopt;

Precision f16() {
  return tensor::F16{};
}
Precision f32() {
  return tensor::F32{};
}

// Accumulation follows the same rule as the output: F32 only for F32 multiplication.
AccumulationPrecision accumulation_for(const Precision& multiply) {
  return std::holds_alternative<tensor::F32>(multiply) ? AccumulationPrecision::F32
                                                       : AccumulationPrecision::F16;
}

family::Gemm plain_gemm_family(const Precision& multiply) {
  return family::Gemm{graph::GemmOptions{}, multiply, accumulation_for(multiply)};
}

// Rows split over `tiles` tiles, the inner dimension padded to whole 64-element blocks.
Layout amp_left_rows(std::uint16_t tiles) {
  return Layout{Amp{AmpOrder::Left},
                TensorTiling{tiles,
                             1,
                             {AxisTiling::from_end(2, tiles, 1, Padding::Reject),
                              AxisTiling::from_end(1, 1, 64, Padding::Zero)}},
                MemoryClass::Ipu21Standard};
}

Layout with_order(Layout layout, tensor::ElementOrder order, MemoryClass memory_class) {
  layout.order = order;
  layout.memory_class = memory_class;
  return layout;
}

TensorFormat at_f16(Layout layout) {
  return TensorFormat{f16(), std::move(layout)};
}

// A GEMM whose rows are split over all `tiles` tiles and whose weight lies in one block-major
// column panel per tile.
ConcreteOperatorCandidate row_split_gemm(const Precision& multiply, std::uint16_t tiles,
                                         std::uint32_t output_column_block, AmpOrder output_order) {
  const Layout left = amp_left_rows(tiles);
  // The weight uses 64 by 64 block-major storage in standard memory; the output reuses the left
  // operand's row split in the given AMP order, but in interleaved memory.
  const Layout right = Layout::block_major_matrix_storage(64, 64, tiles, 1, 1, MemoryClass::Ipu21Standard);
  const Layout output = with_order(left, Amp{output_order}, MemoryClass::Ipu21Interleaved);
  const dispatch::Gemm gemm{64, output_column_block, std::nullopt, GemmOrientation::Normal};
  return ConcreteOperatorCandidate{gemm_plan(plain_gemm_family(multiply), left, right, output, gemm),
                                   output_policy::Fixed{}};
}

// An element-wise or normalisation plan whose operands and output all lie row-sharded at F16.
ConcreteOperatorCandidate row_sharded_local(OperatorFamily family, std::size_t operand_count,
                                            std::optional<SmallVector<std::uint16_t, 2>> reusable,
                                            OutputPolicy policy, std::uint16_t tiles) {
  // Every operand and the output share one row-sharded F16 format.
  const TensorFormat format = at_f16(Layout::row_sharded(tiles));
  return ConcreteOperatorCandidate{
      OperatorPlan{
          .operands = std::vector<OperandRequirement>(operand_count, OperandRequirement::create(format)),
          .output = format,
          .reusable_inputs = std::move(reusable),
          .family = std::move(family),
          .dispatch = dispatch::Local{},
      },
      std::move(policy)};
}

ConcreteOperatorCandidate row_sharded_add(OutputPolicy policy, std::uint16_t tiles) {
  // Both operand positions, 0 and 1, are listed as reusable inputs.
  return row_sharded_local(family::Add{}, 2, SmallVector<std::uint16_t, 2>{0, 1}, std::move(policy), tiles);
}

ConcreteOperatorCandidate row_sharded_layer_norm(OutputPolicy policy, std::uint16_t tiles) {
  // Layer norm takes three operands, all row-sharded, and lists no reusable input.
  return row_sharded_local(family::LayerNorm{}, 3, std::nullopt, std::move(policy), tiles);
}

// Attention with the heads (the third axis from the end) split over the tiles.
ConcreteOperatorCandidate head_sharded_attention(std::uint16_t tiles) {
  const TensorFormat format = at_f16(
      Layout{tensor::RowMajor{}, TensorTiling{tiles, 1, {AxisTiling::from_end(3, tiles, 1, Padding::Reject)}},
             MemoryClass::Ipu21Standard});
  // The plan is fixed to non-causal attention, scaled by the inverse square root of the query
  // width and accumulating at F32; all three operands and the output are split over the tiles
  // along the same axis.
  const graph::AttentionOptions options{.causal = false, .scale = graph::InverseSqrtQueryWidth{}};
  return ConcreteOperatorCandidate{
      OperatorPlan{
          .operands = std::vector<OperandRequirement>(3, OperandRequirement::create(format)),
          .output = format,
          .reusable_inputs = std::nullopt,
          .family = family::FlashAttention{options, AccumulationPrecision::F32},
          .dispatch = dispatch::Local{},
      },
      output_policy::Fixed{}};
}

// One weight storage option for the grid GEMMs: the multiply precision, the number of weight row
// groups, and whether the weight lies in interleaved memory.
struct WeightStorage {
  Precision multiply;
  std::uint16_t rows = 1;
  bool interleaved = false;
};

}  // namespace

std::vector<ConcreteOperatorCandidate> drop_duplicate_candidates(
    std::vector<ConcreteOperatorCandidate> entries) {
  // The set is only looked up, never iterated, so the kept order is the input order.
  absl::flat_hash_set<ConcreteOperatorCandidate> seen;
  std::vector<ConcreteOperatorCandidate> kept;
  kept.reserve(entries.size());
  for (ConcreteOperatorCandidate& entry : entries) {
    // Each entry is inserted by copy before it is moved into kept, so the set holds the full value
    // and the first occurrence of a repeat is the one retained.
    if (seen.insert(entry).second) kept.push_back(std::move(entry));
  }
  return kept;
}

ConcreteOperatorCandidate amp_grid_gemm_operator_candidate(
    const Precision& multiply, std::uint16_t inner_block, std::uint16_t output_column_block,
    std::uint16_t tile_count, std::uint16_t row_partitions, std::uint16_t column_partitions,
    std::uint16_t weight_rows, bool weight_interleaved) {
  const std::uint16_t b = inner_block;
  const std::uint16_t u = row_partitions;
  const std::uint16_t e = column_partitions;
  const std::uint16_t t = tile_count;

  // Rows split over the row partitions, each row block replicated over the column partitions.
  const std::optional<std::uint16_t> row_stride = (u == t && e == 1) ? no_stride : std::optional(e);
  const Layout left{Amp{AmpOrder::Left},
                    TensorTiling{t,
                                 e,
                                 {AxisTiling::from_end(2, u, 1, Padding::Reject, row_stride),
                                  AxisTiling::from_end(1, 1, b, Padding::Zero)}},
                    MemoryClass::Ipu21Standard};

  Layout right;
  // A single standard-memory row group uses a block-major matrix order built from b and 16; the
  // inner axis is in whole blocks of b, and the columns are split over e partitions in blocks of
  // output_column_block with a tile stride of 1.
  if (weight_rows == 1 && !weight_interleaved) {
    right = Layout{
        tensor::BlockMajor{tensor::BlockMajorOrder{tensor::BlockMajorKind::Matrix, b, 16}},
        TensorTiling{t,
                     u,
                     {AxisTiling::from_end(2, 1, b, Padding::Zero),
                      AxisTiling::from_end(1, e, output_column_block, Padding::Zero, std::uint16_t{1})}},
        MemoryClass::Ipu21Standard};
  } else {
    // The division below needs a nonzero group count; each group then covers u / weight_rows row
    // partitions, e.g. u = 4 with two groups gives 2.
    OSTRAND_CHECK(weight_rows != 0, "block-major weight storage needs at least one weight row group");
    const MemoryClass memory_class =
        weight_interleaved ? MemoryClass::Ipu21Interleaved : MemoryClass::Ipu21Standard;
    right = Layout::block_major_matrix_storage(b, output_column_block, e, weight_rows,
                                               static_cast<std::uint16_t>(u / weight_rows), memory_class);
  }

  Layout output = Layout::amp_output_grid(output_column_block, t, u, e, false);
  // Only F32 multiplication keeps the order set by amp_output_grid; other precisions emit in the
  // Left AMP order.
  if (!std::holds_alternative<tensor::F32>(multiply)) output.order = Amp{AmpOrder::Left};

  const dispatch::Gemm gemm{b, output_column_block, std::nullopt, GemmOrientation::Normal};
  return ConcreteOperatorCandidate{gemm_plan(plain_gemm_family(multiply), left, right, output, gemm),
                                   output_policy::Fixed{}};
}

ConcreteOperatorCandidate format_preserving_unary_candidate(const OperatorFamily& family,
                                                            const TensorFormat& format) {
  // Every family is named, so that a new one is given its dispatch here rather than a default.
  const OperatorDispatch dispatch =
      std::visit(Overloaded{
                     [](const family::Gemm&) -> OperatorDispatch {
                       return dispatch::Gemm{64, 64, std::nullopt, GemmOrientation::Normal};
                     },
                     [](const family::View&) -> OperatorDispatch { return dispatch::View{}; },
                     [](const family::Slice&) -> OperatorDispatch { return dispatch::View{}; },
                     [](const family::Gelu&) -> OperatorDispatch { return dispatch::Local{}; },
                     [](const family::LayerNorm&) -> OperatorDispatch { return dispatch::Local{}; },
                     [](const family::Add&) -> OperatorDispatch { return dispatch::Local{}; },
                     [](const family::FlashAttention&) -> OperatorDispatch { return dispatch::Local{}; },
                 },
                 static_cast<const OperatorFamily::variant&>(family));
  // The single operand and the output share `format`, operand 0 is reusable, and the output
  // follows that operand.
  return ConcreteOperatorCandidate{OperatorPlan{
                                       .operands = {OperandRequirement::create(format)},
                                       .output = format,
                                       .reusable_inputs = SmallVector<std::uint16_t, 2>{0},
                                       .family = family,
                                       .dispatch = dispatch,
                                   },
                                   output_policy::FollowOperand{0}};
}

std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count) {
  const std::uint16_t t = tile_count;
  std::vector<ConcreteOperatorCandidate> concrete;

  // GEMMs on every (rows x columns) grid of t tiles, the widest column split first.
  for (std::uint16_t e = t; e >= 1; --e) {
    // Only divisors of t form a full grid; with t = 0 the loop body never runs, since e starts
    // below 1.
    if (t % e != 0) continue;
    const auto u = static_cast<std::uint16_t>(t / e);
    // Every grid tries F16 standard, F16 interleaved and F32 storage in one weight row group, and
    // adds the same three with u row groups when u is at least 2.
    std::vector<WeightStorage> storages{{f16(), 1, false}, {f16(), 1, true}, {f32(), 1, false}};
    if (u >= 2) {
      storages.insert(storages.end(), {{f16(), u, false}, {f16(), u, true}, {f32(), u, false}});
    }
    // Two interleaved F16 row groups are added only for even u above 2, since u = 2 would repeat
    // the u-group storage just added; e.g. u = 4 yields seven storages.
    if (u % 2 == 0 && u != 2) storages.push_back({f16(), 2, true});
    for (const WeightStorage& storage : storages) {
      const bool is_f32 = std::holds_alternative<tensor::F32>(storage.multiply);
      // F32 storage is tried only with 64-column output blocks; F16 tries 64, 128 and 32, in that
      // order.
      const std::vector<std::uint16_t> blocks =
          is_f32 ? std::vector<std::uint16_t>{64} : std::vector<std::uint16_t>{64, 128, 32};
      for (const std::uint16_t block : blocks) {
        // Narrow output blocks only pay off with a single interleaved weight row group.
        if (block < 64 && !(storage.rows == 1 && storage.interleaved)) continue;
        concrete.push_back(amp_grid_gemm_operator_candidate(storage.multiply, 64, block, t, u, e,
                                                            storage.rows, storage.interleaved));
      }
    }
  }

  // GEMMs with the rows split over all tiles.
  for (const std::uint32_t block : {64U, 128U})
    concrete.push_back(row_split_gemm(f16(), t, block, AmpOrder::Left));
  // The F32 row-split GEMM writes in the Output AMP order, while the F16 ones above use Left.
  concrete.push_back(row_split_gemm(f32(), t, 64, AmpOrder::Output));

  // The add is listed with four output policies and layer norm with two, in this order.
  concrete.push_back(row_sharded_add(output_policy::FollowOperand{0}, t));
  concrete.push_back(row_sharded_add(output_policy::FollowOperand{1}, t));
  concrete.push_back(row_sharded_add(output_policy::DistributeAllAxes{}, t));
  concrete.push_back(row_sharded_layer_norm(output_policy::DistributeLeadingAxes{}, t));

  concrete.push_back(row_sharded_layer_norm(output_policy::Fixed{}, t));
  // GELU is offered both in the interleaved Left AMP row split and in a row-sharded layout, each
  // keeping its input's format.
  concrete.push_back(format_preserving_unary_candidate(
      family::Gelu{},
      at_f16(with_order(amp_left_rows(t), Amp{AmpOrder::Left}, MemoryClass::Ipu21Interleaved))));
  concrete.push_back(format_preserving_unary_candidate(family::Gelu{}, at_f16(Layout::row_sharded(t))));
  concrete.push_back(row_sharded_add(output_policy::Fixed{}, t));
  concrete.push_back(head_sharded_attention(t));

  std::vector<OperatorCandidate> candidates;
  // One extra slot is reserved for the parallel GEMM candidate, which is appended after duplicate
  // removal and so is never compared with the concrete ones.
  candidates.reserve(concrete.size() + 1);
  for (ConcreteOperatorCandidate& entry : drop_duplicate_candidates(std::move(concrete))) {
    candidates.emplace_back(std::move(entry));
  }
  // The parallel GEMM uses default options and F16 multiplication and accumulation over all t
  // tiles.
  candidates.emplace_back(ParallelGemmCandidate{graph::GemmOptions{}, f16(), t, AccumulationPrecision::F16});
  return candidates;
}

// --- Debug texts ------------------------------------------------------------------------------

namespace output_policy {
void debug_write(DebugWriter& w, const FollowOperand& v) {
  // FollowOperand is written as a tuple holding only its operand index.
  w.tuple("FollowOperand", v.operand);
}
}  // namespace output_policy

void debug_write(DebugWriter& w, const ParallelGemmCandidate& v) {
  // Each of the candidate's four fields is written by name.
  w.record("ParallelGemm")
      .field("options", v.options)
      .field("multiply", v.multiply)
      .field("tile_count", v.tile_count)
      .field("accumulate", v.accumulate);
}

}  // namespace ostrand::planner
