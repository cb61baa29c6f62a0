/*
 * Checks the saturating helpers. Sums, products and differences clamp to the largest 64-bit value
 * or to zero instead of wrapping, and the many-term forms keep a saturated result until a zero
 * factor empties it. The division, rounding and share helpers stay exact where a middle product
 * would not fit 64 bits, and a zero divisor gives `saturated`. The narrow forms either clamp to a
 * smaller type or report an overflow as an empty optional.
 */
#include "util/saturating.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace ostrand {
namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

TEST(Saturating, SumsAndProductsStopAtTheLargestValue) {
  EXPECT_EQ(sat_add(2, 3), 5u);
  EXPECT_EQ(sat_add(max64 - 1, 1), max64);
  EXPECT_EQ(sat_add(max64 - 1, 2), max64);
  EXPECT_EQ(sat_add(max64, max64), max64);
  // 2^32 x 2^31 = 2^63 still fits in 64 bits, so the product is exact.
  EXPECT_EQ(sat_mul(1ULL << 32, 1ULL << 31), 1ULL << 63);
  // 2^32 x 2^32 = 2^64 is one past the largest 64-bit value, so it clamps to max64.
  EXPECT_EQ(sat_mul(1ULL << 32, 1ULL << 32), max64);
  EXPECT_EQ(sat_mul(max64, 0), 0u);
  // A difference below zero stops at zero rather than wrapping.
  EXPECT_EQ(sat_sub(3, 5), 0u);
  EXPECT_EQ(sat_sub(5, 3), 2u);
}

TEST(Saturating, ProductOfARange) {
  EXPECT_EQ(sat_product(std::vector<std::uint32_t>{}), 1u);
  EXPECT_EQ(sat_product(std::vector<std::uint32_t>{2, 3, 4}), 24u);
  EXPECT_EQ(sat_product(std::vector<std::uint32_t>{5, 0, 7}), 0u);
  const std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
  // Three largest 32-bit factors make about 2^96, so the product is reported as max64, which shows
  // its result is wider than the 32-bit elements.
  EXPECT_EQ(sat_product(std::vector<std::uint32_t>{max32, max32, max32}), max64);
  // A saturated product stays saturated; a later zero still empties it.
  EXPECT_EQ(sat_product(std::vector<std::uint64_t>{max64, 2}), max64);
  EXPECT_EQ(sat_product(std::vector<std::uint64_t>{max64, 2, 0}), 0u);
}

TEST(Saturating, SumsAndProductsOfManyTerms) {
  struct Case {
    const char* name;
    std::uint64_t actual;
    std::uint64_t expected;
  };
  // Each call runs while the table is built; the loop only compares the results, and SCOPED_TRACE
  // names the case in any failure.
  const Case cases[] = {
      {"one term", sat_sum(7), 7},
      {"sum", sat_sum(1, 2, 3, 4), 10},
      {"mixed integer types", sat_sum(std::uint64_t{1}, 2, std::uint32_t{3}, std::uint16_t{4}), 10},
      {"sum reaching the limit", sat_sum(max64 - 3, 1, 2), max64},
      {"sum past the limit", sat_sum(max64 - 3, 2, 2), max64},
      {"sum stays saturated", sat_sum(max64, 1, 0), max64},
      {"product", sat_product(2, 3, 4), 24},
      {"one factor", sat_product(9), 9},
      {"product past the limit", sat_product(1ULL << 32, 1ULL << 31, 2), max64},
      {"overflow then zero", sat_product(1ULL << 32, 1ULL << 32, 0), 0},
      {"zero then overflow", sat_product(0, 1ULL << 32, 1ULL << 32), 0},
      {"nested", sat_sum(300, sat_product(2, 3, 6), 12), 348},  // 300 + 36 + 12
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  // Both helpers can be evaluated at compile time.
  static_assert(sat_sum(1, 2) == 3 && sat_product(2, 3) == 6);
}

TEST(Saturating, DivisionAndRounding) {
  EXPECT_EQ(ceil_div(10, 4), 3u);
  EXPECT_EQ(ceil_div(8, 4), 2u);
  EXPECT_EQ(ceil_div(0, 4), 0u);
  EXPECT_EQ(ceil_div(max64, 1), max64);
  // max64 is odd, so max64 / 2 truncates and the ceiling is one more.
  EXPECT_EQ(ceil_div(max64, 2), (max64 / 2) + 1);
  EXPECT_EQ(ceil_div(7, 0), saturated);  // a zero divisor divides nothing
  EXPECT_EQ(round_up(100, 64), 128u);
  EXPECT_EQ(round_up(128, 64), 128u);
  // A zero alignment leaves the value as it is rather than dividing by zero.
  EXPECT_EQ(round_up(5, 0), 5u);
  // The next multiple of 64 above max64 - 1 would need 65 bits, so the result clamps.
  EXPECT_EQ(round_up(max64 - 1, 64), max64);
  // Shares: exact even where the product a x part does not fit 64 bits.
  EXPECT_EQ(ceil_share(10, 1, 3), 4u);
  EXPECT_EQ(ceil_share(max64, 7, 7), max64);
  // 3·2^32 x 2^31 = 3·2^63 overflows 64 bits, yet dividing by 2^31 gives back 3·2^32 exactly.
  EXPECT_EQ(ceil_share(3ULL << 32, 1ULL << 31, 1ULL << 31), 3ULL << 32);
  // 2^40 x 2^40 / 2^41 = 2^39.
  EXPECT_EQ(ceil_share(1ULL << 40, 1ULL << 40, 1ULL << 41), 1ULL << 39);
  // max64 x 2 / 1 cannot fit, so the share clamps.
  EXPECT_EQ(ceil_share(max64, 2, 1), saturated);
  EXPECT_EQ(ceil_share(5, 1, 0), saturated);
}

TEST(Saturating, NarrowForms) {
  // 256 x 256 = 65536 is one past the 16-bit maximum, so the result clamps to 65535.
  EXPECT_EQ(sat_mul_as<std::uint16_t>(256, 256), 65535);
  EXPECT_EQ(sat_mul_as<std::uint16_t>(255, 257), 65535);
  // 255 x 256 = 65280 fits and comes back unchanged.
  EXPECT_EQ(sat_mul_as<std::uint16_t>(255, 256), 65280);
  // The checked form reports the same overflow as an empty optional instead of clamping.
  EXPECT_EQ(checked_mul<std::uint16_t>(256, 256), std::nullopt);
  // 65536 x 65535 = 4294901760 is just under the 32-bit maximum of 4294967295.
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65535), 4294901760u);
  EXPECT_EQ(checked_add<std::uint32_t>(4294967295u, 1), std::nullopt);
  EXPECT_EQ(checked_add<std::uint32_t>(4294967294u, 1), 4294967295u);
  EXPECT_EQ(narrow<std::uint16_t>(65535), 65535);
  EXPECT_EQ(narrow<std::uint16_t>(65536), std::nullopt);
}

}  // namespace
}  // namespace ostrand
