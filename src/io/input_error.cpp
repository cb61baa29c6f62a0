/*
 * Builds dotted and bracketed place strings that locate an input error, and prefixes the place to
 * its message when there is one.
 */
#include "io/input_error.hpp"

#include <fmt/format.h>

namespace ostrand::io {

std::string display(const InputError& e) {
  if (e.place.empty()) return e.message;
  return fmt::format("{}: {}", e.place, e.message);
}

std::string field_place(std::string_view place, std::string_view name) {
  if (place.empty()) return std::string(name);
  return fmt::format("{}.{}", place, name);
}

std::string index_place(std::string_view place, std::size_t index) {
  return fmt::format("{}[{}]", place, index);
}

}  // namespace ostrand::io
