/*
 * Computes result shapes for graph operations. infer_shape dispatches on the operation kind, looks
 * each operand up in the value-shape map and hands the shapes to a per-kind rule; GEMM, add and
 * attention share broadcast_shape for their leading extents, while view and slice defer to the
 * option records' own output_shape. Every rule reports failure as a message string, and an operand
 * index past the list and an operand whose value has no shape produce the same arity message.
 * validate_inputs is the separate check that values are known, reported as a GraphError.
 */
#include "graph/shape.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "util/overloaded.hpp"
#include "util/saturating.hpp"

namespace ostrand::graph {

std::string display(const BroadcastError& e) {
  return fmt::format("dimensions {} and {} cannot be broadcast", e.left, e.right);
}

// Example: left [4, 1, 3] and right [5, 3] give rank 3; right is padded to [1, 5, 3], so position
// 0 takes 4, position 1 takes 5 and position 2 keeps 3, giving [4, 5, 3]. Left [2, 3] against
// right [4, 3] fails at position 0 with BroadcastError{2, 4}.
std::expected<Extents, BroadcastError> broadcast_shape(std::span<const std::uint32_t> left,
                                                       std::span<const std::uint32_t> right) {
  const std::size_t rank = std::max(left.size(), right.size());
  Extents result(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // Position i from the outermost of the result; operands are aligned at their last extent.
    const std::size_t from_end = rank - i;
    const std::uint32_t l = from_end <= left.size() ? left[left.size() - from_end] : 1;
    const std::uint32_t r = from_end <= right.size() ? right[right.size() - from_end] : 1;
    if (l == r || r == 1) {
      result[i] = l;
    } else if (l == 1) {
      result[i] = r;
    } else {
      return std::unexpected(BroadcastError{l, r});
    }
  }
  return result;
}

// Example: axis 1, start 2, length 3 on [4, 6] ends at 5, which fits, giving [4, 3]; start 4 would
// end at 7 and fail. The end may equal the extent.
std::optional<TensorShape> AxisSlice::output_shape(const TensorShape& input) const {
  if (length == 0) return std::nullopt;
  // checked_add gives nothing when start + length leaves the 32-bit range, so a huge start cannot
  // wrap round and pass the bound test.
  const auto end = checked_add<std::uint32_t>(start, length);
  if (!end || axis >= input.rank() || input[axis] < *end) return std::nullopt;
  TensorShape result = input;
  result.extents[axis] = length;
  return result;
}

// Example: split axis 0, merge axis 1, factor 4 on [8, 3] gives [2, 12]; with reversed set the
// same record divides axis 1 instead, and 3 % 4 fails.
std::optional<TensorShape> AxisFactorView::output_shape(const TensorShape& input) const {
  // A zero factor would divide by zero below, and equal axes would divide and multiply the same
  // extent.
  if (factor == 0 || split_axis == merge_axis) return std::nullopt;
  const std::size_t divided = reversed ? merge_axis : split_axis;
  const std::size_t multiplied = reversed ? split_axis : merge_axis;
  if (divided >= input.rank() || multiplied >= input.rank()) return std::nullopt;
  if (input[divided] % factor != 0) return std::nullopt;
  const auto product = checked_mul<std::uint32_t>(input[multiplied], factor);
  if (!product) return std::nullopt;
  TensorShape result = input;
  result.extents[divided] = input[divided] / factor;
  result.extents[multiplied] = *product;
  return result;
}

namespace {

// Shared message for an operand index past the list and for an operand whose value has no recorded
// shape.
constexpr const char* wrong_arity = "wrong input arity";

// The shape of operand `index`, or nothing when the operand is missing or has no shape.
const TensorShape* operand_shape(std::span<const ValueId> operands, const ValueShapes& shapes,
                                 std::size_t index) {
  if (index >= operands.size()) return nullptr;
  const auto found = shapes.find(operands[index]);
  return found == shapes.end() ? nullptr : &found->second;
}

// All extents but the last two; callers check rank at least 2 first, since a smaller rank would
// make the count underflow.
std::span<const std::uint32_t> batch_extents(const TensorShape& s) {
  return s.view().first(s.rank() - 2);
}

std::string broadcast_message(const BroadcastError& e) {
  return display(e);
}

// Example: left [2, 8, 128] and right [128, 64] without transposes give rows 8, inner 128 on both
// sides and columns 64; batch [2] broadcast with [] is [2], so the result is [2, 8, 64]. With
// transpose_right the right is read from [64, 128]: inner is its last extent and columns its
// second last.
std::expected<TensorShape, std::string> gemm_shape(const GemmOptions& options, const TensorShape* left,
                                                   const TensorShape* right) {
  if (left == nullptr || right == nullptr) return std::unexpected(wrong_arity);
  if (left->rank() < 2 || right->rank() < 2) {
    return std::unexpected("GEMM inputs must have rank at least two");
  }
  const std::uint32_t left_second_last = (*left)[left->rank() - 2];
  const std::uint32_t left_last = (*left)[left->rank() - 1];
  const std::uint32_t right_second_last = (*right)[right->rank() - 2];
  const std::uint32_t right_last = (*right)[right->rank() - 1];
  const std::uint32_t rows = options.transpose_left ? left_last : left_second_last;
  const std::uint32_t left_inner = options.transpose_left ? left_second_last : left_last;
  const std::uint32_t right_inner = options.transpose_right ? right_last : right_second_last;
  const std::uint32_t columns = options.transpose_right ? right_second_last : right_last;
  if (left_inner != right_inner) return std::unexpected("GEMM inner dimensions do not match");
  // Batch extents broadcast as for add; rows and columns are appended after them.
  auto batch = broadcast_shape(batch_extents(*left), batch_extents(*right));
  if (!batch) return std::unexpected(broadcast_message(batch.error()));
  batch->push_back(rows);
  batch->push_back(columns);
  return TensorShape(std::move(*batch));
}

// A scale or bias must be a vector along the normalised axis: rank at least 1, as many elements as
// the last input extent, and that extent last.
bool is_last_axis_vector(const TensorShape& s, std::uint32_t n) {
  // The product of all extents must equal n, so every extent but the last must be 1: with n = 128,
  // [1, 1, 128] passes while [2, 128] has product 256 and fails. The saturating multiply keeps
  // large extents from wrapping round to n.
  if (s.rank() == 0 || s[s.rank() - 1] != n) return false;
  std::uint64_t product = 1;
  for (const std::uint32_t e : s) product = sat_mul(product, e);
  return product == n;
}

// Operand 0 is the input, operands 1 and 2 are scale and bias, checked in that order; the result
// is the input shape unchanged.
std::expected<TensorShape, std::string> layer_norm_shape(std::span<const ValueId> operands,
                                                         const ValueShapes& shapes) {
  const TensorShape* input = operand_shape(operands, shapes, 0);
  if (input == nullptr) return std::unexpected(wrong_arity);
  if (input->rank() == 0) return std::unexpected("layernorm needs an axis");
  const std::uint32_t n = (*input)[input->rank() - 1];
  constexpr const char* vector_message = "layernorm scale/bias must be last-axis vectors";
  for (std::size_t operand = 1; operand <= 2; ++operand) {
    const TensorShape* vector = operand_shape(operands, shapes, operand);
    if (vector == nullptr) return std::unexpected(wrong_arity);
    if (!is_last_axis_vector(*vector, n)) return std::unexpected(vector_message);
  }
  return *input;
}

// The inverse-square-root scale needs no check; an explicit scale is read back as a float and must
// be finite and strictly positive, so NaN, infinities, zero and negative zero all fail.
bool is_valid_scale(const AttentionScale& scale) {
  const auto* bits = std::get_if<ValueBits>(&scale);
  if (bits == nullptr) return true;
  const float value = std::bit_cast<float>(bits->bits);
  return std::isfinite(value) && value > 0.0F;
}

// Query is [..., Lq, d], key [..., Lk, d], value [..., Lk, dv], and the result is [batch..., Lq,
// dv]. Example: query [2, 16, 64], key [1, 32, 64], value [32, 80]: key and value batches [1] and
// [] give [1], that with [2] gives [2], result [2, 16, 80]. Checks run in the order arity, rank,
// matching extents, scale, broadcasting.
std::expected<TensorShape, std::string> attention_shape(const AttentionOptions& options,
                                                        std::span<const ValueId> operands,
                                                        const ValueShapes& shapes) {
  const TensorShape* query = operand_shape(operands, shapes, 0);
  const TensorShape* key = operand_shape(operands, shapes, 1);
  const TensorShape* value = operand_shape(operands, shapes, 2);
  if (query == nullptr || key == nullptr || value == nullptr) return std::unexpected(wrong_arity);
  if (query->rank() < 2 || key->rank() < 2 || value->rank() < 2) {
    return std::unexpected("FlashAttention inputs must have rank at least two");
  }
  const auto last = [](const TensorShape& s) { return s[s.rank() - 1]; };
  const auto second_last = [](const TensorShape& s) { return s[s.rank() - 2]; };
  if (last(*query) != last(*key) || second_last(*key) != second_last(*value)) {
    return std::unexpected("FlashAttention head or sequence dimensions do not match");
  }
  if (!is_valid_scale(options.scale)) return std::unexpected("attention scale must be finite and positive");
  // Key and value batches are broadcast first, so a clash between them is reported with their
  // extents before the query's batch is compared.
  auto key_value_batch = broadcast_shape(batch_extents(*key), batch_extents(*value));
  if (!key_value_batch) return std::unexpected(broadcast_message(key_value_batch.error()));
  auto batch = broadcast_shape(batch_extents(*query), *key_value_batch);
  if (!batch) return std::unexpected(broadcast_message(batch.error()));
  batch->push_back(second_last(*query));
  batch->push_back(last(*value));
  return TensorShape(std::move(*batch));
}

}  // namespace

// Each branch returns the first failing rule's message; the visit has one branch per OperationKind
// alternative, so a new kind without a branch stops the build.
std::expected<TensorShape, std::string> infer_shape(const OperationKind& kind,
                                                    std::span<const ValueId> operands,
                                                    const ValueShapes& shapes) {
  const auto operand = [&](std::size_t index) { return operand_shape(operands, shapes, index); };
  return std::visit(
      Overloaded{
          [&](const op::Gemm& g) { return gemm_shape(g.options, operand(0), operand(1)); },
          [&](const op::Gelu&) -> std::expected<TensorShape, std::string> {
            if (const TensorShape* input = operand(0)) return *input;
            return std::unexpected(wrong_arity);
          },
          [&](const op::LayerNorm&) { return layer_norm_shape(operands, shapes); },
          [&](const op::Add&) -> std::expected<TensorShape, std::string> {
            const TensorShape* left = operand(0);
            const TensorShape* right = operand(1);
            if (left == nullptr || right == nullptr) return std::unexpected(wrong_arity);
            auto result = broadcast_shape(left->view(), right->view());
            if (!result) return std::unexpected(broadcast_message(result.error()));
            return TensorShape(std::move(*result));
          },
          [&](const op::View& v) -> std::expected<TensorShape, std::string> {
            const TensorShape* input = operand(0);
            if (input == nullptr) return std::unexpected(wrong_arity);
            if (auto result = v.view.output_shape(*input)) return *std::move(result);
            return std::unexpected("view axes, factor, or output dimensions are invalid");
          },
          [&](const op::Slice& s) -> std::expected<TensorShape, std::string> {
            const TensorShape* input = operand(0);
            if (input == nullptr) return std::unexpected(wrong_arity);
            if (auto result = s.slice.output_shape(*input)) return *std::move(result);
            return std::unexpected("slice lies outside its input");
          },
          [&](const op::FlashAttention& a) { return attention_shape(a.options, operands, shapes); },
          [&](const op::Repeat&) -> std::expected<TensorShape, std::string> {
            // A repeat has one result per carried value, so this single-shape path never yields a
            // shape for it.
            return std::unexpected("repeat result shapes are defined by carried values");
          },
      },
      kind);
}

// Stops at the first value without a shape; an empty list succeeds.
std::expected<void, GraphError> validate_inputs(const ValueShapes& shapes, std::span<const ValueId> values) {
  for (const ValueId v : values) {
    if (!shapes.contains(v)) return std::unexpected(error::UnknownValue{v});
  }
  return {};
}

}  // namespace ostrand::graph
