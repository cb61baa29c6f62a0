#include "planner/attention.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/attention.hpp"
#include "planner/gemm.hpp"
#include "tensor/resolved.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner {

using tensor::AxisTiling;
using tensor::TensorTiling;
using tensor::TensorType;

namespace {

constexpr std::uint16_t u16(std::uint64_t value) {
  return static_cast<std::uint16_t>(value);
}

// An axis of a rank-3 attention tensor cut into `partitions` parts of whole `block`s (zero-padded
// to whole blocks) at tile stride `stride`.
AxisTiling grid_axis(std::uint16_t axis, std::uint16_t partitions, std::uint32_t block,
                     std::uint16_t stride) {
  return AxisTiling{.axis = tensor::FromStart{axis},
                    .partitions = partitions,
                    .padding_groups = 1,
                    .block_size = block,
                    .padding_multiple = block,
                    .shard_padding_multiple = 1,
                    .padding = block == 1 ? tensor::Padding::Reject : tensor::Padding::Zero,
                    .tile_stride = stride};
}

// An untiled axis padded to whole blocks of `block` elements.
AxisTiling padded_axis(std::uint16_t axis, std::uint32_t block) {
  return AxisTiling{.axis = tensor::FromStart{axis},
                    .partitions = 1,
                    .padding_groups = 1,
                    .block_size = block,
                    .padding_multiple = block,
                    .shard_padding_multiple = 1,
                    .padding = tensor::Padding::Zero,
                    .tile_stride = std::nullopt};
}

bool is_f16(const tensor::Precision& p) {
  return std::holds_alternative<tensor::F16>(p);
}

}  // namespace

std::optional<MidValueId> prepare_attention_operand(FragmentBuilder& builder, const mid::LocalSite& site,
                                                    MidValueId input, const TensorType& target,
                                                    std::uint32_t key_block) {
  if (target.shape.rank() != 3) return std::nullopt;
  // The sequence is cut in the blocks the target's element order stores keys in: 64-key panels for
  // transposed keys, the row block for block-major values.
  std::uint32_t block = key_block;
  if (const auto* amp = std::get_if<tensor::Amp>(&target.format.layout.order)) {
    if (amp->order == tensor::AmpOrder::TransposedRight && block > 63) block = 64;
  } else if (const auto* blocked = std::get_if<tensor::BlockMajor>(&target.format.layout.order)) {
    if (blocked->order.kind == tensor::BlockMajorKind::Matrix) block = blocked->order.row_block;
  }
  if (block == 0) return std::nullopt;

  // Heads u, sequence partitions w and width partitions v over as many tiles as the input or the
  // target uses: heads first, then as many sequence blocks as there are, then the width in words
  // of 16 elements with the tiles left over.
  const std::uint64_t heads = target.shape[0];
  const std::uint64_t blocks = ceil_div(target.shape[1], block);
  const std::uint32_t width = target.shape[2];
  if (heads == 0 || heads > 65535 || blocks > 65535 || width > 0xFFFF0) return std::nullopt;
  const std::uint64_t tiles =
      std::max(builder.type(input).format.layout.tiling.tile_count, target.format.layout.tiling.tile_count);
  std::uint64_t v = tiles / heads;
  const std::uint64_t w = std::max<std::uint64_t>(1, std::min(v, blocks));
  v /= w;
  v = std::max<std::uint64_t>(1, std::min<std::uint64_t>(v, ceil_div(width, 16)));
  const auto uv = checked_mul<std::uint16_t>(heads, v);
  const auto uvw = uv ? checked_mul<std::uint16_t>(*uv, w) : std::nullopt;
  if (!uvw) return std::nullopt;

  TensorType prepared = target;
  TensorTiling& tiling = prepared.format.layout.tiling;
  for (AxisTiling& entry : tiling.axes) {
    const auto axis = tensor::resolve_axis(entry.axis, 3);
    if (!axis) return std::nullopt;
    switch (*axis) {
      case 0:
        entry.partitions = u16(heads);
        entry.tile_stride = 1;
        break;
      case 1:
        entry.partitions = u16(w);
        entry.block_size = block;
        entry.tile_stride = *uv;
        break;
      default:
        entry.partitions = u16(v);
        entry.tile_stride = u16(heads);
        break;
    }
  }
  tiling.tile_count = *uvw;
  tiling.replicas = 1;
  return builder.materialize(site, input, prepared, {}, true);
}

