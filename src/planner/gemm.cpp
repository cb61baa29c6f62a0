/*
 * Lowers one GEMM plan into fragment operations, with the two plan inputs as builder values 0 and
 * 1. gemm_axes first fixes, from the orientation, which input plays left and right and which axis
 * of each operand and of the output is contracted, row or column. A dispatch carrying a
 * distribution takes split reduction: per-tile partial products over slices of the contracted
 * dimension, then one reduction. Otherwise project_grid and grid_tilings derive the tilings the
 * operands need on the output grid; operands already there get one product, others are cut into
 * contracted-axis chunks that are multiplied and accumulated in order into one output.
 */
#include "planner/gemm.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/resolved.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner {

using tensor::AxisTiling;
using tensor::TensorTiling;
using tensor::TensorType;

namespace {

std::uint16_t axis_index(std::size_t axis) {
  // Narrows an axis position to the 16-bit index that tiling entries store.
  return static_cast<std::uint16_t>(axis);
}

// `entry` with another axis and tile stride, every other parameter kept.
AxisTiling moved(AxisTiling entry, std::size_t axis, std::optional<std::uint16_t> stride) {
  // The axis is always rewritten as counted from the start, whatever form the entry had;
  // partitions, padding and block size stay as they were.
  entry.axis = tensor::FromStart{axis_index(axis)};
  entry.tile_stride = stride;
  return entry;
}

// The axes of one GEMM: which inputs play left and right, and which axis of each operand is
// contracted, follows the output's rows or follows its columns.
struct GemmAxes {
  // With the ranks, this one index decides both which input is left and which of the last two axes
  // each role uses.
  std::size_t o = 0;  // 0 for Normal, 1 for Swapped
  MidValueId left;
  MidValueId right;
  std::size_t left_rank = 0;
  std::size_t right_rank = 0;
  std::size_t rank = 0;
  std::size_t left_inner = 0;     // kL
  std::size_t left_rows = 0;      // the left operand's other matrix axis
  std::size_t right_inner = 0;    // kR
  std::size_t right_columns = 0;  // the right operand's other matrix axis
  std::size_t output_rows = 0;    // follows the left operand's rows
  std::size_t output_columns = 0;
};

std::optional<GemmAxes> gemm_axes(const FragmentBuilder& builder, GemmOrientation orientation,
                                  const TensorType& output) {
  GemmAxes a;
  a.o = orientation_value(orientation);
  // Input o is the left operand and input 1 - o the right, so a swapped GEMM reads value 1 as
  // left.
  a.left = MidValueId{static_cast<std::uint32_t>(a.o)};
  a.right = MidValueId{static_cast<std::uint32_t>(1 - a.o)};
  a.left_rank = builder.type(a.left).shape.rank();
  a.right_rank = builder.type(a.right).shape.rank();
  a.rank = output.shape.rank();
  // Each index below subtracts up to 2 from a rank, so any rank under 2 is refused rather than
  // wrapping.
  if (a.left_rank < 2 || a.right_rank < 2 || a.rank < 2) return std::nullopt;
  // With rank-3 operands and output, Normal gives left inner 2, left rows 1, right inner 1, right
  // columns 2, output rows 1 and columns 2; Swapped exchanges each pair, so operands and output
  // are read transposed.
  a.left_inner = a.left_rank - 1 - a.o;
  a.left_rows = a.left_rank - 2 + a.o;
  a.right_inner = a.right_rank - 2 + a.o;
  a.right_columns = a.right_rank - 1 - a.o;
  a.output_rows = a.rank - 2 + a.o;
  a.output_columns = a.rank - 1 - a.o;
  return a;
}

mid::Product product_template(const GemmAxes& a, const family::Gemm& family, const dispatch::Gemm& dispatch) {
  // Only axes, blocking and precisions are filled; operand lists, aliases and limits stay empty.
  // output_axis FromEnd{1 + o} names the output column axis in both orientations: the last axis
  // for Normal, the second to last for Swapped.
  return mid::Product{.left = {},
                      .right = {},
                      .aliases = {},
                      .inner_limit = std::nullopt,
                      .column_limit = std::nullopt,
                      .left_axis = tensor::FromStart{axis_index(a.left_inner)},
                      .right_axis = tensor::FromStart{axis_index(a.right_inner)},
                      .output_axis = tensor::FromEnd{axis_index(1 + a.o)},
                      .inner_block = dispatch.inner_block,
                      .output_column_block = dispatch.output_column_block,
                      .multiply = family.multiply,
                      .accumulate = family.accumulate,
                      .accumulate_into_output = false};
}

bool multiplies_f16(const family::Gemm& family) {
  return std::holds_alternative<tensor::F16>(family.multiply);
}

// Split reduction: every tile multiplies one slice of the contracted dimension into a partial
// product with a leading inner-partition axis; the partials are then summed over that axis.
std::optional<MidValueId> split_reduction(FragmentBuilder& builder, const OperatorPlan& plan,
                                          const family::Gemm& family, const dispatch::Gemm& dispatch,
                                          const GemmDistribution& distribution, const GemmAxes& a,
                                          const TensorType& left_target, const TensorType& output) {
  // The tile grid has p_row row partitions, p_col column partitions and p_in inner partitions.
  const std::uint16_t p_row = distribution.row_partitions;
  const std::uint16_t p_col = distribution.column_partitions;
  const std::uint16_t p_in = distribution.inner_partitions;

  // The left operand is redistributed into its required layout before the product.
  const MidValueId left = builder.materialize("left", a.left, left_target, {}, true);

  TensorType partial = gemm_partial_tensor(OperatorDispatch{dispatch}, output);
  TensorTiling& p_tiling = partial.format.layout.tiling;
  const TensorTiling& l_tiling = left_target.format.layout.tiling;
  {
    // The partial's row axis takes the left operand's row tiling, tile stride included, so each
    // tile's partial rows match the left rows it holds; a missing entry on either side aborts the
    // lowering.
    AxisTiling* rows = tensor::axis_entry(p_tiling, a.output_rows, a.rank);
    const AxisTiling* left_rows = tensor::axis_entry(l_tiling, a.left_rows, a.left_rank);
    if (rows == nullptr || left_rows == nullptr) return std::nullopt;
    *rows = moved(*left_rows, a.output_rows, left_rows->tile_stride);
  }

  // Total tiles are p_row * p_col * p_in, and any 16-bit overflow aborts: 2 x 3 x 4 gives 24.
  const auto grid = checked_mul<std::uint16_t>(p_row, p_col);
  const auto tiles = grid ? checked_mul<std::uint16_t>(*grid, p_in) : std::nullopt;
  const AxisTiling* left_inner = tensor::axis_entry(l_tiling, a.left_inner, a.left_rank);
  const AxisTiling* columns = tensor::axis_entry(p_tiling, a.output_columns, a.rank);
  if (!tiles || left_inner == nullptr || columns == nullptr) return std::nullopt;

  // The weight: its columns on the partial's column partitions, its contracted rows on the inner
  // partitions, replicated over the row partitions.
  const OperandRequirement& weight = plan.operands[1 - a.o];
  TensorType right_target{builder.type(a.right).shape, weight.format};
  // F16 products force interleaved memory for the weight; other precisions keep the requirement's
  // memory class.
  right_target.format.layout.memory_class =
      multiplies_f16(family) ? tensor::MemoryClass::Ipu21Interleaved : weight.format.layout.memory_class;
  // Replicas p_row copy the weight to every row partition; its columns take stride 1 and its
  // contracted rows stride p_col, matching the partials' tile order below.
  right_target.format.layout.tiling = TensorTiling{
      *tiles, p_row, {moved(*columns, a.right_columns, 1), moved(*left_inner, a.right_inner, p_col)}};
  const MidValueId right =
      builder.materialize("right", a.right, right_target, {}, weight.staging == LocalOperandStaging::Direct);

  // The partials: the partial type with a leading axis of the inner partitions. The tiles are
  // ordered column partition fastest, then inner partition, then row partition, so the grid has
  // p_row x p_col x p_in tiles.
  TensorType partials = partial;
  partials.shape.extents.insert(partials.shape.extents.begin(), p_in);
  TensorTiling& q_tiling = partials.format.layout.tiling;
  const auto row_stride = checked_mul<std::uint16_t>(p_col, p_in);
  // Each partial entry shifts up one axis for the new leading axis; it is resolved against the
  // output rank, which the partial shares before the insertion. Linear entries cannot be shifted
  // and abort.
  for (AxisTiling& entry : q_tiling.axes) {
    if (std::holds_alternative<tensor::Linear>(entry.axis)) return std::nullopt;
    const auto axis = tensor::resolve_axis(entry.axis, a.rank);
    if (!axis) return std::nullopt;
    const bool rows = *axis == a.output_rows;
    if (rows && !row_stride) return std::nullopt;
    // Rows step over whole column-by-inner blocks: with p_col 3 and p_in 4 the row stride is 12,
    // the inner stride 3 and the column stride 1, so tile = c + 3i + 12r.
    entry = moved(entry, *axis + 1, rows ? *row_stride : std::uint16_t{1});
  }
  // The new leading axis is split into p_in partitions, one partial slice per inner partition,
  // with padding rejected.
  q_tiling.axes.push_back(AxisTiling{.axis = tensor::FromStart{0},
                                     .partitions = p_in,
                                     .padding_groups = 1,
                                     .block_size = 1,
                                     .padding_multiple = 1,
                                     .shard_padding_multiple = 1,
                                     .padding = tensor::Padding::Reject,
                                     .tile_stride = p_col});
  // Tile count and replicas are set after the axes so the tiling covers the whole three-way grid.
  q_tiling.tile_count = *tiles;
  q_tiling.replicas = p_tiling.replicas;

  const ComputeOutput out{partials, std::nullopt};
  const MidValueId q = builder
                           .compute("partials", {left, right}, std::span<const ComputeOutput>(&out, 1),
                                    mid::Compute{product_template(a, family, dispatch)})
                           .front();
  // Summing over axis 0 removes the inner-partition axis and lands in the output type, using the
  // distribution's reduction staging.
  return builder
      .emit("reduce", {q}, output,
            mid::MidOperationKind{
                mid::Compute{mid::Reduce{.staging = distribution.reduction_staging, .axis = 0}}})
      .front();
}

}  // namespace

