/*
 * Checks a TensorTiling against a shape, resolves it into per-axis shards plus a stride rule that
 * maps tiles to shards, and answers per-tile size questions. check_layout runs every check in
 * order and yields padded extents and axis strides. resolve_checked then walks LayoutAxes and
 * AxisShards, which bound each shard through AxisTiling::shard_bounds. Layout::resolve and
 * shard_extents go through resolve_shared, which keeps each thread's recent results by tiling and
 * extents. A linear tiling skips the axes and deals blocks of the flat tensor to tiles.
 */
#include "tensor/resolved.hpp"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "util/check.hpp"
#include "util/saturating.hpp"

namespace ostrand::tensor {

namespace {

using Strides = SmallVector<std::uint32_t, 3>;

constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t max_u16 = std::numeric_limits<std::uint16_t>::max();

// A single axis tiling over the Linear axis: the tensor is one flat row-major run cut in blocks.
bool is_linear(const TensorTiling& tiling) {
  return tiling.axes.size() == 1 && std::holds_alternative<Linear>(tiling.axes.front().axis);
}

// What checking a layout against a shape establishes: the padded extents and, for a non-linear
// layout, the stride of every axis tiling.
struct CheckedLayout {
  // Starts as the shape's extents; an axis is overwritten only when its group extent had to be
  // rounded up.
  graph::Extents padded;
  // One stride per axis tiling, in tiling order; empty for a linear layout.
  Strides strides;
  bool linear = false;
};

// Needs rank of at least 1, a nonzero block dividing the element count, and at least one block per
// tile. E.g. shape 4 x 6 with block 8 has 3 blocks, so any tile count above 3 fails.
std::expected<void, LayoutError> check_linear(const TensorTiling& tiling, const TensorShape& shape) {
  const auto invalid = std::unexpected(layout_error::InvalidAxisTiling{});
  if (shape.rank() == 0) return invalid;
  std::uint64_t elements = 1;
  for (const std::uint32_t extent : shape) {
    // A tensor too large to count cannot be cut into blocks either.
    const auto product = checked_mul<std::uint64_t>(elements, extent);
    if (!product) return invalid;
    elements = *product;
  }
  const std::uint32_t block = tiling.axes.front().block_size;
  if (block == 0 || elements % block != 0 || elements / block < tiling.tile_count) return invalid;
  return {};
}

// Counts the tiles of every grid cell (one cell per combination of partitions) and requires each
// cell to be held by exactly `replicas` tiles.
std::expected<void, LayoutError> check_tile_mapping(const TensorTiling& tiling,
                                                    std::span<const std::uint32_t> strides) {
  // A tile's partition indices, read through the strides, form a mixed-radix cell number with the
  // first tiling most significant. E.g. partitions 2 then 3 with strides 3 and 1: tile 4 gives
  // indices 1 and 1, so cell 1 x 3 + 1 = 4.
  const std::size_t cells = tiling.tile_count / tiling.replicas;
  std::vector<std::uint16_t> counters(cells, 0);
  for (std::uint32_t t = 0; t < tiling.tile_count; ++t) {
    std::uint64_t index = 0;
    for (std::size_t k = 0; k < strides.size(); ++k) {
      const std::uint16_t partitions = tiling.axes[k].partitions;
      const auto scaled = checked_mul<std::uint64_t>(index, partitions);
      const auto next =
          scaled ? checked_add<std::uint64_t>(*scaled, (t / strides[k]) % partitions) : std::nullopt;
      if (!next) return std::unexpected(layout_error::TileCountOverflow{});
      index = *next;
    }
    // The product of all partitions is tile_count / replicas, checked before the strides.
    OSTRAND_CHECK(index < cells, "grid cell outside the partition grid");
    if (counters[index] == max_u16) return std::unexpected(layout_error::TileCountOverflow{});
    ++counters[index];
  }
  // E.g. two 2-way tilings, both with stride 1, over 4 tiles put tiles 0 and 2 in cell 0 and tiles
  // 1 and 3 in cell 3, leaving cells 1 and 2 empty.
  if (std::ranges::any_of(counters, [&](std::uint16_t c) { return c != tiling.replicas; })) {
    return std::unexpected(layout_error::InconsistentTileStrides{});
  }
  return {};
}

// Every check of a layout against a shape, in order; the first failure returns.
std::expected<CheckedLayout, LayoutError> check_layout(const TensorTiling& tiling, const TensorShape& shape) {
  using namespace layout_error;
  // Checked first, since a zero replica count would also divide by zero when grid cells are
  // counted.
  if (tiling.tile_count == 0 || tiling.replicas == 0) return std::unexpected(EmptyTileGroup{});
  if (is_linear(tiling)) {
    if (auto linear = check_linear(tiling, shape); !linear) return std::unexpected(linear.error());
    // A linear layout pads nothing and has no strides.
    return CheckedLayout{shape.extents, {}, true};
  }

  CheckedLayout checked{shape.extents, {}, false};
  const std::size_t rank = shape.rank();
  // Replicas times the partitions of every tiling; it must equal the declared tile count once all
  // tilings pass.
  std::uint32_t implied = tiling.replicas;
  // Axes tiled so far, so two spellings of one axis (FromStart{0} and FromEnd{rank}) are caught.
  SmallVector<std::size_t, 4> seen;
  for (const AxisTiling& a : tiling.axes) {
    if (a.partitions == 0 || a.padding_groups == 0 || a.block_size == 0 || a.padding_multiple == 0 ||
        a.shard_padding_multiple == 0) {
      return std::unexpected(InvalidAxisTiling{});
    }
    const auto product = checked_mul<std::uint32_t>(implied, a.partitions);
    if (!product) return std::unexpected(TileCountOverflow{});
    implied = *product;
    const auto axis = resolve_axis(a.axis, rank);
    if (!axis) return std::unexpected(AxisOutsideRank{a.axis, rank});
    if (std::ranges::find(seen, *axis) != seen.end()) return std::unexpected(AxisTiledTwice{*axis});
    seen.push_back(*axis);

    const std::uint32_t extent = shape[*axis];
    const std::uint16_t groups = a.padding_groups;
    // Groups split both the partitions and the real extent evenly; e.g. extent 12 with 3 groups
    // and 6 partitions gives 4 elements and 2 partitions per group.
    if (a.partitions % groups != 0 || extent % groups != 0) {
      return std::unexpected(IndivisibleAxisExtent{groups, a.partitions, extent});
    }
    std::uint32_t group_extent = extent / groups;
    // E.g. extent 10, 2 groups, multiple 4: each group's 5 rounds up to 8 and the axis pads to 16;
    // under Reject it fails instead.
    if (group_extent % a.padding_multiple != 0) {
      if (a.padding == Padding::Reject) {
        return std::unexpected(ExtentNotDivisible{*axis, group_extent, a.padding_multiple});
      }
      const auto rounded = narrow<std::uint32_t>(round_up(group_extent, a.padding_multiple));
      const auto padded = rounded ? checked_mul<std::uint32_t>(*rounded, groups) : std::nullopt;
      if (!padded) return std::unexpected(PaddedExtentOverflow{*axis});
      group_extent = *rounded;
      checked.padded[*axis] = *padded;
    }
    // Blocks are tested on the padded group extent; no padding is added just to reach a whole
    // block.
    if (group_extent % a.block_size != 0) {
      return std::unexpected(ExtentNotDivisible{*axis, group_extent, a.block_size});
    }
  }
  if (implied != tiling.tile_count) return std::unexpected(TileCountMismatch{tiling.tile_count, implied});

  // Fails on an explicit zero stride.
  OSTRAND_TRY(checked.strides, tiling.axis_strides());
  // The tile-by-tile count walks every tile, so it runs only for mappings has_regular_tile_mapping
  // does not accept.
  if (!has_regular_tile_mapping(tiling, checked.strides)) {
    if (auto mapping = check_tile_mapping(tiling, checked.strides); !mapping) {
      return std::unexpected(mapping.error());
    }
  }
  return checked;
}

// The shards of one axis of a checked non-linear layout, computed on demand: a tiled axis has one
// shard per partition, an untiled axis one shard over the whole extent.
class AxisShards {
 public:
  // Left at 1 for an untiled axis, whose single shard every tile holds.
  std::uint32_t stride = 1;
  std::uint32_t count = 1;

