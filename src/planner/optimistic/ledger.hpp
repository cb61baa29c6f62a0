#pragma once
// The assumption ledger of a search report: for every distinct assumption some candidate rests on,
// the best candidate that rests on it against the reference, and what the assumption would buy if
// it held.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "planner/optimistic/model.hpp"
#include "util/describe.hpp"

namespace ostrand::planner::optimistic {

struct LedgerEntry {
  Assumption assumption;
  // The smallest optimistic cycle count of a candidate whose assumptions include this one.
  std::uint64_t best_optimistic_cycles = 0;
  // The reference's conservative cycles; nothing without a reference.
  std::optional<std::uint64_t> reference_cycles;
  // reference_cycles - best_optimistic_cycles, 0 when the candidate is no faster; nothing without a
  // reference.
  std::optional<std::uint64_t> gain;

  bool operator==(const LedgerEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(LedgerEntry, (), (assumption, best_optimistic_cycles, reference_cycles, gain))

using ostrand::AbslHashValue;

// One entry per distinct assumption of the report's candidates, the largest gain first (entries
// without a gain last), then by assumption order.
[[nodiscard]] std::vector<LedgerEntry> assumption_ledger(const SearchReport& report);

// A short text for a person: the kernel's text, "missing equivalence rule", ...
[[nodiscard]] std::string assumption_text(const Assumption& assumption);

}  // namespace ostrand::planner::optimistic
