/*
 * Each failure is a small value struct with defaulted equality and a Boost.Describe field list,
 * and LayoutError gathers them into one variant that callers return or compare as a unit.
 * Fieldless alternatives say only which check failed; the others carry the numbers their message
 * needs. Two errors are equal only when they hold the same alternative with equal fields.
 */
#pragma once
// Errors of layout resolution and mid-level tile placement.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "tensor/format.hpp"
#include "util/debug.hpp"
#include "util/describe.hpp"

namespace ostrand::tensor {

namespace layout_error {
// This is the first alternative of LayoutError, so a default-constructed LayoutError holds it with
// zero active tiles. Construct the intended alternative explicitly.
struct NonBijectiveTileMapping {
  std::uint16_t active_tiles = 0;
  bool operator==(const NonBijectiveTileMapping&) const = default;
};
BOOST_DESCRIBE_STRUCT(NonBijectiveTileMapping, (), (active_tiles))
struct InvalidOwnerEmbedding {
  std::uint16_t logical_owners = 0;
  std::uint16_t device_tiles = 0;
  bool operator==(const InvalidOwnerEmbedding&) const = default;
};
BOOST_DESCRIBE_STRUCT(InvalidOwnerEmbedding, (), (logical_owners, device_tiles))
struct TileCountExceedsGraph {
  std::uint16_t required_tiles = 0;
  std::uint16_t available_tiles = 0;
  bool operator==(const TileCountExceedsGraph&) const = default;
};
BOOST_DESCRIBE_STRUCT(TileCountExceedsGraph, (), (required_tiles, available_tiles))
struct EmptyTileGroup {
  bool operator==(const EmptyTileGroup&) const = default;
};
BOOST_DESCRIBE_STRUCT(EmptyTileGroup, (), ())
struct InvalidAxisTiling {
  bool operator==(const InvalidAxisTiling&) const = default;
};
BOOST_DESCRIBE_STRUCT(InvalidAxisTiling, (), ())
struct TileCountOverflow {
  bool operator==(const TileCountOverflow&) const = default;
};
BOOST_DESCRIBE_STRUCT(TileCountOverflow, (), ())
struct AxisOutsideRank {
  // Keeps the axis as written (from the start, from the end or Linear) beside the tensor's rank.
  // The later alternatives instead carry an already resolved std::size_t axis index.
  TensorAxis axis;
  std::size_t rank = 0;
  bool operator==(const AxisOutsideRank&) const = default;
};
BOOST_DESCRIBE_STRUCT(AxisOutsideRank, (), (axis, rank))
struct AxisTiledTwice {
  std::size_t axis = 0;
  bool operator==(const AxisTiledTwice&) const = default;
};
BOOST_DESCRIBE_STRUCT(AxisTiledTwice, (), (axis))
struct ExtentNotDivisible {
  std::size_t axis = 0;
  std::uint32_t extent = 0;
  // Has the same 32-bit width as AxisTiling::block_size, so the tiling's block is reported without
  // narrowing.
  std::uint32_t block_size = 0;
  bool operator==(const ExtentNotDivisible&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExtentNotDivisible, (), (axis, extent, block_size))
struct ShardNotDivisible {
  std::uint32_t shard_size = 0;
  std::uint32_t multiple = 0;
  bool operator==(const ShardNotDivisible&) const = default;
};
BOOST_DESCRIBE_STRUCT(ShardNotDivisible, (), (shard_size, multiple))
struct IndivisibleAxisExtent {
  std::uint16_t padding_groups = 0;
  std::uint16_t partitions = 0;
  std::uint32_t extent = 0;
  bool operator==(const IndivisibleAxisExtent&) const = default;
};
BOOST_DESCRIBE_STRUCT(IndivisibleAxisExtent, (), (padding_groups, partitions, extent))
struct PaddedExtentOverflow {
  std::size_t axis = 0;
  bool operator==(const PaddedExtentOverflow&) const = default;
};
BOOST_DESCRIBE_STRUCT(PaddedExtentOverflow, (), (axis))
struct TileCountMismatch {
  std::uint16_t declared = 0;
  // A count derived from 16-bit replicas and partitions can pass 65535, so it is held in 32 bits.
  // Declared keeps the 16-bit width of TensorTiling::tile_count.
  std::uint32_t implied = 0;
  bool operator==(const TileCountMismatch&) const = default;
};
BOOST_DESCRIBE_STRUCT(TileCountMismatch, (), (declared, implied))
struct InconsistentTileStrides {
  bool operator==(const InconsistentTileStrides&) const = default;
};
BOOST_DESCRIBE_STRUCT(InconsistentTileStrides, (), ())

using ostrand::AbslHashValue;
}  // namespace layout_error

struct LayoutError : std::variant<layout_error::NonBijectiveTileMapping, layout_error::InvalidOwnerEmbedding,
                                  layout_error::TileCountExceedsGraph, layout_error::EmptyTileGroup,
                                  layout_error::InvalidAxisTiling, layout_error::TileCountOverflow,
                                  layout_error::AxisOutsideRank, layout_error::AxisTiledTwice,
                                  layout_error::ExtentNotDivisible, layout_error::ShardNotDivisible,
                                  layout_error::IndivisibleAxisExtent, layout_error::PaddedExtentOverflow,
                                  layout_error::TileCountMismatch, layout_error::InconsistentTileStrides> {
  using variant::variant;
};

using ostrand::AbslHashValue;

// The display message, for example "axis 1 is tiled more than once".
[[nodiscard]] std::string display(const LayoutError& e);

// The debug text: the variant name and its fields as a tuple, for example AxisTiledTwice(1), not the
// record form.
void debug_write(DebugWriter& w, const LayoutError& e);

}  // namespace ostrand::tensor
