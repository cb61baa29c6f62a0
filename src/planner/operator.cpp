/*
 * Implements the checks and derived types of operator plans. supports first requires one input per
 * operand and, when reuse is offered, at least one qualifying reusable input. It then resolves
 * every operand layout against its input shape and the output layout against the result shape, and
 * rejects non-local dispatches whose output has empty shards. The resolved layouts and inputs then
 * go to a per-dispatch check, and each check also confirms that the family suits the dispatch.
 * gemm_partial_tensor derives the layout in which distributed GEMMs hold their partial products,
 * and the debug writers print views and slices as tuples.
 */
#include "planner/operator.hpp"

#include <algorithm>

#include "tensor/resolved.hpp"
#include "util/overloaded.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner {

using tensor::AmpOrder;
using tensor::BlockMajorKind;
using tensor::Layout;
using tensor::ResolvedLayout;
using tensor::TensorShape;
using tensor::TensorType;

OperandRequirement OperandRequirement::create(tensor::TensorFormat format) {
  // Uses direct staging with no streaming, the same values as the field defaults.
  return OperandRequirement{std::move(format), LocalOperandStaging::Direct, false};
}

PlanTensorTypes OperatorPlan::tensor_types(std::span<const TensorType> inputs,
                                           const TensorShape& result_shape) const {
  PlanTensorTypes types;
  // Only positions present in both inputs and operands get a type. For example, 3 inputs and 2
  // operands give 2 input types.
  const std::size_t count = std::min(inputs.size(), operands.size());
  types.inputs.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    types.inputs.push_back(TensorType{inputs[i].shape, operands[i].format});
  types.output = TensorType{result_shape, output};
  return types;
}

bool OperatorPlan::can_reuse_input(std::uint16_t index, std::span<const TensorType> inputs,
                                   const TensorShape& result_shape) const {
  if (index >= inputs.size() || index >= operands.size()) return false;
  // Reuse needs exactly the output's shape and format, so the result can occupy the input's
  // storage as it stands.
  return inputs[index].shape == result_shape && operands[index].format == output;
}

