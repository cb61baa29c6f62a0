// The records of the graph and plan files hash every field that their equality compares.

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

#include "io/graph_file.hpp"
#include "planner/optimistic/ledger.hpp"
#include "support/hash_check.hpp"

namespace ostrand::io {
namespace {

using testing::one_field_apart;

// one_field_apart builds values that each differ from base in a single field. absl then checks
// that values which compare equal hash equally across that whole set, so a field left out of the
// hash but used in equality is caught.
template <DescribedRecord T>
void check(const T& base) {
  // debug(base) labels any failure with the record being checked.
  SCOPED_TRACE(debug(base));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(one_field_apart(base)));
}

TEST(RecordHashes, GraphAndPlanFiles) {
  check(InputError{"inputs[0].shape", "expected an array of positive integers"});
  check(NamedLayout{"row_sharded", 16});
  check(OutputRequirement{graph::ValueId{6}, tensor::F8F143{-4}, tensor::Layout::row_sharded(8)});
  check(CatalogueEdits{{"concrete"}, {"gemm"}, {planner::ParallelGemmCandidate{{}, tensor::F16{}, 0, {}}}});
  // The settings of the example file give a record with filled nested fields rather than defaults.
  check(example_graph_file().settings);
  check(planner::optimistic::LedgerEntry{planner::optimistic::assumption::MissingCostModel{}, 90, 150, 60});
}

}  // namespace
}  // namespace ostrand::io
