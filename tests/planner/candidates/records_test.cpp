// The candidate planning records hash every field that their equality compares, and print in the
// record form.

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

#include "planner/candidates/demand.hpp"
#include "planner/candidates/parallel_gemm.hpp"
#include "support/hash_check.hpp"

namespace ostrand::planner::candidates {
namespace {

using ostrand::testing::one_field_apart;

// Traces the record's debug text so a failure names the base, then checks that the base and each
// record one_field_apart builds from it hash consistently with their equality.
template <DescribedRecord T>
void check(const T& base) {
  SCOPED_TRACE(debug(base));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(one_field_apart(base)));
}

TEST(RecordHashes, Candidates) {
  check(demand::OutputDemand{tensor::Amp{tensor::AmpOrder::TransposedLeft}, 2, 32});
  check(ParallelGridProxy{1, 2, 3, 4, 5, 6, 7, 8, false});
  check(GroupedOutputLayout{64, 4});
  check(PlanMetrics{1, 2, 3, 4, 5, 6});
  // OperandSignature is checked directly rather than through check: two copies each change one
  // field, staging or memory class, so each of those fields must change the hash.
  const OperandSignature operand{tensor::F16{}, tensor::RowMajor{}, tensor::MemoryClass::Ipu21Standard,
                                 LocalOperandStaging::Direct};
  OperandSignature staged = operand;
  staged.staging = LocalOperandStaging::MatchRemote;
  OperandSignature interleaved = operand;
  interleaved.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({operand, staged, interleaved}));
  check(OutputAxisSignature{tensor::FromEnd{1}, 2, 16});
  // The third record differs from the first only in the second member of the optional pair, so the
  // hash must reach inside result_partitions rather than only test whether it is set.
  OperatorCompatibility compatibility;
  compatibility.inner_partitions = 4;
  compatibility.result_partitions = std::pair<std::uint16_t, std::uint16_t>{2, 1};
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({compatibility, OperatorCompatibility{}, [&] {
                                                             OperatorCompatibility c = compatibility;
                                                             c.result_partitions->second = 2;
                                                             return c;
                                                           }()}));
}

TEST(RecordDebugText, DemandsAndMetricsPrintAsRecords) {
  EXPECT_EQ(debug(demand::OutputDemand{tensor::Amp{tensor::AmpOrder::Left}, 1, 32}),
            "OutputDemand { order: Amp(Left), group_multiple: 1, extent_multiple: 32 }");
  // An unbuildable plan prints its cycles as the largest 64-bit unsigned value, with every other
  // field zero.
  EXPECT_EQ(
      debug(PlanMetrics::unbuildable()),
      "PlanMetrics { cycles: 18446744073709551615, standard: 0, interleaved: 0, total: 0, exchange_rows: 0, "
      "maximum_standard_allocation: 0 }");
}

}  // namespace
}  // namespace ostrand::planner::candidates
