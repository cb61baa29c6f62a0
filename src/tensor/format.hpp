#pragma once
// How a tensor is stored on the IPU: element precision, the order of elements inside a tile's
// storage, how each axis is cut into shards over tiles, and the memory class that holds it. All are
// plain values with structural equality and hashing.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "util/debug.hpp"
#include "util/describe.hpp"
#include "util/hash.hpp"
#include "util/small_vector.hpp"

namespace ostrand::tensor {

// Defined with the resolution of layouts (tensor/error.hpp, tensor/resolved.hpp); the members below
// that return them are usable wherever those headers are included.
struct LayoutError;
struct ShardBounds;

// --- Precision -------------------------------------------------------------------------------

// The IPU's 8-bit float (1 sign, 4 exponent, 3 mantissa bits), scaled by 2^scale_exponent. The
// exponent is part of the precision's identity.
struct F8F143 {
  std::int8_t scale_exponent = 0;
  bool operator==(const F8F143&) const = default;
};
BOOST_DESCRIBE_STRUCT(F8F143, (), (scale_exponent))
struct F16 {
  bool operator==(const F16&) const = default;
};
BOOST_DESCRIBE_STRUCT(F16, (), ())
struct F32 {
  bool operator==(const F32&) const = default;
};
BOOST_DESCRIBE_STRUCT(F32, (), ())

// Only F8F143 carries an exponent, so an F16 can never hold a stale one.
struct Precision : std::variant<F8F143, F16, F32> {
  using variant::variant;
  Precision() : variant(F16{}) {}
};

// Bytes per element: 1 for F8F143, 2 for F16, 4 for F32. Every byte count in the system is elements
// times this size.
[[nodiscard]] std::uint32_t element_bytes(const Precision& p);

// --- Element orders --------------------------------------------------------------------------

// The orders the AMP units read or write for their left operand, right operand and result.
enum class AmpOrder : std::uint8_t { Left, TransposedLeft, TransposedRight, Output, TransposedOutput };
BOOST_DESCRIBE_ENUM(AmpOrder, Left, TransposedLeft, TransposedRight, Output, TransposedOutput)

enum class BlockMajorKind : std::uint8_t { Matrix, TransposedMatrix };
BOOST_DESCRIBE_ENUM(BlockMajorKind, Matrix, TransposedMatrix)

// The matrix stored block by block, each block row_block x column_block elements.
struct BlockMajorOrder {
  BlockMajorKind kind = BlockMajorKind::Matrix;
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;
  bool operator==(const BlockMajorOrder&) const = default;
};
BOOST_DESCRIBE_STRUCT(BlockMajorOrder, (), (kind, row_block, column_block))

struct RowMajor {
  bool operator==(const RowMajor&) const = default;
};
BOOST_DESCRIBE_STRUCT(RowMajor, (), ())
struct BlockMajor {
  BlockMajorOrder order;
  bool operator==(const BlockMajor&) const = default;
};
BOOST_DESCRIBE_STRUCT(BlockMajor, (), (order))
struct Amp {
  AmpOrder order = AmpOrder::Left;
  bool operator==(const Amp&) const = default;
};
BOOST_DESCRIBE_STRUCT(Amp, (), (order))

struct ElementOrder : std::variant<RowMajor, BlockMajor, Amp> {
  using variant::variant;