  [[nodiscard]] std::expected<ShardExtent, LayoutError> shard(std::uint32_t i) const {
    // Untiled: one shard over the whole axis.
    if (tiling_ == nullptr) return ShardExtent{0, extent_, padded_, axis_};
    OSTRAND_TRY(const ShardBounds bounds, tiling_->shard_bounds(padded_, extent_, i));
    return ShardExtent{bounds.start, bounds.end, bounds.padded_end, axis_};
  }

 private:
  friend class LayoutAxes;
  // Null for an untiled axis; otherwise points into the tiling that LayoutAxes refers to.
  const AxisTiling* tiling_ = nullptr;
  std::uint32_t extent_ = 0;
  std::uint32_t padded_ = 0;
  std::uint16_t axis_ = 0;
};

// The axes of a checked non-linear layout, in axis order. Each axis takes the first tiling (among
// those with a stride) that resolves to it.
class LayoutAxes {
 public:
  // The checked layout has one stride per tiling, so every tiling is recorded here by its resolved
  // axis.
  LayoutAxes(const TensorTiling& tiling, const TensorShape& shape, const CheckedLayout& checked)
      : tiling_(tiling), shape_(shape), checked_(checked) {
    for (std::size_t k = 0; k < checked.strides.size(); ++k) {
      const auto axis = resolve_axis(tiling.axes[k].axis, shape.rank());
      OSTRAND_CHECK(axis.has_value(), "checked axis tiling does not resolve");
      tiled_axis_.push_back(*axis);
    }
  }

