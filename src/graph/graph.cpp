/*
 * Builds a computation graph step by step. Each builder method checks its operand ids against the
 * recorded shapes and infers or checks the result shapes. Only then does it append an operation
 * and take fresh value ids, so a call that returns an error leaves the graph unchanged. Value and
 * operation ids come from two counters that only grow. One map holds the shape of every input and
 * result. A repeat takes a separately built Region whose argument and yield shapes are checked
 * against the outer values, and as_region exports the whole graph in that same form.
 */
#include "graph/graph.hpp"

#include <limits>
#include <utility>

#include "util/check.hpp"

namespace ostrand::graph {

namespace {

// Returns the current value and advances the counter. The check keeps the maximum unused, so the
// increment can never wrap to 0 and hand out an id again.
std::uint32_t take(std::uint32_t& counter) {
  OSTRAND_CHECK(counter != std::numeric_limits<std::uint32_t>::max(), "graph identifiers exhausted");
  return counter++;
}

}  // namespace

std::expected<ValueId, GraphError> ComputeGraph::input(std::string_view name, bool is_parameter,
                                                       TensorShape shape) {
  // The name is checked before an id is taken, so a rejected call does not advance the counter.
  if (name.empty()) return std::unexpected(error::EmptyName{});
  const ValueId value{take(next_value_)};
  value_shapes.insert_or_assign(value, shape);
  inputs.push_back(GraphInput{std::string(name), std::move(shape), value, is_parameter});
  return value;
}

std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string_view name, std::uint32_t rows,
                                                           std::uint32_t columns) {
  // A parameter is an input flagged as such, with a two-axis shape of rows by columns.
  return input(name, true, TensorShape{rows, columns});
}

std::expected<ValueId, GraphError> ComputeGraph::layer_norm(ValueId input, ValueId scale, ValueId bias) {
  // Each single-result operation goes through inferred_result, which checks the operands and
  // infers the shape from the kind.
  return inferred_result(op::LayerNorm{}, {input, scale, bias});
}

