#pragma once
// Operations of the compute graph: their kinds, option records and the repeat region.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "graph/ids.hpp"
#include "util/box.hpp"
#include "util/debug.hpp"
#include "util/describe.hpp"

namespace ostrand::graph {

struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;
  bool operator==(const GemmOptions&) const = default;
};
BOOST_DESCRIBE_STRUCT(GemmOptions, (), (transpose_left, transpose_right))

// Scale by one over the square root of the query width.
struct InverseSqrtQueryWidth {
  bool operator==(const InverseSqrtQueryWidth&) const = default;
};
BOOST_DESCRIBE_STRUCT(InverseSqrtQueryWidth, (), ())

// An explicit scale, stored as the bit pattern of a 32-bit float so that it compares and hashes.
struct ValueBits {
  std::uint32_t bits = 0;
  bool operator==(const ValueBits&) const = default;
};
BOOST_DESCRIBE_STRUCT(ValueBits, (), (bits))

// An explicit scale prints as a wrapper of its bits, `ValueBits(1065353216)`.
void debug_write(DebugWriter& w, const ValueBits& v);

struct AttentionScale : std::variant<InverseSqrtQueryWidth, ValueBits> {
  using variant::variant;
};

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;
  bool operator==(const AttentionOptions&) const = default;
};
BOOST_DESCRIBE_STRUCT(AttentionOptions, (), (causal, scale))

// The range [start, start + length) of one axis, counted from the outermost.
struct AxisSlice {
  std::size_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0;

  // The input shape with the sliced extent replaced by `length`; nothing when the slice is empty,
  // its end overflows, the axis is outside the rank or the slice leaves the axis.
  [[nodiscard]] std::optional<TensorShape> output_shape(const TensorShape& input) const;

  bool operator==(const AxisSlice&) const = default;
};
BOOST_DESCRIBE_STRUCT(AxisSlice, (), (axis, start, length))

// A reshaping view: the split axis is divided by `factor` and the merge axis multiplied by it (the
// roles swap when `reversed` is set).
struct AxisFactorView {
  std::size_t split_axis = 0;
  std::size_t merge_axis = 0;
  std::uint32_t factor = 0;
  bool reversed = false;

  // The reshaped shape, or nothing when the axes, the factor or the new extents are invalid.
  [[nodiscard]] std::optional<TensorShape> output_shape(const TensorShape& input) const;

  bool operator==(const AxisFactorView&) const = default;
};
BOOST_DESCRIBE_STRUCT(AxisFactorView, (), (split_axis, merge_axis, factor, reversed))

struct Region;

// A counted loop: `count` iterations over a body region. The operation's inputs are the carried
// inputs then the invariant inputs; each iteration also consumes one entry of every iterated
// sequence. The body is boxed, so it compares, hashes and prints as the region it holds.
struct Repeat {
  std::uint32_t count = 0;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  std::vector<ValueSequenceId> iterated_inputs;
  Box<Region> body;

  bool operator==(const Repeat&) const = default;
};
BOOST_DESCRIBE_STRUCT(Repeat, (), (count, carried_inputs, invariant_inputs, iterated_inputs, body))

// The alternatives of OperationKind, in variant order.
namespace op {
struct Gemm {
  GemmOptions options;
  bool operator==(const Gemm&) const = default;
};
BOOST_DESCRIBE_STRUCT(Gemm, (), (options))
struct Gelu {
  bool operator==(const Gelu&) const = default;
};
BOOST_DESCRIBE_STRUCT(Gelu, (), ())
struct LayerNorm {
  bool operator==(const LayerNorm&) const = default;
};
BOOST_DESCRIBE_STRUCT(LayerNorm, (), ())
struct Add {
  bool operator==(const Add&) const = default;
};
BOOST_DESCRIBE_STRUCT(Add, (), ())
struct View {
  AxisFactorView view;
  bool operator==(const View&) const = default;
};
BOOST_DESCRIBE_STRUCT(View, (), (view))
struct Slice {
  AxisSlice slice;
  bool operator==(const Slice&) const = default;
};
BOOST_DESCRIBE_STRUCT(Slice, (), (slice))
struct FlashAttention {
  AttentionOptions options;
  bool operator==(const FlashAttention&) const = default;
};
BOOST_DESCRIBE_STRUCT(FlashAttention, (), (options))
struct Repeat {
  graph::Repeat repeat;
  bool operator==(const Repeat&) const = default;
};
BOOST_DESCRIBE_STRUCT(Repeat, (), (repeat))

using ostrand::AbslHashValue;

// Kinds with a payload print as tuple variants, `Gemm(GemmOptions { ... })`.
void debug_write(DebugWriter& w, const Gemm& v);
void debug_write(DebugWriter& w, const View& v);
void debug_write(DebugWriter& w, const Slice& v);
void debug_write(DebugWriter& w, const FlashAttention& v);
void debug_write(DebugWriter& w, const Repeat& v);
}  // namespace op

struct OperationKind : std::variant<op::Gemm, op::Gelu, op::LayerNorm, op::Add, op::View, op::Slice,
                                    op::FlashAttention, op::Repeat> {
  using variant::variant;
};

struct Operation {
  OperationId id;
  std::vector<ValueId> inputs;
  std::vector<ValueId> results;
  OperationKind kind;

  bool operator==(const Operation&) const = default;
};
BOOST_DESCRIBE_STRUCT(Operation, (), (id, inputs, results, kind))

// The body of a repeat: values defined on entry, operations, the values handed back, and the shape
// of every value of the body.
struct Region {
  std::vector<ValueId> arguments;
  std::vector<Operation> operations;
  std::vector<ValueId> yields;
  std::map<ValueId, TensorShape> value_shapes;

  bool operator==(const Region&) const = default;
};
BOOST_DESCRIBE_STRUCT(Region, (), (arguments, operations, yields, value_shapes))

using ostrand::AbslHashValue;

}  // namespace ostrand::graph
