/*
 * Builds the assumption ledger from a search report and gives each assumption a short text. For
 * every distinct assumption, the ledger keeps the fastest optimistic cycles of any candidate
 * resting on it, then compares that figure with the reference candidate's conservative cycles.
 */
#include "planner/optimistic/ledger.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "util/overloaded.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner::optimistic {

std::vector<LedgerEntry> assumption_ledger(const SearchReport& report) {
  // The best optimistic cycles resting on each assumption, in assumption order.
  std::map<Assumption, std::uint64_t> best;
  for (const DiagnosticMidGraph& candidate : report.candidates) {
    for (const Assumption& assumption : candidate.assumptions) {
      // emplace inserts only the first candidate's cycles for an assumption; later candidates
      // lower it through std::min, so the map ends holding the minimum.
      const auto [entry, inserted] = best.emplace(assumption, candidate.cycles.optimistic);
      if (!inserted) entry->second = std::min(entry->second, candidate.cycles.optimistic);
    }
  }
  const DiagnosticMidGraph* reference = report.reference();
  std::vector<LedgerEntry> ledger;
  for (const auto& [assumption, cycles] : best) {
    LedgerEntry entry{assumption, cycles, std::nullopt, std::nullopt};
    if (reference != nullptr) {
      entry.reference_cycles = reference->cycles.conservative;
      // Saturating subtraction: a reference of 1000 against best 700 gives gain 300, while best
      // 1200 gives 0 instead of wrapping.
      entry.gain = sat_sub(reference->cycles.conservative, cycles);
    }
    ledger.push_back(std::move(entry));
  }
  // Largest gain first; entries without a reference keep assumption order at the end.
  std::ranges::stable_sort(ledger, std::ranges::greater{}, [](const LedgerEntry& entry) {
    // Keying on (has gain, gain) under greater puts every gained entry before every gainless one,
    // largest gain first; stable_sort keeps the map's assumption order among equal keys.
    return entry.gain ? std::pair{true, *entry.gain} : std::pair{false, std::uint64_t{0}};
  });
  return ledger;
}

std::string assumption_text(const Assumption& assumption) {
  return std::visit(
      Overloaded{
          [](const assumption::MissingKernel& kernel) { return "missing kernel: " + kernel.text; },
          [](const assumption::MissingEquivalenceRule&) {
            return std::string("missing equivalence rule between element orders");
          },
          [](const assumption::ConversionEligibility&) {
            return std::string("cast priced as if its producer emitted the cheap layout");
          },
          [](const assumption::MissingCostModel&) {
            return std::string("rearrangement without a cost model");
          },
      },
      as_variant(assumption));
}

}  // namespace ostrand::planner::optimistic