std::optional<MidValueId> distributed_product(FragmentBuilder& builder, const mid::LocalSite& parent,
                                              MidValueId left, MidValueId right, const TensorType& result,
                                              const ProductTemplate& product, const ProductGrid& grid,
                                              std::optional<std::int8_t> exponent) {
  const TensorType left_type = builder.type(left);
  const TensorType right_type = builder.type(right);
  if (left_type.shape.rank() != 3 || right_type.shape.rank() != 3 || result.shape.rank() != 3) {
    return std::nullopt;
  }
  if (!is_f16(result.format.precision)) return std::nullopt;
  if (tensor::resolve_axis(product.left_axis, 3) != 2 || tensor::resolve_axis(product.output_axis, 3) != 2) {
    return std::nullopt;
  }
  const auto right_inner = tensor::resolve_axis(product.right_axis, 3);
  if (!right_inner) return std::nullopt;
  const std::uint16_t r = grid.row_partitions;
  const std::uint16_t h = grid.column_partitions;
  const std::uint16_t v = grid.inner_partitions;
  const std::uint32_t heads = result.shape[0];
  if (r == 0 || h == 0 || v == 0 || heads == 0) return std::nullopt;
  const auto tiles = checked_mul<std::uint16_t>(sat_mul(sat_mul(heads, r), h), v);
  if (!tiles) return std::nullopt;

  // The grid: every head is a group of r x h x v tiles. Within the tile numbering the head varies
  // fastest, then the row partition, then the column partition, then the inner partition, so the
  // tiles of one partial product of one head are contiguous per inner partition. The left operand
  // is replicated over the column partitions, the right over the row partitions; the contracted
  // axis is cut into words the product consumes whole (32 elements of 8-bit values, 16 of F16),
  // the columns into 16-element groups. A right operand contracted over its heads axis would
  // mix heads across tiles and has no grid here.
  if (*right_inner == 0) return std::nullopt;
  const std::size_t right_columns = *right_inner == 2 ? 1 : 2;
  const auto H = u16(heads);
  const auto row_stride = H;
  const auto column_stride = u16(heads * r);
  const auto inner_stride = u16(std::uint64_t{heads} * r * h);
  const std::uint32_t word = exponent ? 32 : 16;
  const tensor::Precision precision =
      exponent ? tensor::Precision(tensor::F8F143{*exponent}) : tensor::Precision(tensor::F16{});

  TensorType left_grid = left_type;
  left_grid.format.layout = tensor::Layout{
      tensor::Amp{tensor::AmpOrder::Left},
      TensorTiling{
          *tiles,
          h,
          {grid_axis(0, H, 1, 1), grid_axis(1, r, 1, row_stride), grid_axis(2, v, word, inner_stride)}},
      tensor::MemoryClass::Ipu21Standard};
  TensorType right_grid = right_type;
  right_grid.format.layout.tiling =
      TensorTiling{*tiles,
                   r,
                   {grid_axis(0, H, 1, 1), grid_axis(u16(right_columns), h, 16, column_stride),
                    grid_axis(u16(*right_inner), v, word, inner_stride)}};
  right_grid.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;

  MidValueId l = builder.materialize(parent.child("left.copy"), left, left_grid, {}, true);
  MidValueId rr = builder.materialize(parent.child("right.copy"), right, right_grid, {}, true);
  l = builder.cast(parent.child("left.cast"), l, precision);
  rr = builder.cast(parent.child("right.cast"), rr, precision);

  // Each tile's partial product covers its share of the contracted and the column dimension.
  const std::uint64_t inner_share = round_up(ceil_div(left_type.shape[2], v), word);
  const std::uint64_t column_share = round_up(ceil_div(result.shape[2], h), 16);
  const auto inner_block = narrow<std::uint32_t>(std::max<std::uint64_t>(inner_share, word));
  const auto column_block = narrow<std::uint32_t>(std::max<std::uint64_t>(column_share, 16));
  if (!inner_block || !column_block) return std::nullopt;

  // The partials: the result on the grid, with a leading axis of the inner partitions when the
  // contracted dimension is split.
  const bool split = v >= 2;
  const auto lead = static_cast<std::uint16_t>(split ? 1 : 0);
  TensorType on_grid = result;
  on_grid.format.layout.tiling = TensorTiling{
      u16(std::uint64_t{heads} * r * h),
      1,
      {grid_axis(0, H, 1, 1), grid_axis(1, r, 1, row_stride), grid_axis(2, h, 16, column_stride)}};
  TensorType partials = on_grid;
  if (split) {
    partials.shape.extents.insert(partials.shape.extents.begin(), v);
    TensorTiling& tiling = partials.format.layout.tiling;
    for (AxisTiling& entry : tiling.axes) {
      entry.axis = tensor::FromStart{u16(std::get<tensor::FromStart>(entry.axis).index + lead)};
    }
    tiling.axes.push_back(grid_axis(0, v, 1, inner_stride));
    tiling.tile_count = *tiles;
  }
  const mid::Product multiply{.left = {},
                              .right = {},
                              .aliases = {},
                              .inner_limit = product.inner_limit,
                              .column_limit = product.column_limit,
                              .left_axis = product.left_axis,
                              .right_axis = product.right_axis,
                              .output_axis = product.output_axis,
                              .inner_block = *inner_block,
                              .output_column_block = *column_block,
                              .multiply = precision,
                              .accumulate = mid::AccumulationPrecision::F32,
                              .accumulate_into_output = false};
  const ComputeOutput out{partials, std::nullopt};
  MidValueId sum = builder
                       .compute(parent.child("partials"), {l, rr}, std::span<const ComputeOutput>(&out, 1),
                                mid::Compute{multiply})
                       .front();
  if (split) {
    sum = builder
              .emit(parent.child("reduce"), {sum}, on_grid,
                    mid::MidOperationKind{mid::Compute{mid::Reduce{.staging = mid::Complete{}, .axis = 0}}})
              .front();
  }
  return builder.materialize(parent.child("output"), sum, result, {}, true);
}

