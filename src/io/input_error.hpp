#pragma once
// Errors in a user's input files and options, with the place they were found.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/describe.hpp"

namespace ostrand::io {

// An error in the user's input: `place` names where ("operations[2].inputs[1]", "inputs[0].shape",
// "--tiles"); empty for whole-file errors (cannot open, not JSON). display(): "place: message".
struct InputError {
  std::string place;
  std::string message;

  bool operator==(const InputError&) const = default;
};
BOOST_DESCRIBE_STRUCT(InputError, (), (place, message))

using ostrand::AbslHashValue;

// "place: message", or the message alone when there is no place.
[[nodiscard]] std::string display(const InputError& e);

// The place of field `name` inside the object at `place`: "place.name", or "name" at the top.
[[nodiscard]] std::string field_place(std::string_view place, std::string_view name);
// The place of element `index` of the array at `place`: "place[index]".
[[nodiscard]] std::string index_place(std::string_view place, std::size_t index);

}  // namespace ostrand::io
