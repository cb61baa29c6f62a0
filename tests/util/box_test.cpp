#include "util/box.hpp"

#include <initializer_list>
#include <string>

#include <absl/hash/hash.h>
#include <gtest/gtest.h>

namespace ostrand {
namespace {

TEST(Box, CopiesAreIndependentValues) {
  Box<std::string> a(std::string("left"));
  Box<std::string> b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(absl::Hash<Box<std::string>>{}(a), absl::Hash<Box<std::string>>{}(b));
  *b = "right";
  EXPECT_EQ(*a, "left");
  EXPECT_NE(a, b);
  a = b;
  EXPECT_EQ(*a, "right");
}

TEST(BoxDeathTest, AMovedFromBoxCopiesAsEmptyAndEveryReadIsChecked) {
  using StringBox = Box<std::string>;
  StringBox source(std::string("held"));
  const StringBox moved = std::move(source);
  // The moved-from state is the subject here: copying it must not read the missing value.
  const StringBox copy = source;  // NOLINT(bugprone-use-after-move)
  StringBox assigned(std::string("replaced"));
  assigned = source;
  for (const StringBox* empty : std::initializer_list<const StringBox*>{&source, &copy, &assigned}) {
    EXPECT_DEATH((void)**empty, "use of a moved-from Box");
    EXPECT_DEATH((void)(*empty == moved), "use of a moved-from Box");
    EXPECT_DEATH((void)absl::Hash<StringBox>{}(*empty), "use of a moved-from Box");
  }
  // An empty box takes a new value by assignment.
  assigned = moved;
  EXPECT_EQ(*assigned, "held");
  source = StringBox(std::string("again"));
  EXPECT_EQ(*source, "again");
}

}  // namespace
}  // namespace ostrand

#include "util/check.hpp"

namespace ostrand {
namespace {

TEST(CheckDeathTest, ABrokenInvariantAborts) {
  EXPECT_DEATH(OSTRAND_CHECK(1 + 1 == 3, "arithmetic is broken"), "invariant violated.*arithmetic is broken");
}

}  // namespace
}  // namespace ostrand