std::optional<MidValueId> attention(FragmentBuilder& builder, const TensorType& output,
                                    const dispatch::Attention& d) {
  // Grids split a product of the whole key; a streamed plan computes one key block at a time.
  if (!d.single_key_block && (d.score_grid || d.value_grid)) return std::nullopt;
  if (d.key_block == 0 || output.shape.rank() != 3) return std::nullopt;
  if (builder.program().inputs.size() < 3) return std::nullopt;
  const TensorType query = builder.type(MidValueId{0});
  const TensorType key = builder.type(MidValueId{1});
  const TensorType value = builder.type(MidValueId{2});
  if (query.shape.rank() != 3 || key.shape.rank() != 3 || value.shape.rank() != 3) return std::nullopt;
  const std::uint32_t query_extent = query.shape[2];
  const std::uint32_t key_length = key.shape[1];
  const std::uint32_t output_width = output.shape[2];

  // The accumulator: the output with two more columns per row for the running maximum and sum.
  const auto accumulator_width = checked_add<std::uint32_t>(output_width, 2);
  if (!accumulator_width) return std::nullopt;
  TensorType accumulator = output;
  accumulator.shape.extents[2] = *accumulator_width;
  accumulator.format.precision = tensor::F32{};
  const TensorTiling& grid = accumulator.format.layout.tiling;

  TensorType scores{
      tensor::TensorShape{output.shape[0], output.shape[1], d.key_block},
      tensor::TensorFormat{tensor::F16{}, tensor::Layout{tensor::Amp{tensor::AmpOrder::Left}, grid,
                                                         tensor::MemoryClass::Ipu21Interleaved}}};
  TensorType values_product = scores;
  values_product.shape.extents[2] = d.value_width;

  // The query on the output's grid, in the order the AMP unit streams it.
  MidValueId q{0};
  if (!d.score_grid) {
    TensorType target = query;
    target.shape.extents[2] = d.query_width;
    target.format.layout =
        tensor::Layout{tensor::Amp{tensor::AmpOrder::Left}, grid, accumulator.format.layout.memory_class};
    q = builder.materialize("query.prepare", q, target, {}, true);
  }

  // Key and value targets: the heads of the output's grid, every tile holding the whole key of its
  // head, padded to whole key blocks and 16-element words.
  auto heads = project_grid(accumulator, 0, 0, 3);
  if (!heads) return std::nullopt;
  heads->axes.push_back(padded_axis(1, d.key_block));
  heads->axes.push_back(padded_axis(2, 16));
  TensorType key_target{tensor::TensorShape{key.shape[0], key_length, d.query_width}, key.format};
  key_target.format.layout = tensor::Layout{tensor::Amp{tensor::AmpOrder::TransposedRight}, *heads,
                                            tensor::MemoryClass::Ipu21Standard};
  const auto row_block =
      narrow<std::uint16_t>(d.value_exponent ? std::min<std::uint32_t>(d.key_block, 64) : d.key_block);
  if (!row_block) return std::nullopt;
  TensorType value_target{tensor::TensorShape{value.shape[0], key_length, d.value_width}, value.format};
  value_target.format.layout = tensor::Layout{
      tensor::BlockMajor{tensor::BlockMajorOrder{tensor::BlockMajorKind::Matrix, *row_block, 16}}, *heads,
      tensor::MemoryClass::Ipu21Standard};

  const auto k = prepare_attention_operand(builder, mid::LocalSite("key.prepare"), MidValueId{1}, key_target,
                                           d.key_block);
  auto v = prepare_attention_operand(builder, mid::LocalSite("value.prepare"), MidValueId{2}, value_target,
                                     d.key_block);
  if (!k || !v) return std::nullopt;
  if (d.value_exponent) v = builder.cast("value.cast", *v, tensor::F8F143{*d.value_exponent});

  // 8-bit probabilities need the whole key in one block of whole 32-key words.
  tensor::Precision probability = tensor::F16{};
  if (d.value_exponent) {
    if (!d.single_key_block || d.key_block % 32 != 0) return std::nullopt;
    probability = tensor::F8F143{*d.value_exponent};
  }
  TensorType probabilities = scores;
  probabilities.format.precision = probability;
  probabilities.format.layout.memory_class = tensor::MemoryClass::Ipu21Standard;
  const auto workspaces =
      kernel::softmax_workspaces(kernel::softmax_row_workspaces(probability, d.key_block), probabilities);
  if (!workspaces) return std::nullopt;

  const std::uint64_t blocks = ceil_div(key_length, d.key_block);
  if (blocks == 0) return std::nullopt;

  // The rows [start, start + width) of a prepared operand, back on the output's grid. Streamed
  // blocks are read once per block and live in interleaved memory. Value blocks keep the precision
  // of the prepared value, which is 8-bit after the value cast: a rearrangement cannot convert.
  const auto block_of = [&](const char* role, MidValueId prepared, TensorType target, std::uint32_t start,
                            std::uint32_t width) {
    target.shape.extents[1] = width;
    target.format.precision = builder.type(prepared).format.precision;
    if (!d.single_key_block) target.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
    return builder.materialize(mid::LocalSite(role).at(start), prepared, target, {0, start, 0}, true);
  };

  std::optional<MidValueId> y;
  std::optional<MidValueId> statistics;
  for (std::uint64_t next = 0; next < key_length; next += d.key_block) {
    const auto start = static_cast<std::uint32_t>(next);
    const std::uint32_t width = std::min(d.key_block, key_length - start);
    const bool last = d.single_key_block || next + d.key_block >= key_length;

    const MidValueId kb = d.score_grid ? *k : block_of("key.block", *k, key_target, start, width);
    std::optional<MidValueId> vb;
    if (!d.single_key_block) vb = block_of("value.block", *v, value_target, start, width);

    // Scores of this block: query x key block^T.
    const ProductTemplate qk{.inner_limit = query_extent,
                             .column_limit = width,
                             .left_axis = tensor::FromEnd{1},
                             .right_axis = tensor::FromEnd{1},
                             .output_axis = tensor::FromEnd{1}};
    std::optional<MidValueId> s;
    if (d.score_grid) {
      s = distributed_product(builder, mid::LocalSite("qk").at(start), q, kb, scores, qk, *d.score_grid,
                              d.score_exponent);
    } else {
      const ComputeOutput out{scores, std::nullopt};
      s = builder
              .compute(mid::LocalSite("qk/product").at(start), {q, kb},
                       std::span<const ComputeOutput>(&out, 1),
                       mid::Compute{mid::Product{.left = {},
                                                 .right = {},
                                                 .aliases = {},
                                                 .inner_limit = qk.inner_limit,
                                                 .column_limit = qk.column_limit,
                                                 .left_axis = qk.left_axis,
                                                 .right_axis = qk.right_axis,
                                                 .output_axis = qk.output_axis,
                                                 .inner_block = d.query_width,
                                                 .output_column_block = d.key_block,
                                                 .multiply = tensor::F16{},
                                                 .accumulate = mid::AccumulationPrecision::F32,
                                                 .accumulate_into_output = false}})
              .front();
    }
    if (!s) return std::nullopt;

    // Online softmax: the probabilities and the row statistics; the running maximum and sum carry
    // over from block to block in the same storage.
    std::vector<ComputeOutput> outputs{{probabilities, std::nullopt}};
    for (std::size_t i = 0; i < workspaces->size(); ++i) {
      outputs.push_back({(*workspaces)[i], i == 0 ? statistics : std::nullopt});
    }
    const std::vector<MidValueId> softmax =
        builder.compute(mid::LocalSite("softmax").at(start), {*s}, outputs,
                        mid::Compute{mid::Kernel{
                            .operands = {mid::indexing::Windowed{}},
                            .aliases = {},
                            .spec = mid::kernels::SoftmaxOutput{
                                .query_width = query_extent, .real_keys = width, .key_block = d.key_block}}});
    const MidValueId p = softmax[0];
    statistics = softmax[1];

    if (d.single_key_block) vb = d.value_grid ? *v : block_of("value.block", *v, value_target, start, width);

    // Probabilities x value block.
    const ProductTemplate pv{.inner_limit = width,
                             .column_limit = output_width,
                             .left_axis = tensor::FromEnd{1},
                             .right_axis = tensor::FromEnd{2},
                             .output_axis = tensor::FromEnd{1}};
    std::optional<MidValueId> o;
    if (d.value_grid) {
      o = distributed_product(builder, mid::LocalSite("pv").at(start), p, *vb, values_product, pv,
                              *d.value_grid, d.value_exponent);
    } else {
      const ComputeOutput out{values_product, std::nullopt};
      o = builder
              .compute(mid::LocalSite("pv/product").at(start), {p, *vb},
                       std::span<const ComputeOutput>(&out, 1),
                       mid::Compute{
                           mid::Product{.left = {{mid::AxisRange{.axis = 2, .start = 0, .end = d.key_block}}},
                                        .right = {},
                                        .aliases = {},
                                        .inner_limit = pv.inner_limit,
                                        .column_limit = pv.column_limit,
                                        .left_axis = pv.left_axis,
                                        .right_axis = pv.right_axis,
                                        .output_axis = pv.output_axis,
                                        .inner_block = d.key_block,
                                        .output_column_block = d.value_width,
                                        .multiply = tensor::F16{},
                                        .accumulate = mid::AccumulationPrecision::F32,
                                        .accumulate_into_output = false}})
              .front();
    }
    if (!o) return std::nullopt;

    // Merge into the running result. The last block of an F16 output writes the output itself;
    // every other block accumulates in F32 in the storage of the previous block's result.
    const mid::kernels::AttentionMerge merge{.output_width = output_width,
                                             .value_width = d.value_width,
                                             .first_key_block = start == 0,
                                             .final_key_block = last};
    const mid::LocalSite site = mid::LocalSite("merge").at(start);
    if (last && is_f16(output.format.precision)) {
      std::vector<MidValueId> inputs{*o, *statistics};
      if (start != 0 && y) inputs.push_back(*y);
      std::vector<mid::OperandIndexing> operands(inputs.size(), mid::indexing::Windowed{});
      y = builder.kernel(site, std::move(inputs), output, merge, std::nullopt, std::move(operands));
    } else {
      y = builder.kernel(site, {*o, *statistics}, accumulator, merge, y,
                         {mid::indexing::Windowed{}, mid::indexing::Windowed{}});
    }
  }
  if (!y) return std::nullopt;
  const MidValueId cast = builder.cast("output.cast", *y, output.format.precision);
  return builder.materialize("output", cast, output, {}, true);
}

}  // namespace ostrand::planner
