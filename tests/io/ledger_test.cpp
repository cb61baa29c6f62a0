/*
 * Tests assumption_ledger, which turns the candidates of a SearchReport into one LedgerEntry per
 * distinct assumption. Each entry holds the lowest optimistic cycle count among the candidates
 * making that assumption, the reference cycles and the gain. The expectations treat the faster
 * assumption-free candidate as the reference, and gain is the reference minus the best, floored at
 * zero. Without an assumption-free candidate, the reference and the gain are both empty.
 */
#include "planner/optimistic/ledger.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/print.hpp"

namespace ostrand::planner::optimistic {
namespace {

// Only the cycles, as (optimistic, conservative), and the assumptions are set; every other field
// of the candidate keeps its default.
DiagnosticMidGraph candidate(std::uint64_t optimistic, std::uint64_t conservative, Assumptions assumptions) {
  DiagnosticMidGraph c;
  c.cycles = {optimistic, conservative};
  c.assumptions = std::move(assumptions);
  return c;
}

const Assumption kernel = assumption::MissingKernel{"F8 Amp -> F16 RowMajor"};
const Assumption cost_model = assumption::MissingCostModel{};
const Assumption eligibility = assumption::ConversionEligibility{};

TEST(AssumptionLedger, BestCandidatePerAssumptionAgainstTheReference) {
  SearchReport report;
  report.candidates = {
      candidate(90, 170, {kernel, cost_model}),
      candidate(100, 160, {kernel}),
      candidate(150, 150, {}),  // the reference
      candidate(200, 210, {eligibility}),
      candidate(300, 300, {}),
  };
  // The kernel assumption appears in the candidates at 90 and 100, so its best is 90. Eligibility
  // appears only at 200, above the reference's 150, so its gain is 0 rather than negative.
  const std::vector<LedgerEntry> expected = {
      {kernel, 90, 150, 60},       // 150 - 90
      {cost_model, 90, 150, 60},   // same gain: assumption order
      {eligibility, 200, 150, 0},  // slower than the reference: buys nothing
  };
  EXPECT_EQ(assumption_ledger(report), expected);
}

TEST(AssumptionLedger, WithoutReferenceThereIsNoGain) {
  SearchReport report;
  // The kernel assumption is made only by the 80-cycle candidate, and eligibility by both
  // candidates, so both best values are 80. Neither candidate is assumption-free, so there is no
  // reference.
  report.candidates = {candidate(120, 200, {eligibility}), candidate(80, 90, {kernel, eligibility})};
  const std::vector<LedgerEntry> expected = {
      {kernel, 80, std::nullopt, std::nullopt},
      {eligibility, 80, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(assumption_ledger(report), expected);
  // An empty report has no assumptions, so the ledger is empty.
  EXPECT_TRUE(assumption_ledger(SearchReport{}).empty());
}

}  // namespace
}  // namespace ostrand::planner::optimistic