namespace {

std::uint16_t tile_count(const tensor::TensorFormat& format) {
  return format.layout.tiling.tile_count;
}

bool every_operand_on_output_tiles(const OperatorPlan& plan) {
  return std::ranges::all_of(plan.operands, [&](const OperandRequirement& operand) {
    // Only tile counts are compared, not the tilings themselves. A plan with no operands passes.
    return tile_count(operand.format) == tile_count(plan.output);
  });
}

bool is_amp(const tensor::ElementOrder& order, AmpOrder expected) {
  const auto* amp = std::get_if<tensor::Amp>(&order);
  return amp != nullptr && amp->order == expected;
}

bool is_block_major(const tensor::ElementOrder& order, BlockMajorKind expected) {
  const auto* block = std::get_if<tensor::BlockMajor>(&order);
  return block != nullptr && block->order.kind == expected;
}

// The AMP order with the given numeric value (Left 0 ... TransposedOutput 4).
AmpOrder amp_order_value(std::size_t value) {
  // This is a plain cast, so the value must lie within the enum. The callers here pass an
  // orientation value of 0 or 1, or that value plus 3.
  return static_cast<AmpOrder>(value);
}

// The partitions of the first axis tiling of `type` that resolves to `axis`, or nothing.
std::optional<std::uint16_t> axis_partitions(const TensorType& type, std::size_t axis) {
  // axis_tiling picks the first tiling of the type that resolves to the axis.
  const auto tiling = tensor::axis_tiling(type, axis);
  if (!tiling) return std::nullopt;
  return tiling->partitions;
}

// The partitions of the axis tiling of `tiling` that names the axis FromEnd(`from_end`), or nothing.
// Only that spelling counts: a tiling naming the same axis from the start does not.
std::optional<std::uint16_t> from_end_partitions(const tensor::TensorTiling& tiling, std::uint16_t from_end) {
  for (const tensor::AxisTiling& a : tiling.axes) {
    // The axis must be spelled exactly as FromEnd(from_end). A tiling naming the same axis from
    // the start is not matched.
    if (a.axis == tensor::TensorAxis{tensor::FromEnd{from_end}}) return a.partitions;
  }
  return std::nullopt;
}

// The operand's and the output's resolved layouts, in operand order and then the output.
struct Resolved {
  std::vector<std::shared_ptr<const ResolvedLayout>> operands;
  std::shared_ptr<const ResolvedLayout> output;
};

// The output order of a GEMM plan: Amp with the orientation's AMP order (also the output order of
// that orientation for F32 products), or, for F16 products, a GEMM output group stored transposed
// relative to the streamed operand.
bool gemm_output_order_supported(const tensor::ElementOrder& order, const tensor::Precision& multiply,
                                 std::size_t o) {
  // Normal orientation (o = 0) accepts AMP order 0, and for F32 products also order 3. Swapped (o
  // = 1) accepts order 1, or order 4 for F32 products.
  if (std::holds_alternative<tensor::Amp>(order)) {
    if (is_amp(order, amp_order_value(o))) return true;
    return std::holds_alternative<tensor::F32>(multiply) && is_amp(order, amp_order_value(o + 3));
  }
  // Non-AMP output orders need F16 products and a GEMM output group: block-major TransposedMatrix
  // under Normal, and Matrix under Swapped.
  if (!std::holds_alternative<tensor::F16>(multiply) || !order.gemm_output_group()) return false;
  return is_block_major(order, o == 0 ? BlockMajorKind::TransposedMatrix : BlockMajorKind::Matrix);
}

bool gemm_supported(const OperatorPlan& plan, const family::Gemm& family, const dispatch::Gemm& gemm,
                    std::span<const TensorType> inputs, const TensorShape& output_shape,
                    const Resolved& resolved) {
  // Two matrices (with optional batch axes) and no transposes.
  if (inputs.size() != 2 || inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2 ||
      output_shape.rank() < 2) {
    return false;
  }
  if (gemm.inner_block == 0 || gemm.output_column_block == 0) return false;
  if (family.options.transpose_left || family.options.transpose_right) return false;

  // o is the index of the streamed operand, here named left, and the weight is the other one.
  // Normal streams operand 0 against weight 1, and Swapped does the reverse.
  const std::size_t o = orientation_value(gemm.orientation);
  const std::size_t left = o;
  const std::size_t weight = 1 - o;
  const OperandRequirement& left_requirement = plan.operands[left];
  const OperandRequirement& weight_requirement = plan.operands[weight];

  // Without a distribution, operand 0 and the output must have the same tile count.
  if (!gemm.distribution && tile_count(plan.operands[0].format) != tile_count(plan.output)) return false;

  // The streamed operand must be in AMP order o, and the weight must be block-major with the kind
  // whose numeric value is o.
  if (!is_amp(left_requirement.format.layout.order, amp_order_value(o))) return false;
  if (!is_block_major(weight_requirement.format.layout.order, static_cast<BlockMajorKind>(o))) return false;
  if (!gemm_output_order_supported(plan.output.layout.order, family.multiply, o)) return false;

  const std::size_t out_rank = output_shape.rank();
  // This is the output's column axis: the last axis under Normal and the second to last under
  // Swapped. Rank 3 gives axis 2 or axis 1.
  const std::size_t column_axis = out_rank - 1 - o;

  if (const auto& d = gemm.distribution) {
    // Any zero partition count rejects the plan before the products below are formed.
    if (d->row_partitions == 0 || d->column_partitions == 0 || d->result_row_partitions == 0 ||
        d->result_column_partitions == 0) {
      return false;
    }
    // The inner dimension must be cut into at least two slices and into no fewer slices than there
    // are result groups. For example, a 2 x 2 result grid needs inner_partitions of at least 4.
    // The products saturate at the uint16 maximum instead of wrapping.
    const auto result_groups =
        sat_mul_as<std::uint16_t>(d->result_row_partitions, d->result_column_partitions);
    if (d->inner_partitions < 2 || d->inner_partitions < result_groups) return false;
    // The output's tile count must equal the full grid. For example, row partitions 2 x 2 and
    // column partitions 4 x 1 give 4 rows and 4 columns, so 16 tiles.
    const auto rows = sat_mul_as<std::uint16_t>(d->row_partitions, d->result_row_partitions);
    const auto columns = sat_mul_as<std::uint16_t>(d->column_partitions, d->result_column_partitions);
    if (tile_count(plan.output) != sat_mul_as<std::uint16_t>(rows, columns)) return false;
    const auto& output_tiling = plan.output.layout.tiling;
    // The output tiling must name the row and column axes from the end with exactly those
    // partition counts. Under Normal the rows are FromEnd(2) and the columns FromEnd(1); under
    // Swapped the two trade places.
    if (from_end_partitions(output_tiling, static_cast<std::uint16_t>(2 - o)) != rows) return false;
    if (from_end_partitions(output_tiling, static_cast<std::uint16_t>(1 + o)) != columns) return false;
  }

  // Shape checks on the resolved layouts. Linear layouts have no per-axis shards to check.
  const ResolvedLayout& left_layout = *resolved.operands[left];
  const ResolvedLayout& weight_layout = *resolved.operands[weight];
  const ResolvedLayout& out_layout = *resolved.output;
  const std::size_t left_rank = inputs[left].shape.rank();
  const std::size_t weight_rank = inputs[weight].shape.rank();
  // Resolved layouts with no axis entry per dimension are rejected here, before any axis is
  // indexed.
  if (left_layout.axes.size() != left_rank || weight_layout.axes.size() != weight_rank ||
      out_layout.axes.size() != out_rank) {
    return false;
  }

  // Distributed plans need output columns in multiples of 16, and other plans in multiples of the
  // output column block.
  const std::uint32_t column_multiple = gemm.distribution ? 16 : gemm.output_column_block;
  // When any operand is replicated, or the weight's second-to-last axis is split over more than
  // one partition, no operand may have an empty shard.
  const bool replicated = std::ranges::any_of(
      plan.operands, [](const OperandRequirement& r) { return r.format.layout.tiling.replicas > 1; });
  const TensorType weight_type{inputs[weight].shape, weight_requirement.format};
  const bool weight_rows_split = axis_partitions(weight_type, weight_rank - 2).value_or(1) > 1;
  if (replicated || weight_rows_split) {
    if (std::ranges::any_of(resolved.operands, [](const auto& r) { return r->has_empty_shards(); })) {
      return false;
    }
  }

  // The streamed operand's inner axis (the last under Normal, the second to last under Swapped)
  // must pad to a whole number of inner blocks.
  const std::size_t left_inner_axis = left_rank - 1 - o;
  if (left_layout.padded_shape[left_inner_axis] % gemm.inner_block != 0) return false;
  if (out_layout.padded_shape[column_axis] % column_multiple != 0) return false;

  const tensor::ResolvedAxis& weight_columns = weight_layout.axes[weight_rank - 1 - o];
  // Distributed plans test the widest weight column shard against the output column block, and
  // other plans test the narrowest.
  const std::uint32_t weight_width =
      gemm.distribution ? weight_columns.maximum_extent() : weight_columns.minimum_extent();
  if (weight_width < gemm.output_column_block) return false;

  const std::uint32_t output_width = out_layout.axes[column_axis].maximum_extent();
  // A distributed plan's widest output column shard may not exceed one output column block. For
  // example, with a block of 64, a shard of 48 passes but shards of 72 or 80 do not.
  if (gemm.distribution && output_width > gemm.output_column_block) return false;
  return output_width % column_multiple == 0;
}

bool attention_supported(const OperatorPlan& plan, const dispatch::Attention& attention,
                         std::span<const TensorType> inputs) {
  const auto* family = std::get_if<family::FlashAttention>(&plan.family);
  // Only non-causal FlashAttention that accumulates in F32 is accepted, and it takes exactly three
  // inputs: query, key and value.
  if (family == nullptr || family->options.causal || family->accumulate != mid::AccumulationPrecision::F32) {
    return false;
  }
  if (inputs.size() != 3) return false;
  // Key blocks must be positive multiples of 64. Any value other than 64 itself, such as 128, is
  // accepted only together with single_key_block.
  if (attention.key_block == 0 || attention.key_block % 64 != 0) return false;
  if (attention.key_block != 64 && !attention.single_key_block) return false;
  if (attention.query_width == 0 || attention.value_width == 0) return false;

  const tensor::TensorFormat& query = plan.operands[0].format;
  const tensor::TensorFormat& key = plan.operands[1].format;
  const tensor::TensorFormat& value = plan.operands[2].format;
  // The query must be AMP Left, the key AMP TransposedRight, the value block-major Matrix, and the
  // output row-major.
  if (!is_amp(query.layout.order, AmpOrder::Left) || !is_amp(key.layout.order, AmpOrder::TransposedRight) ||
      !is_block_major(value.layout.order, BlockMajorKind::Matrix) ||
      !std::holds_alternative<tensor::RowMajor>(plan.output.layout.order)) {
    return false;
  }
  // The query must have the output's tile count and the key must have the value's; the two pairs
  // may differ from each other.
  return tile_count(query) == tile_count(plan.output) && tile_count(key) == tile_count(value);
}

// Whether a family runs as per-tile work on matching shards. Every family is named, so that a new
// one is decided on here.
bool runs_locally(const OperatorFamily& family) {
  return std::visit(Overloaded{
                        [](const family::Gelu&) { return true; },
                        [](const family::LayerNorm&) { return true; },
                        [](const family::Add&) { return true; },
                        [](const family::FlashAttention&) { return true; },
                        [](const family::Gemm&) { return false; },
                        [](const family::View&) { return false; },
                        [](const family::Slice&) { return false; },
                    },
                    static_cast<const OperatorFamily::variant&>(family));
}

bool view_supported(const OperatorPlan& plan, std::span<const TensorType> inputs,
                    const TensorShape& output_shape) {
  // A view or slice has exactly one input, which is indexed below.
  if (inputs.size() != 1) return false;
  using Shape = std::optional<TensorShape>;
  // Every family is named, so that a new one is decided on here.
  const Shape shape =
      std::visit(Overloaded{
                     [&](const family::View& v) { return v.view.output_shape(inputs[0].shape); },
                     [&](const family::Slice& s) { return s.slice.output_shape(inputs[0].shape); },
                     [](const family::Gemm&) -> Shape { return std::nullopt; },
                     [](const family::Gelu&) -> Shape { return std::nullopt; },
                     [](const family::LayerNorm&) -> Shape { return std::nullopt; },
                     [](const family::Add&) -> Shape { return std::nullopt; },
                     [](const family::FlashAttention&) -> Shape { return std::nullopt; },
                 },
                 static_cast<const OperatorFamily::variant&>(plan.family));
  // The family's own shape rule must yield exactly the result shape, and the operand precision
  // must equal the output precision.
  return shape == output_shape && plan.operands[0].format.precision == plan.output.precision;
}

}  // namespace