std::expected<ValueId, GraphError> ComputeGraph::gemm(ValueId left, ValueId right, GemmOptions options) {
  return inferred_result(op::Gemm{options}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::gelu(ValueId input) {
  return inferred_result(op::Gelu{}, {input});
}

std::expected<ValueId, GraphError> ComputeGraph::add(ValueId left, ValueId right) {
  return inferred_result(op::Add{}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::view(ValueId input, AxisFactorView view) {
  return inferred_result(op::View{view}, {input});
}

std::expected<ValueId, GraphError> ComputeGraph::slice(ValueId input, AxisSlice slice) {
  return inferred_result(op::Slice{slice}, {input});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention(ValueId query, ValueId key, ValueId value,
                                                                 AttentionOptions options) {
  return inferred_result(op::FlashAttention{options}, {query, key, value});
}

std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(std::string_view name,
                                                                        std::vector<ValueId> values) {
  if (name.empty()) return std::unexpected(error::EmptyName{});
  // Every id must be known before the shape comparison, because at() on a missing id would throw.
  if (auto known = validate_inputs(value_shapes, values); !known) return std::unexpected(known.error());
  // Each entry is compared with entry 0. Shapes A, A, B give SequenceShape{2}, and an empty or
  // one-entry list passes.
  for (std::size_t entry = 1; entry < values.size(); ++entry) {
    if (value_shapes.at(values[entry]) != value_shapes.at(values[0])) {
      return std::unexpected(error::SequenceShape{entry});
    }
  }
  OSTRAND_CHECK(value_sequences.size() < std::numeric_limits<std::uint32_t>::max(),
                "too many value sequences");
  // A sequence id is its index in value_sequences, which is why the count must stay below the
  // 32-bit maximum.
  const ValueSequenceId id{static_cast<std::uint32_t>(value_sequences.size())};
  value_sequences.push_back(ValueSequence{std::string(name), std::move(values)});
  return id;
}

std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat(std::uint32_t count,
                                                                     std::vector<ValueId> carried,
                                                                     std::vector<ValueId> invariant,
                                                                     std::vector<ValueSequenceId> iterated,
                                                                     Region body) {
  if (count == 0) return std::unexpected(error::EmptyRepeat{});
  // The operands are the carried values followed by the invariant ones. Body arguments must follow
  // this order, then add one per iterated sequence.
  std::vector<ValueId> operands = carried;
  operands.insert(operands.end(), invariant.begin(), invariant.end());
  if (auto known = validate_inputs(value_shapes, operands); !known) return std::unexpected(known.error());

  // The shape every body argument must have: the inputs', then each sequence's entries'.
  std::vector<TensorShape> argument_shapes;
  for (const ValueId v : operands) argument_shapes.push_back(value_shapes.at(v));
  for (const ValueSequenceId s : iterated) {
    if (s.number >= value_sequences.size()) return std::unexpected(error::UnknownSequence{s});
    const ValueSequence& sequence = value_sequences[s.number];
    // A longer sequence is accepted; operation_inputs uses only its first count entries.
    if (sequence.values.size() < count) {
      return std::unexpected(error::ShortSequence{s, sequence.values.size(), count});
    }
    // The first entry stands for all of them, since value_sequence rejects entries whose shapes
    // differ.
    argument_shapes.push_back(value_shapes.at(sequence.values.front()));
  }

  if (body.yields.size() != carried.size()) {
    return std::unexpected(error::YieldArity{carried.size(), body.yields.size()});
  }
  constexpr const char* argument_message = "repeat body arguments do not match its inputs";
  if (body.arguments.size() != argument_shapes.size()) {
    return std::unexpected(error::InvalidShape{argument_message});
  }
  // Each body argument must have a shape in the body's own map, equal to the shape expected at its
  // position.
  for (std::size_t i = 0; i < body.arguments.size(); ++i) {
    const auto found = body.value_shapes.find(body.arguments[i]);
    if (found == body.value_shapes.end() || found->second != argument_shapes[i]) {
      return std::unexpected(error::InvalidShape{argument_message});
    }
  }
  // Operation inputs and yields inside the body are looked up only in the body's map, not in the
  // outer graph's.
  for (const Operation& operation : body.operations) {
    if (auto known = validate_inputs(body.value_shapes, operation.inputs); !known)
      return std::unexpected(known.error());
  }
  if (auto known = validate_inputs(body.value_shapes, body.yields); !known)
    return std::unexpected(known.error());
  std::vector<TensorShape> result_shapes;
  // Yield i must have the shape of carried value i, and result i takes that same shape.
  for (std::size_t i = 0; i < carried.size(); ++i) {
    if (body.value_shapes.at(body.yields[i]) != value_shapes.at(carried[i])) {
      return std::unexpected(error::YieldShape{i});
    }
    result_shapes.push_back(value_shapes.at(carried[i]));
  }

  // Iterated sequences are kept in the loop, not in the operands, so the operation's inputs hold
  // only the carried and invariant values.
  Repeat loop{count, carried.size(), invariant.size(), std::move(iterated), std::move(body)};
  return append_operation(op::Repeat{std::move(loop)}, std::move(operands), result_shapes);
}

std::expected<void, GraphError> ComputeGraph::set_outputs(std::vector<ValueId> values) {
  // On an unknown id the earlier outputs stay in place; otherwise the new list replaces them
  // whole.
  if (auto known = validate_inputs(value_shapes, values); !known) return known;
  outputs = std::move(values);
  return {};
}

std::optional<TensorShape> ComputeGraph::value_shape(ValueId value) const {
  const auto found = value_shapes.find(value);
  if (found == value_shapes.end()) return std::nullopt;
  return found->second;
}

std::expected<ValueId, GraphError> ComputeGraph::inferred_result(OperationKind kind,
                                                                 std::vector<ValueId> operands) {
  if (auto known = validate_inputs(value_shapes, operands); !known) return std::unexpected(known.error());
  auto shape = infer_shape(kind, operands, value_shapes);
  if (!shape) return std::unexpected(error::InvalidShape{std::move(shape).error()});
  // A span over the single inferred shape, so exactly one result value is made.
  auto results = append_operation(std::move(kind), std::move(operands), std::span(&*shape, 1));
  if (!results) return std::unexpected(std::move(results).error());
  return results->front();
}

std::expected<std::vector<ValueId>, GraphError> ComputeGraph::append_operation(
    OperationKind kind, std::vector<ValueId> operands, std::span<const TensorShape> result_shapes) {
  if (auto known = validate_inputs(value_shapes, operands); !known) return std::unexpected(known.error());
  // This checks that ids remain for every result before any is taken, so none are handed out in a
  // partial batch. With next_value_ at max-2, two results fit (max-2, max-1) but three fail.
  OSTRAND_CHECK(result_shapes.size() <= std::numeric_limits<std::uint32_t>::max() - next_value_,
                "graph identifiers exhausted");
  const OperationId id{take(next_operation_)};
  std::vector<ValueId> results;
  results.reserve(result_shapes.size());
  for (const TensorShape& shape : result_shapes) {
    const ValueId value{take(next_value_)};
    value_shapes.insert_or_assign(value, shape);
    results.push_back(value);
  }
  operations.push_back(Operation{id, std::move(operands), results, std::move(kind)});
  return results;
}

// Adds the first min(count, size) entries of each iterated sequence after the direct inputs. For
// example, count 3 over a five-entry sequence adds three values.
std::vector<ValueId> ComputeGraph::operation_inputs(const Operation& operation) const {
  std::vector<ValueId> all = operation.inputs;
  if (const auto* loop = std::get_if<op::Repeat>(&operation.kind)) {
    for (const ValueSequenceId s : loop->repeat.iterated_inputs) {
      OSTRAND_CHECK(s.number < value_sequences.size(), "repeat iterates an unknown sequence");
      const auto& members = value_sequences[s.number].values;
      const std::size_t n = std::min<std::size_t>(loop->repeat.count, members.size());
      all.insert(all.end(), members.begin(), members.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  return all;
}

Region ComputeGraph::as_region() const {
  Region region;
  // Graph inputs become the region's arguments in the order they were declared, and the outputs
  // become its yields.
  for (const GraphInput& in : inputs) region.arguments.push_back(in.value);
  region.operations = operations;
  region.yields = outputs;
  region.value_shapes = value_shapes;
  return region;
}

// The counters are written through their accessors, so the dump shows the next ids to be handed
// out.
void debug_write(DebugWriter& w, const ComputeGraph& v) {
  w.record("ComputeGraph")
      .field("inputs", v.inputs)
      .field("value_sequences", v.value_sequences)
      .field("operations", v.operations)
      .field("outputs", v.outputs)
      .field("value_shapes", v.value_shapes)
      .field("next_operation", v.next_operation())
      .field("next_value", v.next_value());
}

}  // namespace ostrand::graph