  [[nodiscard]] std::size_t rank() const { return shape_.rank(); }

  [[nodiscard]] std::expected<AxisShards, LayoutError> axis(std::size_t j) const {
    // Shards name their axis in 16 bits.
    if (j > max_u16) return std::unexpected(layout_error::PaddedExtentOverflow{j});
    AxisShards shards;
    shards.extent_ = shape_[j];
    shards.padded_ = checked_.padded[j];
    shards.axis_ = static_cast<std::uint16_t>(j);
    // check_layout forbids tiling one axis twice, so at most one tiling matches.
    const auto found = std::ranges::find(tiled_axis_, j);
    if (found != tiled_axis_.end()) {
      const auto k = static_cast<std::size_t>(found - tiled_axis_.begin());
      shards.tiling_ = &tiling_.axes[k];
      shards.stride = checked_.strides[k];
      shards.count = tiling_.axes[k].partitions;
    }
    return shards;
  }

 private:
  // Held by reference: a LayoutAxes must not outlive the tiling, shape and checked layout it was
  // built from, nor any AxisShards it hands out outlive the tiling.
  const TensorTiling& tiling_;
  const TensorShape& shape_;
  const CheckedLayout& checked_;
  SmallVector<std::size_t, 3> tiled_axis_;
};

// Whether a checked layout also resolves (every shard can be bounded), without building it.
bool shards_resolve(const TensorTiling& tiling, const TensorShape& shape, const CheckedLayout& checked) {
  if (checked.linear) return true;
  // Without shard padding every shard lies inside its padded group, which the checks have fitted
  // into 32 bits: only the axis count can still fail.
  if (shape.rank() <= max_u16 + 1 &&
      std::ranges::all_of(tiling.axes, [](const AxisTiling& a) { return a.shard_padding_multiple == 1; })) {
    return true;
  }
  // Slow path: bounds every shard of every axis and discards the results.
  const LayoutAxes axes(tiling, shape, checked);
  for (std::size_t j = 0; j < axes.rank(); ++j) {
    const auto axis = axes.axis(j);
    if (!axis) return false;
    for (std::uint32_t i = 0; i < axis->count; ++i) {
      if (!axis->shard(i)) return false;
    }
  }
  return true;
}

std::expected<ResolvedLayout, LayoutError> resolve_checked(const TensorTiling& tiling,
                                                           const TensorShape& shape,
                                                           const CheckedLayout& checked) {
  ResolvedLayout resolved;
  resolved.padded_shape = checked.padded;
  resolved.shape = shape.extents;
  resolved.tile_count = tiling.tile_count;
  resolved.replicas = tiling.replicas;
  // A linear layout keeps only its block size; its axes stay empty and per-tile counts come from
  // block arithmetic.
  if (checked.linear) {
    resolved.linear_block = tiling.axes.front().block_size;
    return resolved;
  }
  const LayoutAxes axes(tiling, shape, checked);
  // One ResolvedAxis per shape axis, tiled or not, indexed by axis number.
  resolved.axes.resize(axes.rank());
  for (std::size_t j = 0; j < axes.rank(); ++j) {
    OSTRAND_TRY(const AxisShards axis, axes.axis(j));
    ResolvedAxis& resolved_axis = resolved.axes[j];
    resolved_axis.stride = axis.stride;
    resolved_axis.shards.reserve(axis.count);
    for (std::uint32_t i = 0; i < axis.count; ++i) {
      OSTRAND_TRY(const ShardExtent shard, axis.shard(i));
      resolved_axis.shards.push_back(shard);
    }
  }
  return resolved;
}

// Whether two checked non-linear layouts of one shape resolve to the same shards, with the same
// stride wherever an axis has two or more shards, compared shard by shard without building either.
// A difference found early gives false whether or not the rest resolves; true needs every shard of
// both layouts to resolve, which the walk establishes.
bool same_resolved_shards(const TensorTiling& ta, const CheckedLayout& ca, const TensorTiling& tb,
                          const CheckedLayout& cb, const TensorShape& shape) {
  const LayoutAxes a(ta, shape, ca);
  const LayoutAxes b(tb, shape, cb);
  for (std::size_t j = 0; j < shape.rank(); ++j) {
    const auto x = a.axis(j);
    const auto y = b.axis(j);
    if (!x || !y || x->count != y->count) return false;
    // With one shard every tile holds shard 0 whatever the stride, so strides are compared only
    // from two shards up.
    if (x->count >= 2 && x->stride != y->stride) return false;
    for (std::uint32_t i = 0; i < x->count; ++i) {
      const auto sx = x->shard(i);
      const auto sy = y->shard(i);
      if (!sx || !sy || *sx != *sy) return false;
    }
  }
  return true;
}

// Padded size of a shard; a hand-built shard ending before its start counts as empty.
std::uint32_t padded_size(const ShardExtent& s) {
  return s.padded_end > s.start ? s.padded_end - s.start : 0;
}

// The shard of `axis` that tile `tile` holds, or nothing for an axis without shards or stride.
const ShardExtent* shard_of(const ResolvedAxis& axis, std::uint32_t tile) {
  if (axis.shards.empty() || axis.stride == 0) return nullptr;
  // E.g. stride 2 and 3 shards: tile 5 holds shard (5 / 2) mod 3 = 2.
  return &axis.shards[(tile / axis.stride) % axis.shards.size()];
}

}  // namespace

// --- Axes and strides ------------------------------------------------------------------------

std::optional<std::size_t> resolve_axis(const TensorAxis& axis, std::size_t rank) {
  // FromStart counts from 0 and FromEnd from 1 at the last axis; in rank 3, FromEnd{1} is axis 2,
  // while FromEnd{0} and FromStart{3} resolve to nothing.
  if (const auto* from_start = std::get_if<FromStart>(&axis)) {
    if (from_start->index < rank) return from_start->index;
  } else if (const auto* from_end = std::get_if<FromEnd>(&axis)) {
    if (from_end->index >= 1 && from_end->index <= rank) return rank - from_end->index;
  }
  return std::nullopt;
}

// A tiling without an explicit stride gets the product of replicas and the partitions of the
// tilings before it; e.g. replicas 2, then partitions 3 and 4, give strides 2 and 6. An explicit
// stride leaves that running product unchanged.
std::expected<SmallVector<std::uint32_t, 3>, LayoutError> TensorTiling::axis_strides() const {
  Strides strides;
  std::uint32_t product = replicas;
  for (const AxisTiling& a : axes) {
    const auto next = checked_mul<std::uint32_t>(product, a.partitions);
    if (!next) return std::unexpected(layout_error::TileCountOverflow{});
    const std::uint32_t stride = a.tile_stride.has_value() ? *a.tile_stride : product;
    if (stride == 0) return std::unexpected(layout_error::InvalidAxisTiling{});
    strides.push_back(stride);
    product = *next;
  }
  return strides;
}

// Accepts strides that, once sorted, form a mixed radix: the smallest divides replicas and each
// next stride equals the previous one times its partitions. E.g. replicas 1, stride 3 over 2
// partitions and stride 1 over 3: sorted (1,3), (3,2) fits. A stride off that chain, or a product
// overflowing 32 bits, gives false.
bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  const std::size_t count = std::min(tiling.axes.size(), strides.size());
  if (count == 0) return true;
  SmallVector<std::pair<std::uint32_t, std::uint16_t>, 3> pairs;
  for (std::size_t k = 0; k < count; ++k) pairs.emplace_back(strides[k], tiling.axes[k].partitions);
  // Equal pairs are indistinguishable, so the order among them has no effect.
  std::ranges::sort(pairs);
  const std::uint32_t smallest = pairs.front().first;
  if (smallest == 0 || tiling.replicas % smallest != 0) return false;
  std::uint32_t expected = smallest;
  for (const auto& [stride, partitions] : pairs) {
    if (stride != expected) return false;
    const auto next = checked_mul<std::uint32_t>(expected, partitions);
    if (!next) return false;
    expected = *next;
  }
  return true;
}

