/*
 * Tests OwnerMap, which turns a logical owner number into a device tile. It rotates owners by an
 * offset, either over the device's tiles or through a shared embedding list of tiles. The tests
 * cover tile lookup with wrap-around and every out-of-range case, validation of whole maps against
 * owner and tile counts, and that equality, hashing and debug text follow the list's contents
 * rather than its pointer.
 */
#include "tensor/owners.hpp"

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/debug.hpp"

namespace ostrand::tensor {
namespace {

// Wraps the tile list in a shared const vector, the form OwnerMap holds its embedding in.
OwnerMap embedded(std::vector<std::uint16_t> tiles, std::uint16_t offset = 0) {
  return OwnerMap{std::make_shared<const std::vector<std::uint16_t>>(std::move(tiles)), offset};
}

TEST(OwnerMapTile, RotatesOwnersAndWrapsAroundTheOwnerCount) {
  struct Case {
    std::string name;
    OwnerMap map;
    std::uint32_t owner;
    std::uint16_t device_tiles;
    std::optional<std::uint16_t> expected;
  };
  // The lookup is (owner + offset) mod the device tile count, or mod the embedding length followed
  // by a lookup in the embedding. Worked examples: offset 2 with owner 3 on 4 tiles gives 5 mod 4
  // = 1. The largest case gives (65534 + 65534) mod 65535 = 65533 without overflowing 16 bits. The
  // embedding {5, 6, 7} with offset 1 and owner 2 gives index 0, which is tile 5. An owner or
  // offset past the range, or an embedded tile past the device, yields no tile.
  const std::vector<Case> cases = {
      {"identity", OwnerMap{}, 3, 4, 3},
      {"offset", OwnerMap{nullptr, 2}, 1, 4, 3},
      {"offset wraps around", OwnerMap{nullptr, 2}, 3, 4, 1},
      {"largest owner and offset wrap once", OwnerMap{nullptr, 65534}, 65534, 65535, 65533},
      {"owner beyond the device", OwnerMap{nullptr, 0}, 4, 4, std::nullopt},
      {"offset beyond the device", OwnerMap{nullptr, 4}, 0, 4, std::nullopt},
      {"no device tiles", OwnerMap{}, 0, 0, std::nullopt},
      {"embedding", embedded({5, 6, 7}), 1, 8, 6},
      {"embedding with offset wraps around its length", embedded({5, 6, 7}, 1), 2, 8, 5},
      {"owner beyond the embedding", embedded({5, 6, 7}), 3, 8, std::nullopt},
      {"offset beyond the embedding", embedded({5, 6, 7}, 3), 0, 8, std::nullopt},
      {"embedded tile beyond the device", embedded({5, 6, 7}), 2, 7, std::nullopt},
      {"empty embedding", embedded({}), 0, 8, std::nullopt},
      {"embedding longer than 16 bits count", embedded(std::vector<std::uint16_t>(65536, 0)), 0, 8,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.map.tile(c.owner, c.device_tiles), c.expected);
  }
}

TEST(OwnerMapValidate, AcceptsOnlyInjectiveEmbeddingsThatFit) {
  struct Case {
    std::string name;
    OwnerMap map;
    std::uint16_t owners;
    std::uint16_t device_tiles;
    bool valid;
  };
  // A map is valid only when every owner lands on a distinct tile inside the device. For example,
  // {3, 0, 2, 1} with offset 3 sends owners 0 and 1 to indices 3 and 0, which are tiles 1 and 3,
  // so the spare entries are allowed.
  const std::vector<Case> cases = {
      {"identity", OwnerMap{}, 4, 4, true},
      {"identity on a larger device, rotated", OwnerMap{nullptr, 5}, 4, 8, true},
      {"no owners", OwnerMap{}, 0, 4, false},
      {"no device tiles", OwnerMap{}, 0, 0, false},
      {"more owners than device tiles", OwnerMap{}, 5, 4, false},
      {"offset beyond the device", OwnerMap{nullptr, 4}, 2, 4, false},
      {"embedding", embedded({3, 0, 2}), 3, 4, true},
      {"embedding with spare entries", embedded({3, 0, 2, 1}, 3), 2, 4, true},
      {"embedding too short", embedded({3, 0}), 3, 4, false},
      {"embedded tile beyond the device", embedded({3, 4}), 2, 4, false},
      {"embedding repeats a tile", embedded({1, 2, 1}), 2, 4, false},
      {"offset beyond the embedding", embedded({0, 1}, 2), 2, 4, false},
      {"embedding longer than 16 bits count", embedded(std::vector<std::uint16_t>(65536, 0)), 1, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.map.validate(c.owners, c.device_tiles);
    if (c.valid) {
      EXPECT_TRUE(result.has_value()) << display(result.error());
    } else {
      // Every rejection gives the same message, built only from the owner count and the device
      // tile count, whatever the cause.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(display(result.error()), "invalid owner embedding for " + std::to_string(c.owners) +
                                             " logical owners on " + std::to_string(c.device_tiles) +
                                             " device tiles");
    }
  }
}

TEST(OwnerMap, ComparesAndHashesTheTileListNotThePointer) {
  EXPECT_EQ(embedded({1, 2}), embedded({1, 2}));
  EXPECT_NE(embedded({1, 2}), embedded({2, 1}));
  EXPECT_NE(embedded({0, 1}), OwnerMap{});
  EXPECT_NE((OwnerMap{nullptr, 1}), OwnerMap{});
  // Two separately allocated {1, 2} lists are included, so the checker confirms equal contents
  // hash alike even though their pointers differ.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({OwnerMap{}, OwnerMap{nullptr, 1}, embedded({1, 2}),
                                                           embedded({1, 2}), embedded({2, 1}),
                                                           embedded({1, 2}, 1), embedded({})}));
  // The debug text prints the embedding as an optional list, Some([...]) or None.
  EXPECT_EQ(debug(embedded({1, 2}, 1)), "OwnerMap { embedding: Some([1, 2]), offset: 1 }");
  EXPECT_EQ(debug(OwnerMap{}), "OwnerMap { embedding: None, offset: 0 }");
}

}  // namespace
}  // namespace ostrand::tensor