bool OperatorPlan::supports(std::span<const TensorType> inputs, const TensorShape& output_shape) const {
  // This also makes the paired indexing of operands[i] and inputs[i] below stay in range.
  if (inputs.size() != operands.size()) return false;

  // When a reuse list is present, at least one listed index must qualify. An empty list therefore
  // rejects the plan.
  if (reusable_inputs) {
    const bool any = std::ranges::any_of(
        *reusable_inputs, [&](std::uint16_t index) { return can_reuse_input(index, inputs, output_shape); });
    if (!any) return false;
  }

  Resolved resolved;
  resolved.operands.reserve(operands.size());
  for (std::size_t i = 0; i < operands.size(); ++i) {
    // Any operand layout that fails to resolve against its input shape rejects the plan.
    auto layout = operands[i].format.layout.resolve_shared(inputs[i].shape);
    if (!layout) return false;
    resolved.operands.push_back(std::move(*layout));
  }
  auto output_layout = output.layout.resolve_shared(output_shape);
  if (!output_layout) return false;
  resolved.output = std::move(*output_layout);

  // Only local dispatch accepts an output layout that has empty shards.
  if (!std::holds_alternative<dispatch::Local>(dispatch) && resolved.output->has_empty_shards()) return false;

  return std::visit(
      Overloaded{
          [&](const dispatch::Gemm& gemm) {
            const auto* gemm_family = std::get_if<family::Gemm>(&family);
            return gemm_family != nullptr &&
                   gemm_supported(*this, *gemm_family, gemm, inputs, output_shape, resolved);
          },
          [&](const dispatch::RowGroups&) {
            return std::holds_alternative<family::LayerNorm>(family) && every_operand_on_output_tiles(*this);
          },
          [&](const dispatch::Local&) {
            return runs_locally(family) && every_operand_on_output_tiles(*this);
          },
          [&](const dispatch::Attention& attention) { return attention_supported(*this, attention, inputs); },
          [&](const dispatch::View&) { return view_supported(*this, inputs, output_shape); },
      },
      dispatch);
}