// Places one partition inside its padding group, lays out its blocks in the group's padded extent,
// then clips its real end to the group's data.
std::expected<ShardBounds, LayoutError> AxisTiling::shard_bounds(std::uint32_t padded_extent,
                                                                 std::uint32_t extent,
                                                                 std::uint32_t partition) const {
  using namespace layout_error;
  const std::uint16_t groups = padding_groups;
  if (groups == 0 || partition >= partitions || partitions % groups != 0 || padded_extent % groups != 0 ||
      extent % groups != 0) {
    return std::unexpected(IndivisibleAxisExtent{groups, partitions, extent});
  }
  const auto overflow = std::unexpected(PaddedExtentOverflow{0});
  const std::uint64_t group_real = extent / groups;
  const std::uint64_t per_group = partitions / groups;
  // Partitions are numbered group by group; with 6 partitions in 3 groups, partition 3 is local
  // partition 1 of group 1.
  const std::uint64_t group = partition / per_group;
  const std::uint64_t local = partition % per_group;
  const std::uint64_t group_padded = padded_extent / groups;
  // Resolution pads every group to whole blocks; a hand-made call may not.
  if (block_size == 0) return std::unexpected(InvalidAxisTiling{});
  if (group_padded % block_size != 0) {
    return std::unexpected(ExtentNotDivisible{0, static_cast<std::uint32_t>(group_padded), block_size});
  }

  // Blocks spread as evenly as possible, earlier partitions first.
  const std::uint64_t blocks = group_padded / block_size;
  const std::uint64_t quotient = blocks / per_group;
  const std::uint64_t remainder = blocks % per_group;
  const std::uint64_t first_block = local * quotient + std::min(remainder, local);
  const std::uint64_t block_count = quotient + (local < remainder ? 1 : 0);
  const std::uint64_t offset = first_block * block_size;
  const std::uint64_t size = block_count * block_size;
  // Computed in 64 bits; every value must fit 32 bits before it is narrowed.
  if (offset > max_u32 || size > max_u32) return overflow;

  std::uint64_t padded_size = size;
  if (shard_padding_multiple == 0) return std::unexpected(InvalidAxisTiling{});
  // Shard padding only extends the padded end; under Reject a size that is not a multiple fails.
  if (size % shard_padding_multiple != 0) {
    if (padding == Padding::Reject) {
      return std::unexpected(ShardNotDivisible{static_cast<std::uint32_t>(size), shard_padding_multiple});
    }
    padded_size = round_up(size, shard_padding_multiple);
    if (padded_size > max_u32) return overflow;
  }

  // Real data stops at the group's real extent, so trailing shards may be empty.
  const std::uint64_t base = group * group_real;
  const std::uint64_t start = base + offset;
  const std::uint64_t end = base + std::max(offset, std::min(group_real, offset + size));
  const std::uint64_t padded_end = start + padded_size;
  if (start > max_u32 || end > max_u32 || padded_end > max_u32) return overflow;
  return ShardBounds{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                     static_cast<std::uint32_t>(padded_end)};
}