// Maps the output's tiling onto one operand: the chosen output axis becomes `operand_axis`,
// leading batch axes align from the end, and every other entry turns into replication. Strides
// come from the output's tile strides, so each operand tile lines up with the output tile it
// serves; nothing is returned when strides are unavailable or any value overflows 16 bits.
std::optional<TensorTiling> project_grid(const TensorType& output, std::size_t output_axis,
                                         std::size_t operand_axis, std::size_t operand_rank) {
  const TensorTiling& tiling = output.format.layout.tiling;
  const auto strides = tiling.axis_strides();
  if (!strides) return std::nullopt;
  const std::size_t rank = output.shape.rank();
  TensorTiling projected{tiling.tile_count, tiling.replicas, {}};
  for (std::size_t k = 0; k < tiling.axes.size(); ++k) {
    const AxisTiling& entry = tiling.axes[k];
    // The output axis the entry counts to. One counted past the last axis (FromStart rank or more,
    // FromEnd 0) names no operand axis and only replicates; one counted before the first cannot be
    // placed at all.
    std::optional<std::size_t> m;
    if (const auto* from_start = std::get_if<tensor::FromStart>(&entry.axis)) {
      m = from_start->index;
    } else if (const auto* from_end = std::get_if<tensor::FromEnd>(&entry.axis)) {
      // A FromEnd index larger than the rank leaves m empty, as does any Linear entry.
      if (from_end->index <= rank) m = rank - from_end->index;
    }
    if (!m) return std::nullopt;
    std::optional<std::size_t> target;
    if (*m == output_axis) {
      target = operand_axis;
    } else if (rank >= 2 && *m < rank - 2 && operand_rank >= rank - *m) {
      target = operand_rank - (rank - *m);
    }
    if (!target) {
      // An entry with no operand axis multiplies the replica count by its partitions: output
      // columns split 4 ways make every left tile appear 4 times.
      const auto replicas = checked_mul<std::uint16_t>(projected.replicas, entry.partitions);
      if (!replicas) return std::nullopt;
      projected.replicas = *replicas;
      continue;
    }
    const auto index = narrow<std::uint16_t>(*target);
    // The entry keeps its partition and padding settings and takes the output's stride for
    // position k.
    const auto stride = narrow<std::uint16_t>((*strides)[k]);
    if (!index || !stride) return std::nullopt;
    projected.axes.push_back(moved(entry, *index, *stride));
  }
  return projected;
}