// Non-GEMM dispatches and GEMMs without a distribution store partial products in the output type
// itself.
TensorType gemm_partial_tensor(const OperatorDispatch& dispatch, const TensorType& output) {
  const auto* gemm = std::get_if<dispatch::Gemm>(&dispatch);
  if (gemm == nullptr || !gemm->distribution) return output;
  const GemmDistribution& d = *gemm->distribution;
  const Layout& out = output.format.layout;

  const std::uint32_t block = gemm->output_column_block;
  // The partial grid has one tile per row x column partition, for example 2 x 4 gives 8. The
  // product saturates at the uint16 maximum.
  const auto tiles = sat_mul_as<std::uint16_t>(d.row_partitions, d.column_partitions);
  Layout partial;
  std::size_t column_axis_from_end = 1;
  // Normal uses the AMP Left result grid when the output is AMP Left and the AMP output grid
  // otherwise, with columns on the last axis. Swapped uses the transposed counterparts, with
  // columns on the second-to-last axis.
  if (gemm->orientation == GemmOrientation::Normal) {
    partial = is_amp(out.order, AmpOrder::Left)
                  ? Layout::amp_left_result_grid(block, tiles, d.row_partitions, d.column_partitions, false)
                  : Layout::amp_output_grid(block, tiles, d.row_partitions, d.column_partitions, false);
  } else {
    column_axis_from_end = 2;
    partial =
        is_amp(out.order, AmpOrder::TransposedLeft)
            ? Layout::amp_transposed_left_result_grid(block, tiles, d.row_partitions, d.column_partitions,
                                                      false)
            : Layout::amp_transposed_output_grid(block, tiles, d.row_partitions, d.column_partitions, false);
  }
  // An output stored as a GEMM output group passes its own order on to the partials.
  if (out.order.gemm_output_group()) partial.order = out.order;

  // The column axis keeps the output's blocking so that the partials line up with the result.
  const std::size_t rank = output.shape.rank();
  // When the rank is below the column position, for example rank 1 under Swapped, the grid's
  // tiling is left as built.
  if (rank >= column_axis_from_end) {
    const std::size_t column_axis = rank - column_axis_from_end;
    const auto output_columns = tensor::axis_tiling(output, column_axis);
    if (output_columns) {
      for (tensor::AxisTiling& axis : partial.tiling.axes) {
        // Only the first partial axis tiling that resolves to the column axis is adjusted. Its
        // shard padding is copied only when its partition count matches the output's.
        if (tensor::resolve_axis(axis.axis, rank) != column_axis) continue;
        axis.block_size = output_columns->block_size;
        axis.padding_multiple = output_columns->padding_multiple;
        if (axis.partitions == output_columns->partitions) {
          axis.shard_padding_multiple = output_columns->shard_padding_multiple;
        }
        break;
      }
    }
  }
  // Shape and precision are the output's; only the layout differs.
  return TensorType{output.shape, tensor::TensorFormat{output.format.precision, std::move(partial)}};
}

// --- Debug texts ------------------------------------------------------------------------------

namespace family {
void debug_write(DebugWriter& w, const View& v) {
  w.tuple("View", v.view);
}
void debug_write(DebugWriter& w, const Slice& v) {
  w.tuple("Slice", v.slice);
}
}  // namespace family

}  // namespace ostrand::planner