// --- Resolution ------------------------------------------------------------------------------

std::expected<graph::Extents, LayoutError> Layout::padded_shape(const TensorShape& shape) const {
  // Runs only the checks; nothing is resolved or remembered.
  OSTRAND_TRY(CheckedLayout checked, check_layout(tiling, shape));
  return std::move(checked.padded);
}

std::uint64_t tiling_hash(const TensorTiling& tiling) {
  // Mixes the tile and replica counts, then two words per axis tiling. The variant index separates
  // FromStart from FromEnd of equal index, and an explicit stride enters as stride + 1 so that
  // none and zero differ.
  std::uint64_t h = (std::uint64_t{tiling.tile_count} << 16) | tiling.replicas;
  for (const AxisTiling& a : tiling.axes) {
    const std::uint64_t axis = std::visit(
        [](const auto& x) -> std::uint64_t {
          if constexpr (requires { x.index; }) {
            return x.index;
          } else {
            return 0;
          }
        },
        a.axis);
    h = h * 0x100000001b3ULL + ((a.axis.index() << 56) ^ (axis << 40) ^ (std::uint64_t{a.partitions} << 24) ^
                                (std::uint64_t{a.padding_groups} << 8) ^ a.block_size);
    h = h * 0x100000001b3ULL + ((std::uint64_t{a.padding_multiple} << 32) ^ a.shard_padding_multiple ^
                                (static_cast<std::uint64_t>(a.padding) << 62) ^
                                ((a.tile_stride ? std::uint64_t{*a.tile_stride} + 1 : 0) << 40));
  }
  return h;
}

