/*
 * Decides which layouts cast kernels can handle, which layout a producer should emit ahead of a
 * cast, and which fusions an element-wise kernel may take on. cast_layout accepts a value's layout
 * as it is, or with its last axis's shards padded to a multiple of 32. producer_layout builds on
 * cast_layout, rewriting a row-major layout into the Left AMP order when the target is not
 * row-major; it keeps the result only if its order matches the target's or shares its parity.
 * compatible_fusion compares shapes, precisions and layouts only.
 */
#include "planner/casts.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <variant>

#include "estimate/mid.hpp"
#include "estimate/orders.hpp"
#include "tensor/resolved.hpp"
#include "util/check.hpp"
#include "util/overloaded.hpp"

namespace ostrand::planner {

using tensor::AxisTiling;
using tensor::Layout;
using tensor::TensorType;

// --- Cast layouts ----------------------------------------------------------------------------

namespace {

// The resolved layout of `type` when it resolves per axis (no linear run) with at least
// `minimum_rank` axes.
std::optional<tensor::ResolvedLayout> resolve_axes(const Layout& layout, const tensor::TensorShape& shape,
                                                   std::size_t minimum_rank) {
  auto resolved = layout.resolve(shape);
  // The rank and axis-count tests let callers index axes[rank - 1], and with a minimum rank of 2
  // also axes[rank - 2], without further checks; a layout that resolves to a linear run has no
  // per-axis extents to test.
  if (!resolved || resolved->linear_block.has_value() || shape.rank() < minimum_rank ||
      resolved->axes.size() < shape.rank()) {
    return std::nullopt;
  }
  return std::move(*resolved);
}

}  // namespace

std::optional<Layout> cast_layout(const TensorType& type) {
  // Works on a copy so that padding added for the Left order never changes the layout held in
  // `type`.
  Layout copy = type.format.layout;
  const std::size_t rank = type.shape.rank();
  return std::visit(
      Overloaded{
          [&](const tensor::RowMajor&) -> std::optional<Layout> { return copy; },
          [&](const tensor::BlockMajor& b) -> std::optional<Layout> {
            // Block-major storage is castable only when its row blocks are whole multiples of 32,
            // e.g. 64 but not 48.
            if (b.order.row_block % 32 == 0) return copy;
            return std::nullopt;
          },
          [&](const tensor::Amp& a) -> std::optional<Layout> {
            switch (a.order) {
              case tensor::AmpOrder::Output:
              case tensor::AmpOrder::TransposedOutput:
                return copy;
              case tensor::AmpOrder::TransposedLeft:
              case tensor::AmpOrder::TransposedRight: {
                const auto resolved = resolve_axes(copy, type.shape, 2);
                if (!resolved) return std::nullopt;
                // TransposedLeft tests the second-to-last axis and TransposedRight the last;
                // either is kept only when every extent on that axis is a multiple of 32.
                const std::size_t axis = a.order == tensor::AmpOrder::TransposedLeft ? rank - 2 : rank - 1;
                if (resolved->axes[axis].extents_are_multiple_of(32)) return copy;
                return std::nullopt;
              }
              case tensor::AmpOrder::Left: {
                const auto resolved = resolve_axes(copy, type.shape, 1);
                if (!resolved) return std::nullopt;
                const tensor::ResolvedAxis& last = resolved->axes[rank - 1];
                if (last.extents_are_multiple_of(32)) return copy;
                // A ragged last axis is still accepted when all panels but the tail are complete
                // and the axis has a tiling entry; its shards are then padded to a multiple of 32,
                // and max keeps a larger existing multiple such as 64.
                AxisTiling* entry = tensor::axis_entry(copy.tiling, rank - 1, rank);
                if (!last.complete_panels_except_tail(32) || entry == nullptr) return std::nullopt;
                entry->shard_padding_multiple = std::max<std::uint32_t>(entry->shard_padding_multiple, 32);
                return copy;
              }
            }
            return std::nullopt;
          },
      },
      static_cast<const tensor::ElementOrder::variant&>(copy.order));
}

std::optional<Layout> producer_layout(const TensorType& type, const tensor::TensorFormat& target) {
  auto c = cast_layout(type);
  if (!c) return std::nullopt;
  const std::size_t rank = type.shape.rank();
  const tensor::ElementOrder& target_order = target.layout.order;
  const bool row_major = std::holds_alternative<tensor::RowMajor>(c->order);
  // A row-major value bound for a non-row-major target is re-laid in the Left AMP order; its last
  // axis must be a multiple of 4 and is zero-padded to a multiple of 32 otherwise, e.g. extents of
  // 48 pass the first test and get padded.
  if (row_major && !std::holds_alternative<tensor::RowMajor>(target_order)) {
    const auto resolved = resolve_axes(*c, type.shape, 2);
    if (!resolved) return std::nullopt;
    const tensor::ResolvedAxis& last = resolved->axes[rank - 1];
    if (!last.extents_are_multiple_of(4)) return std::nullopt;
    if (!last.extents_are_multiple_of(32)) {
      if (AxisTiling* entry = tensor::axis_entry(c->tiling, rank - 1, rank)) {
        entry->shard_padding_multiple = std::max<std::uint32_t>(entry->shard_padding_multiple, 32);
        entry->padding = tensor::Padding::Zero;
      } else {
        // Without a tiling entry for the last axis, one is added that splits nothing and only sets
        // the shard padding.
        c->tiling.axes.push_back(AxisTiling{.axis = tensor::FromEnd{1},
                                            .partitions = 1,
                                            .padding_groups = 1,
                                            .block_size = 1,
                                            .padding_multiple = 1,
                                            .shard_padding_multiple = 32,
                                            .padding = tensor::Padding::Zero,
                                            .tile_stride = std::nullopt});
      }
    }
    c->order = tensor::Amp{tensor::AmpOrder::Left};
  }
  // The padding or order change may leave the layout unresolvable for this shape, so it is checked
  // again.
  if (!c->resolve(type.shape)) return std::nullopt;
  if (c->order == target_order) return c;
  // Different orders are bridged only below F32 precision, and only between non-row-major orders
  // whose parity is known for both and equal.
  if (std::holds_alternative<tensor::F32>(target.precision) ||
      std::holds_alternative<tensor::RowMajor>(c->order)) {
    return std::nullopt;
  }
  const auto from = estimate::order_parity(c->order);
  const auto to = estimate::order_parity(target_order);
  if (from && to && *from == *to) return c;
  return std::nullopt;
}

bool compatible_fusion(const mid::TileKernelSpec& spec, const TensorType& first, const TensorType& second,
                       const TensorType& output) {
  // The first operand must match the output exactly in shape, precision and layout.
  if (first.shape != output.shape || first.format.precision != output.format.precision ||
      first.format.layout != output.format.layout) {
    return false;
  }
  if (!std::holds_alternative<tensor::F16>(output.format.precision) ||
      !std::holds_alternative<tensor::F16>(second.format.precision) ||
      !std::holds_alternative<tensor::RowMajor>(output.format.layout.order)) {
    return false;
  }
  if (std::holds_alternative<mid::kernels::AddLayerNorm>(spec)) {
    return second.shape == output.shape && second.format.layout == output.format.layout;
  }
  if (std::holds_alternative<mid::kernels::BiasGelu>(spec)) {
    const std::size_t rank = output.shape.rank();
    const std::size_t bias_rank = second.shape.rank();
    // A bias matches when its last extent equals the output's and all its leading extents are 1,
    // e.g. [1, 768] or [768] against an output of [8, 128, 768]; the rank test guards the
    // indexing.
    if (rank < 1 || bias_rank < 1 || second.shape[bias_rank - 1] != output.shape[rank - 1]) return false;
    for (std::size_t i = 0; i + 1 < bias_rank; ++i) {
      if (second.shape[i] != 1) return false;
    }
    return true;
  }
  // Any other kernel spec absorbs nothing.
  return false;
}

}  // namespace ostrand::planner
