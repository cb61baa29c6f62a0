#pragma once
// The compute graph and its builder. Every builder call checks its operands and infers the result
// shape; a failing call returns a GraphError and leaves the graph as it was (no identifier used).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.hpp"
#include "graph/ids.hpp"
#include "graph/operation.hpp"
#include "graph/shape.hpp"
#include "util/describe.hpp"

namespace ostrand::graph {

// An input or parameter of the graph. Parameters (weights, normalisation scale and bias) carry the
// flag.
struct GraphInput {
  std::string name;
  TensorShape shape;
  ValueId value;
  bool is_parameter = false;

  bool operator==(const GraphInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(GraphInput, (), (name, shape, value, is_parameter))

// A named, ordered list of values; a repeat consumes one entry per iteration.
struct ValueSequence {
  std::string name;
  std::vector<ValueId> values;

  bool operator==(const ValueSequence&) const = default;
};
BOOST_DESCRIBE_STRUCT(ValueSequence, (), (name, values))

using ostrand::AbslHashValue;

// The compute graph. Operations and values are added only through the builder calls below, which
// check operands and infer result shapes; the identifier counters and the unchecked append are
// private, so no caller can reuse an identifier or add an operation with unchecked shapes. Not a
// described record, because of that private state.
class ComputeGraph {
 public:
  std::vector<GraphInput> inputs;
  std::vector<ValueSequence> value_sequences;
  std::vector<Operation> operations;
  std::vector<ValueId> outputs;
  ValueShapes value_shapes;

  bool operator==(const ComputeGraph&) const = default;

  // The number the next operation gets; every operation so far has a smaller one.
  [[nodiscard]] std::uint32_t next_operation() const { return next_operation_; }
  // The number the next input or operation result gets; every value so far has a smaller one.
  [[nodiscard]] std::uint32_t next_value() const { return next_value_; }

  // A new input with the given shape (the shape is not checked); fails with EmptyName.
  [[nodiscard]] std::expected<ValueId, GraphError> input(std::string_view name, bool is_parameter,
                                                         TensorShape shape);
  // A parameter input of shape [rows, columns].
  [[nodiscard]] std::expected<ValueId, GraphError> parameter(std::string_view name, std::uint32_t rows,
                                                             std::uint32_t columns);

  [[nodiscard]] std::expected<ValueId, GraphError> layer_norm(ValueId input, ValueId scale, ValueId bias);
  [[nodiscard]] std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right,
                                                        GemmOptions options = {});
  [[nodiscard]] std::expected<ValueId, GraphError> gelu(ValueId input);
  [[nodiscard]] std::expected<ValueId, GraphError> add(ValueId left, ValueId right);
  [[nodiscard]] std::expected<ValueId, GraphError> view(ValueId input, AxisFactorView view);
  [[nodiscard]] std::expected<ValueId, GraphError> slice(ValueId input, AxisSlice slice);
  [[nodiscard]] std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value,
                                                                   AttentionOptions options);

  // A new value sequence. Fails with EmptyName, with UnknownValue for the first unknown member, or
  // with SequenceShape for the first member whose shape differs from the first member's.
  [[nodiscard]] std::expected<ValueSequenceId, GraphError> value_sequence(std::string_view name,
                                                                          std::vector<ValueId> values);

  // A counted loop over `body`. The body's arguments are the carried inputs, then the invariant
  // inputs, then one value per iterated sequence; it yields the next carried values, and the results
  // are the final carried values. Checks, in order: EmptyRepeat; UnknownValue for the inputs;
  // UnknownSequence and ShortSequence for the iterated sequences; YieldArity; InvalidShape when the
  // body's arguments do not match its inputs; UnknownValue for a body value without a shape;
  // YieldShape.
  [[nodiscard]] std::expected<std::vector<ValueId>, GraphError> repeat(std::uint32_t count,
                                                                       std::vector<ValueId> carried,
                                                                       std::vector<ValueId> invariant,
                                                                       std::vector<ValueSequenceId> iterated,
                                                                       Region body);

  // Replaces the outputs; fails with UnknownValue for the first unknown value, keeping the old ones.
  [[nodiscard]] std::expected<void, GraphError> set_outputs(std::vector<ValueId> values);

  [[nodiscard]] std::optional<TensorShape> value_shape(ValueId value) const;

  // The operation's direct inputs, then for a repeat the first `count` members of each iterated
  // sequence, sequence by sequence.
  [[nodiscard]] std::vector<ValueId> operation_inputs(const Operation& operation) const;

  // This graph as the body of a repeat: inputs become arguments and outputs become yields.
  [[nodiscard]] Region as_region() const;

 private:
  // One-result operation whose shape follows from `infer_shape`.
  [[nodiscard]] std::expected<ValueId, GraphError> inferred_result(OperationKind kind,
                                                                   std::vector<ValueId> operands);

  // Appends an operation with one fresh value per result shape and returns the result ids; the
  // shapes are taken as given, so only builder calls that checked them may append.
  [[nodiscard]] std::expected<std::vector<ValueId>, GraphError> append_operation(
      OperationKind kind, std::vector<ValueId> operands, std::span<const TensorShape> result_shapes);

  std::uint32_t next_operation_ = 0;
  std::uint32_t next_value_ = 0;
};

// The record form with the counters as fields `next_operation` and `next_value`, written by hand
// because the counters are private.
void debug_write(DebugWriter& w, const ComputeGraph& v);

}  // namespace ostrand::graph
