/*
 * Builds and reads mid-level programs. add_value appends values, value looks them up by
 * identifier, and validate hands the whole program to the validation pass. The remaining functions
 * write identifiers, windows and indexing alternatives as named tuples.
 */
#include "mid/program.hpp"

#include <fmt/format.h>

#include "mid/validate.hpp"
#include "util/check.hpp"

namespace ostrand::mid {

LocalSite LocalSite::child(std::string_view name) const {
  return LocalSite(fmt::format("{}/{}", role, name), coordinates);
}

MidValueId MidProgram::add_value(tensor::TensorType tensor, tensor::OwnerMap owners,
                                 std::uint32_t graph_value) {
  // The size is kept strictly below the uint32 maximum, so the new position always fits the 32-bit
  // identifier.
  OSTRAND_CHECK(values.size() < std::numeric_limits<std::uint32_t>::max(), "too many mid-level values");
  const MidValueId id{static_cast<std::uint32_t>(values.size())};
  // Both id and canonical are set to the new position: the fourth value appended gets id 3 and
  // canonical 3.
  values.push_back(MidValue{std::move(tensor), std::move(owners), id, graph_value, id});
  return id;
}

const MidValue& MidProgram::value(MidValueId id) const {
  OSTRAND_CHECK(id.number < values.size(), "mid-level value identifier out of range");
  return values[id.number];
}

std::expected<void, MidValidationError> MidProgram::validate() const {
  return mid::validate(*this);
}

void debug_write(DebugWriter& w, const MidValueId& v) {
  w.tuple("MidValueId", v.number);
}

void debug_write(DebugWriter& w, const OperandWindow& v) {
  w.tuple("OperandWindow", v.ranges);
}
void indexing::debug_write(DebugWriter& w, const Broadcast& v) {
  w.tuple("Broadcast", v.output);
}
void indexing::debug_write(DebugWriter& w, const Windowed& v) {
  w.tuple("Windowed", v.window);
}

}  // namespace ostrand::mid
