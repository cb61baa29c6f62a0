/*
 * Turns a mid-level validation error into text. display gives only the message, and the debug
 * writers print each alternative as a named tuple.
 */
#include "mid/error.hpp"

#include "util/overloaded.hpp"

namespace ostrand::mid {

std::string display(const MidValidationError& e) {
  // Only the message reaches the display text; the alternative's name appears only in the debug
  // form.
  return std::visit(Overloaded{
                        [](const validation_error::Invalid& v) { return v.message; },
                        [](const validation_error::Layout& v) { return tensor::display(v.error); },
                    },
                    e);
}

void validation_error::debug_write(DebugWriter& w, const Invalid& v) {
  w.tuple("Invalid", v.message);
}
void validation_error::debug_write(DebugWriter& w, const Layout& v) {
  w.tuple("Layout", v.error);
}

}  // namespace ostrand::mid
