#pragma once
// Lowering of fused attention plans: query, key and value are brought onto the tiles of the output
// grid, then a loop over key blocks computes each block's scores, an online softmax that keeps
// per-row statistics in workspaces, the probability-value product and a merge into a running
// accumulator; the last merge is cast and rearranged into the output. Either product may instead be
// spread over a small tile grid of its own as partial products summed over the inner dimension.

#include <cstdint>
#include <optional>
#include <string>

#include "mid/program.hpp"
#include "planner/fragments.hpp"
#include "planner/operator.hpp"
#include "tensor/format.hpp"
#include "tensor/layout.hpp"
#include "util/describe.hpp"

namespace ostrand::planner {

// Appends the attention of the builder's inputs 0 (query), 1 (key) and 2 (value), all of rank 3,
// as `dispatch` implements it, and returns its result in `output`; nothing when the plan cannot be
// expressed.
[[nodiscard]] std::optional<MidValueId> attention(FragmentBuilder& builder, const tensor::TensorType& output,
                                                  const dispatch::Attention& dispatch);

// Input `input` rearranged into `target` (rank 3: heads, sequence, width) on a tile grid of its
// own: heads, then width partitions, then sequence partitions of whole key blocks, using as many
// tiles as the input or the target has. Nothing when the grid does not fit 16 bits or `target`
// names an axis outside its three.
[[nodiscard]] std::optional<MidValueId> prepare_attention_operand(FragmentBuilder& builder,
                                                                  const mid::LocalSite& site,
                                                                  MidValueId input,
                                                                  const tensor::TensorType& target,
                                                                  std::uint32_t key_block);

// The limits and axes of a product computed over a grid; the rest of the product is chosen there.
struct ProductTemplate {
  std::optional<std::uint32_t> inner_limit;
  std::optional<std::uint32_t> column_limit;
  tensor::TensorAxis left_axis;
  tensor::TensorAxis right_axis;
  tensor::TensorAxis output_axis;

  bool operator==(const ProductTemplate&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProductTemplate, (), (inner_limit, column_limit, left_axis, right_axis, output_axis))

// `left` x `right` into `result` (all rank 3, `result` F16) over a grid of heads x `grid` tiles:
// both operands are copied onto the grid and cast to the product precision (8-bit with `exponent`,
// F16 without), every tile computes one partial product, and with more than one inner partition the
// partials are summed before the result is rearranged into `result`. Sites are children of
// `parent`. Nothing when the ranks, precision, axes or grid do not allow it.
[[nodiscard]] std::optional<MidValueId> distributed_product(
    FragmentBuilder& builder, const mid::LocalSite& parent, MidValueId left, MidValueId right,
    const tensor::TensorType& result, const ProductTemplate& product, const ProductGrid& grid,
    std::optional<std::int8_t> exponent);

using ostrand::AbslHashValue;

}  // namespace ostrand::planner