namespace {

// A tiling with the shape it is resolved against.
struct ResolveKey {
  TensorTiling tiling;
  graph::Extents shape;
  bool operator==(const ResolveKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResolveKey, (), (tiling, shape))

struct ResolveKeyHash {
  // Seeds with the extent count so shapes of different rank start apart, folds in the tiling hash,
  // then a shift, multiply and shift carries high bits into the low bits.
  std::size_t operator()(const ResolveKey& key) const {
    std::uint64_t h = key.shape.size();
    for (const std::uint32_t extent : key.shape) h = h * 0x100000001b3ULL + extent;
    h = h * 0x100000001b3ULL + tiling_hash(key.tiling);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    return h ^ (h >> 33);
  }
};

// Each thread remembers the layouts it resolved lately: planning resolves the same few tilings of
// the same shapes over and over, and resolving walks every shard. The memo is emptied when it grows
// large, so it holds at most `resolve_memo_limit` entries.
constexpr std::size_t resolve_memo_limit = 4096;

std::expected<ResolvedLayout, LayoutError> resolve_uncached(const TensorTiling& tiling,
                                                            const TensorShape& shape) {
  OSTRAND_TRY(CheckedLayout checked, check_layout(tiling, shape));
  return resolve_checked(tiling, shape, checked);
}

}  // namespace

std::expected<std::shared_ptr<const ResolvedLayout>, LayoutError> Layout::resolve_shared(
    const TensorShape& shape) const {
  using Shared = std::expected<std::shared_ptr<const ResolvedLayout>, LayoutError>;
  // Per thread, so no locking is needed; failed resolutions are remembered too, so a bad tiling is
  // not checked again while it stays in the memo.
  thread_local absl::flat_hash_map<ResolveKey, Shared, ResolveKeyHash> memo;
  ResolveKey key{tiling, shape.extents};
  if (const auto it = memo.find(key); it != memo.end()) return it->second;
  auto resolved = resolve_uncached(tiling, shape);
  Shared shared = resolved ? Shared(std::make_shared<const ResolvedLayout>(std::move(*resolved)))
                           : Shared(std::unexpected(std::move(resolved.error())));
  // Cleared whole rather than evicted one entry at a time; records already handed out stay alive
  // through their shared_ptr.
  if (memo.size() >= resolve_memo_limit) memo.clear();
  memo.emplace(std::move(key), shared);
  return shared;
}

std::expected<ResolvedLayout, LayoutError> Layout::resolve(const TensorShape& shape) const {
  // Copies the shared record so that the caller gets its own ResolvedLayout.
  OSTRAND_TRY(const std::shared_ptr<const ResolvedLayout> resolved, resolve_shared(shape));
  return *resolved;
}

std::expected<std::vector<std::pair<std::uint16_t, ShardBox>>, LayoutError> Layout::shard_extents(
    const TensorShape& shape) const {
  OSTRAND_TRY(const std::shared_ptr<const ResolvedLayout> resolved, resolve_shared(shape));
  return resolved->shard_extents();
}

std::expected<std::vector<std::pair<std::uint16_t, ShardBox>>, LayoutError> ResolvedLayout::shard_extents()
    const {
  std::vector<std::pair<std::uint16_t, ShardBox>> boxes;
  if (!linear_block.has_value()) {
    // shard_of would return null for such an axis, so the layout is rejected before any box is
    // built.
    if (std::ranges::any_of(axes, [](const ResolvedAxis& a) { return a.shards.empty() || a.stride == 0; })) {
      return std::unexpected(layout_error::InvalidAxisTiling{});
    }
    boxes.reserve(tile_count);
    for (std::uint32_t t = 0; t < tile_count; ++t) {
      ShardBox box;
      for (const ResolvedAxis& axis : axes) box.push_back(*shard_of(axis, t));
      boxes.emplace_back(static_cast<std::uint16_t>(t), std::move(box));
    }
    return boxes;
  }

  // Linear: every tile's run of the flat row-major tensor, cut into pieces of at most one row.
  const std::size_t rank = shape.size();
  if (rank == 0) return std::unexpected(layout_error::InvalidAxisTiling{});
  if (rank > max_u16 + 1) return std::unexpected(layout_error::PaddedExtentOverflow{rank});
  const std::uint64_t row_length = shape.back();
  const auto last_axis = static_cast<std::uint16_t>(rank - 1);
  std::uint64_t offset = 0;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const std::uint64_t count = tile_elements(t);
    // A tile with elements implies a tensor with elements, so no extent is zero below.
    if (count == 0) continue;
    const std::uint64_t end = offset + count;
    const std::uint64_t first_row = offset / row_length;
    const std::uint64_t last_row = ceil_div(end, row_length) - 1;
    for (std::uint64_t row = first_row; row <= last_row; ++row) {
      ShardBox box(rank);
      std::uint64_t rest = row;
      // Decomposes the row number into leading coordinates, the last leading axis fastest, each as
      // a one-element extent.
      for (std::size_t i = rank - 1; i-- > 0;) {
        const auto coordinate = static_cast<std::uint32_t>(rest % shape[i]);
        rest /= shape[i];
        box[i] = ShardExtent{coordinate, coordinate + 1, coordinate + 1, static_cast<std::uint16_t>(i)};
      }
      // Only a run's first row may start mid-row, and only its last row may stop short of the row
      // end.
      const auto start = static_cast<std::uint32_t>(row == first_row ? offset % row_length : 0);
      const auto stop = static_cast<std::uint32_t>(row == last_row && end % row_length != 0 ? end % row_length
                                                                                            : row_length);
      box[rank - 1] = ShardExtent{start, stop, stop, last_axis};
      boxes.emplace_back(static_cast<std::uint16_t>(t), std::move(box));
    }
    offset = end;
  }
  return boxes;
}