namespace {

// The operands' tilings on the output grid, each with its contracted-axis entry.
struct GridTilings {
  TensorTiling left;
  TensorTiling right;
};

std::optional<GridTilings> grid_tilings(const GemmAxes& a, const TensorType& left_target,
                                        const TensorType& right_target, const TensorType& output) {
  // The left operand follows the output rows and the right the output columns; each operand's
  // other matrix axis becomes replication.
  auto left = project_grid(output, a.output_rows, a.left_rows, a.left_rank);
  auto right = project_grid(output, a.output_columns, a.right_columns, a.right_rank);
  if (!left || !right) return std::nullopt;
  // The contracted axis has no output counterpart, so its entry is copied from the operand's
  // required tiling when there is one.
  if (const AxisTiling* e = tensor::axis_entry(left_target.format.layout.tiling, a.left_inner, a.left_rank)) {
    left->axes.push_back(*e);
  }
  if (const AxisTiling* e =
          tensor::axis_entry(right_target.format.layout.tiling, a.right_inner, a.right_rank)) {
    right->axes.push_back(*e);
  }
  return GridTilings{std::move(*left), std::move(*right)};
}

// Whether `value` already lies on `tiling` in the element order `order`.
bool on_grid(const TensorType& value, const TensorTiling& tiling, const tensor::ElementOrder& order) {
  // Comparing against a copy with only the tiling replaced tests whether both tilings place the
  // elements alike.
  TensorType retiled = value;
  retiled.format.layout.tiling = tiling;
  return tensor::same_distribution(value, retiled) && value.format.layout.order == order;
}

// One chunk type of the blocked product: `grid` without its contracted-axis entries, plus one
// entry cutting the contracted axis into blocks of `block`.
TensorTiling chunk_tiling(TensorTiling grid, std::size_t inner, std::size_t rank, std::uint32_t block) {
  // Entries are matched by resolved axis, so FromStart and FromEnd forms of the contracted axis
  // are both removed.
  const auto contracted = [&](const AxisTiling& entry) {
    return tensor::resolve_axis(entry.axis, rank) == inner;
  };
  grid.axes.erase(std::remove_if(grid.axes.begin(), grid.axes.end(), contracted), grid.axes.end());
  // The contracted axis is not split over tiles; it is cut into blocks of `block` and zero-padded
  // to a multiple of it.
  grid.axes.push_back(AxisTiling{.axis = tensor::FromStart{axis_index(inner)},
                                 .partitions = 1,
                                 .padding_groups = 1,
                                 .block_size = block,
                                 .padding_multiple = block,
                                 .shard_padding_multiple = 1,
                                 .padding = tensor::Padding::Zero,
                                 .tile_stride = std::nullopt});
  return grid;
}

}  // namespace