  // The row block of a block-major order whose column block is 16 and whose row block is a power of
  // two of at least 16 (the blocks a GEMM writes its output in); nothing for any other order.
  [[nodiscard]] std::optional<std::uint16_t> gemm_output_group() const;
};

enum class MemoryClass : std::uint8_t { Ipu21Standard, Ipu21Interleaved };
BOOST_DESCRIBE_ENUM(MemoryClass, Ipu21Standard, Ipu21Interleaved)

// --- Tilings ---------------------------------------------------------------------------------

// An axis counted from the outermost (0 is the first axis).
struct FromStart {
  std::uint16_t index = 0;
  bool operator==(const FromStart&) const = default;
};
BOOST_DESCRIBE_STRUCT(FromStart, (), (index))
// An axis counted from the end (1 is the last axis).
struct FromEnd {
  std::uint16_t index = 0;
  bool operator==(const FromEnd&) const = default;
};
BOOST_DESCRIBE_STRUCT(FromEnd, (), (index))
// The whole tensor as one flat row-major run; only meaningful as the single axis of a tiling.
struct Linear {
  bool operator==(const Linear&) const = default;
};
BOOST_DESCRIBE_STRUCT(Linear, (), ())

struct TensorAxis : std::variant<FromStart, FromEnd, Linear> {
  using variant::variant;
};

enum class Padding : std::uint8_t { Reject, Zero };
BOOST_DESCRIBE_ENUM(Padding, Reject, Zero)

// How one axis is cut over tiles.
struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions = 1;
  std::uint16_t padding_groups = 1;
  std::uint32_t block_size = 1;
  std::uint32_t padding_multiple = 1;
  std::uint32_t shard_padding_multiple = 1;
  Padding padding = Padding::Reject;
  std::optional<std::uint16_t> tile_stride;

  // The common form: one padding group and no shard padding.
  [[nodiscard]] static AxisTiling simple(TensorAxis axis, std::uint16_t partitions, std::uint32_t block_size,
                                         std::uint32_t padding_multiple, Padding padding,
                                         std::optional<std::uint16_t> tile_stride = std::nullopt);
  // The axis `index` from the end cut in blocks of `block` elements and padded to whole blocks: the
  // form of every named layout.
  [[nodiscard]] static AxisTiling from_end(std::uint16_t index, std::uint16_t partitions, std::uint32_t block,
                                           Padding padding,
                                           std::optional<std::uint16_t> tile_stride = std::nullopt);

  // The range of partition `partition` on an axis whose padded extent is `padded_extent` and whose
  // real extent is `extent`: blocks spread as evenly as possible over the partitions of each padding
  // group, earlier partitions first.
  [[nodiscard]] std::expected<ShardBounds, LayoutError> shard_bounds(std::uint32_t padded_extent,
                                                                     std::uint32_t extent,
                                                                     std::uint32_t partition) const;

  bool operator==(const AxisTiling&) const = default;
};
BOOST_DESCRIBE_STRUCT(AxisTiling, (),
                      (axis, partitions, padding_groups, block_size, padding_multiple, shard_padding_multiple,
                       padding, tile_stride))

using AxisTilings = SmallVector<AxisTiling, 3>;

// The tiles that hold a tensor: `tile_count` must equal `replicas` times the product of all
// partitions (checked when the layout is resolved).
struct TensorTiling {
  std::uint16_t tile_count = 0;
  std::uint16_t replicas = 1;
  AxisTilings axes;

  // The tile-number stride of every axis tiling, in list order: the explicit `tile_stride`, or by
  // default replicas fastest, then the first listed axis, then the next.
  [[nodiscard]] std::expected<SmallVector<std::uint32_t, 3>, LayoutError> axis_strides() const;

  bool operator==(const TensorTiling&) const = default;
};
BOOST_DESCRIBE_STRUCT(TensorTiling, (), (tile_count, replicas, axes))

// One shard's range on one axis: real data in [start, end), padding up to padded_end.
struct ShardExtent {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t padded_end = 0;
  std::uint16_t axis = 0;

  bool operator==(const ShardExtent&) const = default;
};
BOOST_DESCRIBE_STRUCT(ShardExtent, (), (start, end, padded_end, axis))

// One shard per resolved axis: the part of a tensor that one tile holds.
using ShardBox = SmallVector<ShardExtent, 4>;

using ostrand::AbslHashValue;

// Debug texts that are not the plain record form: tuple variants, and a block-major order named by
// its kind.
void debug_write(DebugWriter& w, const BlockMajorOrder& v);
void debug_write(DebugWriter& w, const BlockMajor& v);
void debug_write(DebugWriter& w, const Amp& v);
void debug_write(DebugWriter& w, const FromStart& v);
void debug_write(DebugWriter& w, const FromEnd& v);

}  // namespace ostrand::tensor