std::uint64_t ResolvedLayout::tile_elements(std::uint32_t tile) const {
  if (tile >= tile_count) return 0;
  if (linear_block.has_value()) {
    const std::uint64_t block = *linear_block;
    if (block == 0) return 0;
    const std::uint64_t blocks = sat_product(shape) / block;
    // The first blocks mod tile_count tiles take one extra block; e.g. 7 blocks over 3 tiles give
    // 3, 2 and 2 blocks.
    return block * (blocks / tile_count + (tile < blocks % tile_count ? 1 : 0));
  }
  std::uint64_t elements = 1;
  for (const ResolvedAxis& axis : axes) {
    const ShardExtent* shard = shard_of(axis, tile);
    // The product of the tile's padded shard sizes; an axis with no shard for it makes the count
    // 0.
    elements = sat_mul(elements, shard != nullptr ? padded_size(*shard) : 0);
  }
  return elements;
}

void ResolvedLayout::tile_element_counts(std::vector<std::uint64_t>& counts) const {
  if (linear_block.has_value()) {
    counts.resize(tile_count);
    for (std::uint32_t t = 0; t < tile_count; ++t) counts[t] = tile_elements(t);
    return;
  }
  // Gives the same counts as tile_elements for every tile, but builds them axis by axis with one
  // pass over the tiles per axis.
  counts.assign(tile_count, 1);
  for (const ResolvedAxis& axis : axes) {
    // Matches shard_of returning null: every count becomes 0 and stays 0 through later axes.
    if (axis.shards.empty() || axis.stride == 0) {
      std::ranges::fill(counts, 0);
      continue;
    }
    // Tile t reads shard (t / stride) mod (shard count): `index` advances every `stride` tiles.
    std::size_t index = 0;
    std::uint32_t within = 0;
    for (std::uint64_t& count : counts) {
      count = sat_mul(count, padded_size(axis.shards[index]));
      if (++within == axis.stride) {
        within = 0;
        if (++index == axis.shards.size()) index = 0;
      }
    }
  }
}

std::uint64_t ResolvedLayout::maximum_tile_elements() const {
  if (linear_block.has_value()) {
    const std::uint64_t block = *linear_block;
    if (block == 0) return 0;
    // Tile 0 gets the most blocks, so for a nonzero tile count this equals tile_elements(0).
    return sat_mul(block, ceil_div(sat_product(shape) / block, tile_count));
  }
  std::uint64_t elements = 1;
  // Multiplies each axis's largest padded shard, taken per axis regardless of which tile holds it.
  for (const ResolvedAxis& axis : axes) elements = sat_mul(elements, axis.maximum_extent());
  return elements;
}

bool ResolvedLayout::has_empty_shards() const {
  return std::ranges::any_of(axes, [](const ResolvedAxis& axis) {
    // An empty shard holds no real data, though it may still span padding.
    return std::ranges::any_of(axis.shards, [](const ShardExtent& s) { return s.start == s.end; });
  });
}

std::uint32_t ResolvedAxis::maximum_extent() const {
  std::uint32_t largest = 0;
  for (const ShardExtent& s : shards) largest = std::max(largest, padded_size(s));
  return largest;
}

std::uint32_t ResolvedAxis::minimum_extent() const {
  // 0 for an axis without shards.
  if (shards.empty()) return 0;
  std::uint32_t smallest = padded_size(shards.front());
  for (const ShardExtent& s : shards) smallest = std::min(smallest, padded_size(s));
  return smallest;
}

namespace {
bool is_multiple(std::uint32_t size, std::uint32_t multiple) {
  // A zero multiple matches only size 0.
  return multiple == 0 ? size == 0 : size % multiple == 0;
}
}  // namespace

bool ResolvedAxis::extents_are_multiple_of(std::uint32_t multiple) const {
  return std::ranges::all_of(shards,
                             [&](const ShardExtent& s) { return is_multiple(padded_size(s), multiple); });
}

bool ResolvedAxis::complete_panels_except_tail(std::uint32_t panel) const {
  // The last shard may be a partial panel; with fewer than two shards there is nothing before it
  // to test.
  if (shards.size() < 2) return true;
  return std::all_of(shards.begin(), shards.end() - 1,
                     [&](const ShardExtent& s) { return is_multiple(padded_size(s), panel); });
}

// --- Tiling transformations ------------------------------------------------------------------

