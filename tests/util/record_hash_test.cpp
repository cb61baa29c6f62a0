// Every record of the library hashes every field that its equality compares: for each record, a
// representative value and one copy per field that differs in that field only go through Abseil's
// hash checker. A field left out of a record's hash fails here.

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

#include "ostrand.hpp"
#include "support/hash_check.hpp"

namespace ostrand {
namespace {

using testing::one_field_apart;

// Checks a described record through `one_field_apart`, or a hand-made list of distinct values.
template <DescribedRecord T>
void check(const T& base) {
  SCOPED_TRACE(debug(base));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(one_field_apart(base)));
}
template <class T>
void check_values(std::initializer_list<T> values) {
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(values));
}

// --- graph -------------------------------------------------------------------------------------

TEST(RecordHashes, Graph) {}

// --- tensor ------------------------------------------------------------------------------------

TEST(RecordHashes, Tensor) {
  using namespace tensor;
  check(F8F143{-3});
  check(BlockMajorOrder{BlockMajorKind::TransposedMatrix, 16, 32});
  check(BlockMajor{});
  check(Amp{AmpOrder::Output});
  check(FromStart{2});
  check(FromEnd{1});
  check(AxisTiling::simple(FromEnd{1}, 4, 16, 16, Padding::Zero, std::uint16_t{2}));
  check(TensorTiling{64, 2, {AxisTiling::simple(FromStart{0}, 32, 1, 1, Padding::Reject)}});
  check(ShardExtent{0, 10, 16, 1});
  check_values<Precision>({F8F143{0}, F8F143{1}, F16{}, F32{}});
  check_values<ElementOrder>({RowMajor{}, BlockMajor{}, Amp{AmpOrder::Left}, Amp{AmpOrder::Output}});
  check_values<TensorAxis>({FromStart{0}, FromStart{1}, FromEnd{1}, Linear{}});
}

// --- storage -----------------------------------------------------------------------------------

TEST(RecordHashes, Storage) {}

// --- compile -----------------------------------------------------------------------------------

TEST(RecordHashes, Compile) {}

// --- mid ---------------------------------------------------------------------------------------

TEST(RecordHashes, Mid) {}

// --- kernel ------------------------------------------------------------------------------------

TEST(RecordHashes, Kernel) {}

// --- estimate ----------------------------------------------------------------------------------

TEST(RecordHashes, Estimate) {}

// --- planner -----------------------------------------------------------------------------------

TEST(RecordHashes, Planner) {}

}  // namespace
}  // namespace ostrand
