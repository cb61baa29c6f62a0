/*
 * Turns each graph builder error into a readable message by visiting the variant with one lambda
 * per alternative. It also gives the three errors that wrap a single identifier or message a
 * tuple-style debug form.
 */
#include "graph/error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace ostrand::graph {

std::string display(const GraphError& e) {
  // std::visit needs a handler for every alternative of GraphError, so adding an alternative
  // without a lambda here stops this from compiling.
  return std::visit(
      Overloaded{
          [](const error::EmptyName&) -> std::string { return "graph name must not be empty"; },
          [](const error::UnknownValue& v) {
            return fmt::format("value {} is not available in this operation list", v.value);
          },
          [](const error::UnknownSequence& v) {
            return fmt::format("value sequence {} does not exist", v.sequence);
          },
          [](const error::EmptyRepeat&) -> std::string { return "repeat count must be nonzero"; },
          [](const error::ShortSequence& v) {
            // For example, available 2 and required 5 reads "value sequence ... has 2 entries for
            // 5 iterations".
            return fmt::format("value sequence {} has {} entries for {} iterations", v.sequence, v.available,
                               v.required);
          },
          [](const error::YieldArity& v) {
            return fmt::format("repeat body yielded {} values for {} carried values", v.actual, v.expected);
          },
          [](const error::InvalidShape& v) {
            return fmt::format("operation has invalid shapes: {}", v.message);
          },
          [](const error::SequenceShape& v) {
            return fmt::format("value sequence entry {} has a different shape from its first entry", v.entry);
          },
          [](const error::YieldShape& v) {
            // The index is printed twice because ComputeGraph::repeat checks yield i against
            // carried value i, so both positions are the same number.
            return fmt::format("repeat yield {} does not have the shape of carried value {}", v.index,
                               v.index);
          },
      },
      e);
}

// Each writes a tuple named after the struct around its one field, such as UnknownSequence(...).
void error::debug_write(DebugWriter& w, const UnknownValue& v) {
  w.tuple("UnknownValue", v.value);
}
void error::debug_write(DebugWriter& w, const UnknownSequence& v) {
  w.tuple("UnknownSequence", v.sequence);
}
void error::debug_write(DebugWriter& w, const InvalidShape& v) {
  w.tuple("InvalidShape", v.message);
}

}  // namespace ostrand::graph