const AxisTiling* axis_entry(const TensorTiling& tiling, std::size_t axis, std::size_t rank) {
  // Returns the first tiling that resolves to `axis` at `rank`, or null when the axis is untiled.
  for (const AxisTiling& entry : tiling.axes) {
    if (resolve_axis(entry.axis, rank) == axis) return &entry;
  }
  return nullptr;
}

AxisTiling* axis_entry(TensorTiling& tiling, std::size_t axis, std::size_t rank) {
  return const_cast<AxisTiling*>(axis_entry(std::as_const(tiling), axis, rank));
}

std::optional<AxisTiling> axis_tiling(const TensorType& type, std::size_t axis) {
  if (const AxisTiling* entry = axis_entry(type.format.layout.tiling, axis, type.shape.rank())) return *entry;
  return std::nullopt;
}

bool same_distribution(const TensorType& a, const TensorType& b) {
  const TensorTiling& ta = a.format.layout.tiling;
  const TensorTiling& tb = b.format.layout.tiling;
  // A match needs one shape and one tile count, and both layouts must pass the checks with equal
  // padded extents.
  if (a.shape != b.shape || ta.tile_count != tb.tile_count) return false;
  const auto ca = check_layout(ta, a.shape);
  const auto cb = check_layout(tb, b.shape);
  if (!ca || !cb || ca->padded != cb->padded) return false;
  if (ta.replicas == tb.replicas && ta.axes == tb.axes) {
    // Equal tilings on equal shapes: both resolve, or neither does.
    return shards_resolve(ta, a.shape, *ca);
  }
  // A linear layout has no resolved axes to compare: it matches only an equal tiling.
  if (ca->linear || cb->linear) return false;
  // Tilings spelled differently, such as explicit versus default strides, still match when every
  // axis yields the same shards and strides.
  return same_resolved_shards(ta, *ca, tb, *cb, a.shape);
}

std::optional<TensorTiling> project_tiling(const TensorType& source, AxisProjection projection) {
  const TensorTiling& tiling = source.format.layout.tiling;
  const auto strides = tiling.axis_strides();
  if (!strides) return std::nullopt;
  // The tile count is kept: each dropped axis multiplies the replicas, so replicas x kept
  // partitions still equals it.
  TensorTiling projected{tiling.tile_count, tiling.replicas, {}};
  for (std::size_t k = 0; k < strides->size(); ++k) {
    const AxisTiling& a = tiling.axes[k];
    const auto axis = resolve_axis(a.axis, source.shape.rank());
    if (!axis) return std::nullopt;
    if (const auto target = projection(*axis)) {
      const auto index = narrow<std::uint16_t>(*target);
      const auto stride = narrow<std::uint16_t>((*strides)[k]);
      if (!index || !stride) return std::nullopt;
      // A kept tiling makes its source stride explicit. E.g. replicas 1, axis 0 in 2 (stride 1),
      // axis 1 in 3 (stride 2): dropping axis 1 gives replicas 3, which would make axis 0's
      // default stride 3; the explicit 1 keeps tile t on shard t mod 2.
      AxisTiling carried = a;
      carried.axis = FromStart{*index};
      carried.tile_stride = *stride;
      projected.axes.push_back(carried);
    } else {
      // The axis disappears: its shards become copies of the same data.
      const auto replicas = checked_mul<std::uint16_t>(projected.replicas, a.partitions);
      if (!replicas) return std::nullopt;
      projected.replicas = *replicas;
    }
  }
  return projected;
}

std::optional<TensorTiling> broadcast_operand_tiling(const TensorShape& operand, const TensorType& result) {
  const std::size_t rank = result.shape.rank();
  if (operand.rank() > rank) return std::nullopt;
  // Operand axes line up with the result's trailing axes, as in broadcasting; each must be 1 or
  // equal to the result extent it faces.
  const std::size_t leading = rank - operand.rank();
  for (std::size_t i = 0; i < operand.rank(); ++i) {
    if (operand[i] != 1 && operand[i] != result.shape[leading + i]) return std::nullopt;
  }
  // Same shape: the result tiling applies unchanged.
  if (operand == result.shape) return result.format.layout.tiling;
  return project_tiling(result, [&](std::size_t axis) -> std::optional<std::size_t> {
    // A result axis is kept only where the operand spans it fully; leading axes and size-1 operand
    // axes drop into replicas. E.g. result 4 x 8 tiled on both axes, operand 8: axis 0 drops and
    // axis 1 becomes operand axis 0.
    if (axis < leading || operand[axis - leading] != result.shape[axis]) return std::nullopt;
    return axis - leading;
  });
}

// --- Debug text ------------------------------------------------------------------------------

}  // namespace ostrand::tensor
