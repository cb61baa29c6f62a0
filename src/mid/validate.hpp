#pragma once
// Well-formedness of mid-level programs: value identities and tile embeddings, single definition,
// availability of every read, unique work sites, and the arity, shape and precision rules of each
// operation kind. The first failing check is returned.

#include <expected>

#include "mid/error.hpp"
#include "mid/program.hpp"

namespace ostrand::mid {

// Checks every value, then the top-level region (inputs as arguments, outputs as yields).
[[nodiscard]] std::expected<void, MidValidationError> validate(const MidProgram& program);

}  // namespace ostrand::mid
