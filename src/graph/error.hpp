/*
 * Declares the errors the graph builder returns: one small comparable struct per failure, each
 * described with its fields, all gathered into the GraphError variant. Builder methods return them
 * through std::expected. display turns one into text, and debug_write gives tuple output for the
 * three that wrap a single identifier or message.
 */
#pragma once
// Errors of the graph builder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "graph/ids.hpp"
#include "util/debug.hpp"
#include "util/describe.hpp"

namespace ostrand::graph {

namespace error {
// Returned when an input or a value sequence is given an empty name.
struct EmptyName {
  bool operator==(const EmptyName&) const = default;
};
BOOST_DESCRIBE_STRUCT(EmptyName, (), ())
struct UnknownValue {
  ValueId value;
  bool operator==(const UnknownValue&) const = default;
};
BOOST_DESCRIBE_STRUCT(UnknownValue, (), (value))
struct UnknownSequence {
  ValueSequenceId sequence;
  bool operator==(const UnknownSequence&) const = default;
};
BOOST_DESCRIBE_STRUCT(UnknownSequence, (), (sequence))
struct EmptyRepeat {
  bool operator==(const EmptyRepeat&) const = default;
};
BOOST_DESCRIBE_STRUCT(EmptyRepeat, (), ())
struct ShortSequence {
  ValueSequenceId sequence;
  std::size_t available = 0;
  std::uint32_t required = 0;
  bool operator==(const ShortSequence&) const = default;
};
BOOST_DESCRIBE_STRUCT(ShortSequence, (), (sequence, available, required))
struct YieldArity {
  std::size_t expected = 0;
  std::size_t actual = 0;
  bool operator==(const YieldArity&) const = default;
};
BOOST_DESCRIBE_STRUCT(YieldArity, (), (expected, actual))
struct InvalidShape {
  std::string message;
  bool operator==(const InvalidShape&) const = default;
};
BOOST_DESCRIBE_STRUCT(InvalidShape, (), (message))
struct SequenceShape {
  std::size_t entry = 0;
  bool operator==(const SequenceShape&) const = default;
};
BOOST_DESCRIBE_STRUCT(SequenceShape, (), (entry))
struct YieldShape {
  std::size_t index = 0;
  bool operator==(const YieldShape&) const = default;
};
BOOST_DESCRIBE_STRUCT(YieldShape, (), (index))

using ostrand::AbslHashValue;

// Errors that name one value print as tuple variants, `UnknownValue(ValueId(3))`.
void debug_write(DebugWriter& w, const UnknownValue& v);
void debug_write(DebugWriter& w, const UnknownSequence& v);
void debug_write(DebugWriter& w, const InvalidShape& v);
}  // namespace error

// Inherits the variant's constructors, so any error struct converts to GraphError and
// std::unexpected(error::X{}) can fill a std::expected result.
struct GraphError : std::variant<error::EmptyName, error::UnknownValue, error::UnknownSequence,
                                 error::EmptyRepeat, error::ShortSequence, error::YieldArity,
                                 error::InvalidShape, error::SequenceShape, error::YieldShape> {
  using variant::variant;
};

// The display message, for example "value ValueId(3) is not available in this operation list".
[[nodiscard]] std::string display(const GraphError& e);

}  // namespace ostrand::graph