std::optional<MidValueId> lower_gemm(FragmentBuilder& builder, const OperatorPlan& plan,
                                     const family::Gemm& family, const dispatch::Gemm& dispatch,
                                     const TensorType& output) {
  // Both operands must exist as builder inputs 0 and 1, and both requirements must be given.
  if (builder.program().inputs.size() < 2 || plan.operands.size() < 2) return std::nullopt;
  const auto axes = gemm_axes(builder, dispatch.orientation, output);
  if (!axes) return std::nullopt;
  const GemmAxes& a = *axes;
  // Requirements are indexed by input position, so operands[o] is the left one.
  const TensorType left_target{builder.type(a.left).shape, plan.operands[a.o].format};
  const TensorType right_target{builder.type(a.right).shape, plan.operands[1 - a.o].format};

  // A dispatch with a distribution always takes split reduction, skipping the grid check below.
  if (dispatch.distribution) {
    return split_reduction(builder, plan, family, dispatch, *dispatch.distribution, a, left_target, output);
  }

  const auto grids = grid_tilings(a, left_target, right_target, output);
  if (!grids) return std::nullopt;
  const mid::Product product = product_template(a, family, dispatch);

  // Both operands already on the output grid: one product.
  if (on_grid(builder.type(a.left), grids->left, left_target.format.layout.order) &&
      on_grid(builder.type(a.right), grids->right, right_target.format.layout.order)) {
    const ComputeOutput out{output, std::nullopt};
    return builder
        .compute("product", {a.left, a.right}, std::span<const ComputeOutput>(&out, 1), mid::Compute{product})
        .front();
  }

  // Otherwise accumulate block by block over the contracted dimension.
  const std::uint32_t block = dispatch.inner_block;
  // The contracted extent is read from the left operand; the right chunks use the same widths.
  const std::uint32_t inner = builder.type(a.left).shape[a.left_inner];
  // A zero block would never advance the loop, and a zero extent would leave no product to return.
  if (block == 0 || inner == 0) return std::nullopt;
  TensorType left_chunk{builder.type(a.left).shape, left_target.format};
  left_chunk.format.layout.tiling = chunk_tiling(grids->left, a.left_inner, a.left_rank, block);
  TensorType right_chunk{builder.type(a.right).shape, right_target.format};
  right_chunk.format.layout.tiling = chunk_tiling(grids->right, a.right_inner, a.right_rank, block);
  // F16 products keep the right chunks in interleaved memory, as split reduction does for the
  // weight.
  if (multiplies_f16(family)) right_chunk.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;

  // The `width` contracted elements from `start` of one operand, in its chunk type.
  const auto take_chunk = [&](const char* role, MidValueId operand, TensorType chunk, std::size_t axis,
                              std::uint32_t start, std::uint32_t width) {
    // Each chunk narrows the contracted extent to `width` and offsets it by `start`, and its site
    // is tagged with `start`.
    chunk.shape.extents[axis] = width;
    std::vector<std::uint32_t> offsets(chunk.shape.rank(), 0);
    offsets[axis] = start;
    return builder.materialize(mid::LocalSite(role).at(start), operand, std::move(chunk), std::move(offsets),
                               true);
  };

  std::optional<MidValueId> y;
  // `next` is 64-bit so adding the block cannot wrap past the 32-bit extent. Inner 300 with block
  // 128 gives chunks at 0, 128 and 256 of widths 128, 128 and 44.
  for (std::uint64_t next = 0; next < inner; next += block) {
    const auto start = static_cast<std::uint32_t>(next);
    const std::uint32_t width = std::min(block, inner - start);
    const MidValueId lc = take_chunk("left", a.left, left_chunk, a.left_inner, start, width);
    const MidValueId rc = take_chunk("right", a.right, right_chunk, a.right_inner, start, width);

    mid::Product step = product;
    // The first step writes a fresh output; each later step accumulates into the previous result
    // and reuses its storage, which compute records as an alias and reads as a third input.
    step.accumulate_into_output = y.has_value();
    const ComputeOutput out{output, y};
    y = builder
            .compute(mid::LocalSite("product").at(start), {lc, rc}, std::span<const ComputeOutput>(&out, 1),
                     mid::Compute{std::move(step)})
            .front();
  }
  // Inner is nonzero here, so at least one step ran and y holds the last accumulated product.
  return y;
}

}  // namespace ostrand::planner
