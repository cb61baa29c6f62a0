// Layout resolution and shard extents: a tensor shape and a layout decoded from the bytes are
// resolved, cut into per-tile boxes and costed as a layout change. Besides "no crash, no sanitizer
// report", the answers must agree with each other: the real ranges of every axis cover the shape
// once, every grid cell is held by exactly `replicas` tiles, no tile holds more than the stated
// maximum, and the owner maps that validate place every owner on a distinct tile.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "decode.hpp"
#include "estimate/cost_model.hpp"
#include "estimate/mid.hpp"
#include "estimate/tensor.hpp"
#include "estimate/traffic.hpp"
#include "require.hpp"
#include "tensor/owners.hpp"
#include "tensor/resolved.hpp"
#include "util/saturating.hpp"

namespace {

using namespace ostrand;
using tensor::Layout;
using tensor::ResolvedLayout;
using tensor::TensorShape;
using tensor::TensorType;

// Layout changes are costed only where the pairwise walk over shard boxes stays quick.
constexpr std::uint16_t max_costed_tiles = 256;
constexpr std::uint64_t max_listed_pieces = 1 << 16;

// Rows of the last axis: the most pieces a linear layout is cut into, besides one per tile.
unsigned __int128 row_count(const TensorShape& shape) {
  unsigned __int128 n = 1;
  for (std::size_t j = 0; j + 1 < shape.rank(); ++j) n *= shape[j];
  return n;
}

unsigned __int128 element_count(const TensorShape& shape) {
  unsigned __int128 n = 1;
  for (const std::uint32_t e : shape) n *= e;
  return n;
}

std::string context(const TensorShape& shape, const Layout& layout) {
  return fmt::format("shape {}\nlayout {}", debug(shape), debug(layout));
}

void check_axes(const TensorShape& shape, const Layout& layout, const ResolvedLayout& r) {
  const std::string where = context(shape, layout);
  REQUIRE(r.shape == shape.extents, where);
  REQUIRE(r.padded_shape.size() == shape.rank(), where);
  REQUIRE(r.tile_count == layout.tiling.tile_count && r.replicas == layout.tiling.replicas, where);
  if (r.linear_block) {
    REQUIRE(r.axes.empty(), where);
    return;
  }
  REQUIRE(r.axes.size() == shape.rank(), where);
  for (std::size_t j = 0; j < r.axes.size(); ++j) {
    const tensor::ResolvedAxis& axis = r.axes[j];
    REQUIRE(!axis.shards.empty() && axis.stride != 0, where);
    // The real ranges of the shards cover [0, extent) exactly once, inside their padded ranges
    // (an empty shard may sit beyond the extent, at the offset of its padding).
    std::uint64_t real = 0;
    for (const tensor::ShardExtent& s : axis.shards) {
      REQUIRE(s.start <= s.end && s.end <= s.padded_end && s.axis == j, where);
      REQUIRE(s.start == s.end || s.end <= shape[j], where);
      real += s.end - s.start;
    }
    REQUIRE(real == shape[j], where);
  }
}

// Every combination of shards (one per axis) must be held by exactly `replicas` tiles.
void check_tile_mapping(const TensorShape& shape, const Layout& layout, const ResolvedLayout& r) {
  if (r.linear_block) return;
  const std::string where = context(shape, layout);
  std::uint64_t cells = 1;
  for (const tensor::ResolvedAxis& axis : r.axes) cells = sat_mul(cells, axis.shards.size());
  // Each combination needs a tile of its own.
  REQUIRE(cells <= r.tile_count, where);
  std::vector<std::uint32_t> holders(cells, 0);
  for (std::uint32_t t = 0; t < r.tile_count; ++t) {
    std::uint64_t cell = 0;
    for (const tensor::ResolvedAxis& axis : r.axes) {
      cell = cell * axis.shards.size() + (t / axis.stride) % axis.shards.size();
    }
    ++holders[cell];
  }
  for (const std::uint32_t count : holders) REQUIRE(count == r.replicas, where);
}

void check_tile_elements(const TensorShape& shape, const Layout& layout, const ResolvedLayout& r) {
  const std::string where = context(shape, layout);
  const std::uint64_t maximum = r.maximum_tile_elements();
  unsigned __int128 total = 0;
  for (std::uint32_t t = 0; t < r.tile_count; ++t) {
    const std::uint64_t elements = r.tile_elements(t);
    REQUIRE(elements <= maximum, where);
    total += elements;
  }
  REQUIRE(r.tile_elements(r.tile_count) == 0, where);
  // A linear layout holds every element exactly once, without padding.
  if (r.linear_block) REQUIRE(total == element_count(shape), where);
}

void check_shard_extents(const TensorShape& shape, const Layout& layout, const ResolvedLayout& r) {
  const unsigned __int128 n = element_count(shape);
  if (r.linear_block) {
    // One box per row piece: skip tensors with too many rows to list.
    if (row_count(shape) + r.tile_count > max_listed_pieces) return;
  }
  const std::string where = context(shape, layout);
  const auto boxes = r.shard_extents();
  REQUIRE(boxes.has_value(), where + "\nerror " + debug(boxes.error()));
  unsigned __int128 real = 0;
  std::uint32_t previous = 0;
  for (const auto& [tile, box] : *boxes) {
    REQUIRE(tile < r.tile_count && tile >= previous && box.size() == shape.rank(), where);
    previous = tile;
    unsigned __int128 volume = 1;
    for (std::size_t j = 0; j < box.size(); ++j) {
      REQUIRE(box[j].start <= box[j].end && box[j].axis == j, where);
      REQUIRE(box[j].start == box[j].end || box[j].end <= shape[j], where);
      volume *= box[j].end - box[j].start;
    }
    real += volume;
  }
  if (r.linear_block) {
    REQUIRE(real == n, where);
  } else {
    REQUIRE(boxes->size() == r.tile_count, where);
    REQUIRE(real == n * r.replicas, where);
  }
}

void check_tiling_transforms(const TensorShape& shape, const Layout& layout, const TensorShape& operand) {
  const TensorType type{shape, {tensor::F16{}, layout}};
  const std::string where = context(shape, layout) + "\noperand " + debug(operand);
  REQUIRE(tensor::same_distribution(type, type), where);
  // An operand broadcast into a result that resolves gets a tiling that resolves on the operand.
  if (const auto tiling = tensor::broadcast_operand_tiling(operand, type)) {
    const Layout carried{layout.order, *tiling, layout.memory_class};
    const auto resolved = carried.resolve(operand);
    REQUIRE(resolved.has_value(),
            where + "\ncarried " + debug(carried) + "\nerror " + debug(resolved.error()));
  }
}

void check_owner_map(fuzz::Decoder& in) {
  tensor::OwnerMap owners;
  if (in.flag()) {
    std::vector<std::uint16_t> embedding(in.choice(12));
    for (std::uint16_t& tile : embedding)
      tile = in.flag() ? static_cast<std::uint16_t>(in.choice(12)) : in.number<std::uint16_t>();
    owners.embedding = std::make_shared<const std::vector<std::uint16_t>>(std::move(embedding));
  }
  owners.offset = in.flag() ? static_cast<std::uint16_t>(in.choice(12)) : in.number<std::uint16_t>();
  const auto logical = static_cast<std::uint16_t>(in.choice(13));
  const auto device = in.flag() ? static_cast<std::uint16_t>(in.choice(13)) : in.number<std::uint16_t>();
  for (std::uint32_t owner = 0; owner < 16; ++owner) (void)owners.tile(owner, device);
  if (!owners.validate(logical, device)) return;
  std::set<std::uint16_t> tiles;
  for (std::uint32_t owner = 0; owner < logical; ++owner) {
    const auto tile = owners.tile(owner, device);
    REQUIRE(tile.has_value() && *tile < device, debug(owners));
    tiles.insert(*tile);
  }
  REQUIRE(tiles.size() == logical, debug(owners));
}

// One of the named layouts the catalogue and the lowering build, with any arguments.
Layout named_layout(fuzz::Decoder& in) {
  const auto u16 = [&] {
    return in.flag() ? static_cast<std::uint16_t>(in.range(1, 16)) : in.number<std::uint16_t>();
  };
  const auto block = [&] {
    return in.flag() ? std::uint32_t{16} << in.choice(3) : in.number<std::uint32_t>();
  };
  const auto memory = [&] {
    return in.flag() ? tensor::MemoryClass::Ipu21Interleaved : tensor::MemoryClass::Ipu21Standard;
  };
  switch (in.choice(11)) {
    case 0:
      return Layout::row_sharded(u16());
    case 1:
      return Layout::attention_key(u16(), u16());
    case 2:
      return Layout::attention_output(u16(), u16());
    case 3:
      return Layout::amp_output_grid(block(), u16(), u16(), u16(), in.flag());
    case 4:
      return Layout::amp_left_result_grid(block(), u16(), u16(), u16(), in.flag());
    case 5:
      return Layout::amp_left_parallel_grid(block(), u16(), u16(), u16(), u16());
    case 6:
      return Layout::amp_transposed_output_grid(block(), u16(), u16(), u16(), in.flag());
    case 7:
      return Layout::amp_transposed_left_result_grid(block(), u16(), u16(), u16(), in.flag());
    case 8:
      return Layout::amp_transposed_left_parallel_grid(block(), u16(), u16(), u16(), u16());
    case 9:
      return Layout::block_major_matrix_storage(u16(), u16(), u16(), u16(), u16(), memory());
    default:
      return Layout::transposed_block_major_matrix_storage(u16(), u16(), u16(), u16(), u16(), memory());
  }
}

void check_costs(const TensorShape& shape, const Layout& source, const Layout& target,
                 const tensor::Precision& precision) {
  const TensorType type{shape, {precision, source}};
  (void)estimate::maximum_shard_bytes(type);
  (void)estimate::local_tensor(type);
  const estimate::Ipu21CostModel model;
  (void)model.cast_cycles(type, tensor::F32{});
  if (source.tiling.tile_count > max_costed_tiles || target.tiling.tile_count > max_costed_tiles) return;
  // The linear pieces of both sides are listed; keep them few.
  if (row_count(shape) > max_listed_pieces) return;
  (void)estimate::conversion_traffic(shape, precision, source, target);
  (void)estimate::grid_fragments(type, TensorType{shape, {precision, target}});
  for (const auto policy : {estimate::CopyPolicy::Automatic, estimate::CopyPolicy::Reorder,
                            estimate::CopyPolicy::SameOrder, estimate::CopyPolicy::ThroughRowMajor}) {
    (void)model.rearrangement_cost(shape, precision, policy, source, target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Decoder in(data, size);
  const TensorShape shape = in.shape(5, 300);
  const Layout layout = in.choice(4) == 0 ? named_layout(in) : in.layout(16);

  if (const auto strides = layout.tiling.axis_strides()) {
    (void)tensor::has_regular_tile_mapping(layout.tiling, *strides);
  }
  const auto padded = layout.padded_shape(shape);
  const auto resolved = layout.resolve(shape);
  if (!padded) (void)tensor::display(padded.error());
  if (resolved) {
    const std::string where = context(shape, layout);
    REQUIRE(padded.has_value() && *padded == resolved->padded_shape, where);
    check_axes(shape, layout, *resolved);
    check_tile_mapping(shape, layout, *resolved);
    check_tile_elements(shape, layout, *resolved);
    check_shard_extents(shape, layout, *resolved);
    (void)resolved->has_empty_shards();
    for (const tensor::ResolvedAxis& axis : resolved->axes) {
      const std::uint32_t m = in.number<std::uint32_t>();
      (void)axis.extents_are_multiple_of(m);
      (void)axis.complete_panels_except_tail(m);
      REQUIRE(axis.minimum_extent() <= axis.maximum_extent(), where);
    }
    check_tiling_transforms(shape, layout, in.shape(5, 4));
  } else {
    (void)tensor::display(resolved.error());
    (void)debug(resolved.error());
  }

  const Layout target = in.choice(4) == 0 ? named_layout(in) : in.layout(16);
  check_costs(shape, layout, target, in.precision());
  check_owner_map(in);
  return 0;
}
