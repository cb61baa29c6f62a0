/*
 * Builds single typed transforms between tensor types and searches for chains of them. edge()
 * either makes a Redistribute that moves data to another tiling or memory class, or an in-place
 * Cast, Pack or CastAndPack. With equivalence enabled, it can instead make an Alias. Each edge is
 * priced by the cost model and held above a floor, and a missing kernel or model price is recorded
 * as an assumption with a fourfold conservative bound. enumerate_conversions builds a small node
 * set from the endpoints, fills an edge matrix lazily through a ConversionMemo, runs a depth-first
 * search for simple paths, then sorts, prunes dominated paths and truncates. ConversionCache
 * stores each endpoint pair's result on top of one memo.
 */
#include "planner/optimistic/conversion.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <tuple>

#include <fmt/format.h>

#include "estimate/cost_model.hpp"
#include "estimate/tensor.hpp"
#include "planner/casts.hpp"
#include "tensor/resolved.hpp"
#include "util/small_vector.hpp"

namespace ostrand::planner::optimistic {

namespace {

using tensor::Amp;
using tensor::AmpOrder;
using tensor::ElementOrder;
using tensor::Precision;
using tensor::TensorType;

// Cycle counts from this value up mean the cost model has no estimate.
constexpr std::uint64_t no_estimate_threshold = (std::uint64_t{1} << 60) - 1;

// log2 of the element size: bytes shifted right by it give elements.
std::uint32_t precision_tag(const Precision& p) {
  // countr_zero equals log2 only for power-of-two byte sizes; F16 with 2 bytes gives 1, so 4096
  // bytes >> 1 is 2048 elements.
  return static_cast<std::uint32_t>(std::countr_zero(tensor::element_bytes(p)));
}

template <class P>
bool is(const Precision& p) {
  return std::holds_alternative<P>(p);
}

bool is_row_major(const ElementOrder& order) {
  return std::holds_alternative<tensor::RowMajor>(order);
}

bool is_amp(const ElementOrder& order, AmpOrder which) {
  const auto* amp = std::get_if<Amp>(&order);
  return amp != nullptr && amp->order == which;
}

// The tiling and memory class agree; the element order is not part of it.
bool same_layout(const tensor::Layout& a, const tensor::Layout& b) {
  return a.tiling == b.tiling && a.memory_class == b.memory_class;
}

// The layout resolved per axis (not a linear run) with at least `minimum_axes` axes.
std::optional<tensor::ResolvedLayout> sharded(const TensorType& t, std::size_t minimum_axes) {
  // An empty result, a linear run or too few axes all count as not sharded, so callers reject the
  // type.
  auto resolved = t.format.layout.resolve(t.shape);
  if (!resolved || resolved->linear_block.has_value() || resolved->axes.size() < minimum_axes) {
    return std::nullopt;
  }
  return std::move(*resolved);
}

// Whether a same-precision order change from `a` to `b` has a packing kernel.
bool has_pack_kernel(const TensorType& a, const TensorType& b) {
  // Word unpacking covers AMP Left to row-major at any precision. The remaining pack kernels exist
  // only for F16 targets, and edge calls this only when the precision is kept.
  if (word_unpack(a, b)) return true;
  if (!is<tensor::F16>(b.format.precision)) return false;
  const ElementOrder& from = a.format.layout.order;
  const ElementOrder& to = b.format.layout.order;
  // From row-major, packing reaches AMP Left, AMP TransposedRight or a Matrix-kind BlockMajor.
  // Otherwise the kernel must unpack into row-major from any BlockMajor or from AMP TransposedLeft
  // or Output.
  if (is_row_major(from)) {
    if (is_amp(to, AmpOrder::Left) || is_amp(to, AmpOrder::TransposedRight)) return true;
    const auto* block = std::get_if<tensor::BlockMajor>(&to);
    return block != nullptr && block->order.kind == tensor::BlockMajorKind::Matrix;
  }
  if (!is_row_major(to)) return false;
  return std::holds_alternative<tensor::BlockMajor>(from) || is_amp(from, AmpOrder::TransposedLeft) ||
         is_amp(from, AmpOrder::Output);
}

// Whether a same-order precision change from `a` to `b` has a cast kernel.
bool has_cast_kernel(const TensorType& a, const TensorType& b) {
  const Precision& from = a.format.precision;
  const Precision& to = b.format.precision;
  // Outside row-major order, any conversion touching F8F143 takes this narrow branch. In row-major
  // order, F8F143 and F32 sources cast to any precision and F16 casts only to F8F143, so F16 to
  // F32 has no kernel.
  if (!is_row_major(a.format.layout.order) && (is<tensor::F8F143>(from) || is<tensor::F8F143>(to))) {
    // Ordered 8-bit casts run only F16 to F8F143, in the layout the cast kernel processes.
    return is<tensor::F16>(from) && is<tensor::F8F143>(to) && cast_layout(a) == b.format.layout;
  }
  return is<tensor::F8F143>(from) || is<tensor::F32>(from) ||
         (is<tensor::F16>(from) && is<tensor::F8F143>(to));
}

// Row-major F16 cast straight into the AMP Left F8F143 layout its producer would emit.
bool has_cast_and_pack_kernel(const TensorType& a, const TensorType& b) {
  return is_row_major(a.format.layout.order) && is<tensor::F16>(a.format.precision) &&
         is<tensor::F8F143>(b.format.precision) && is_amp(b.format.layout.order, AmpOrder::Left) &&
         producer_layout(a, b.format) == b.format.layout;
}

}  // namespace

bool equivalent(const TensorType& a, const TensorType& b) {
  // Only a same-precision swap between row-major and AMP Left can be a reinterpretation; any other
  // order pair is rejected before the layout is resolved.
  if (a.format.precision != b.format.precision) return false;
  const ElementOrder& x = a.format.layout.order;
  const ElementOrder& y = b.format.layout.order;
  if (!((is_row_major(x) && is_amp(y, AmpOrder::Left)) || (is_amp(x, AmpOrder::Left) && is_row_major(y)))) {
    return false;
  }
  // At least two axes are needed so there is a row axis besides the last one.
  const auto resolved = sharded(a, 2);
  if (!resolved) return false;
  const std::size_t n = resolved->axes.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto& shards = resolved->axes[i].shards;
    if (shards.empty()) return false;
    for (const tensor::ShardExtent& s : shards) {
      // padded_end - start of 1 means each shard holds one padded index along that axis: shards
      // [0,1) and [1,2) pass, while [0,2) fails.
      if (s.padded_end - s.start != 1) return false;
    }
  }
  // Whole AMP vectors along the rows: 32 elements for F8F143, 16 for F16 and F32.
  const std::uint32_t vector = is<tensor::F8F143>(a.format.precision) ? 32 : 16;
  // For F16, 16 elements of 2 bytes fill one 32-byte vector, so last-axis extents of 48 pass and
  // 40 fail.
  return resolved->axes[n - 1].extents_are_multiple_of(vector);
}

bool word_unpack(const TensorType& a, const TensorType& b) {
  if (a.format.precision != b.format.precision) return false;
  if (!is_amp(a.format.layout.order, AmpOrder::Left) || !is_row_major(b.format.layout.order)) return false;
  // 4 >> tag gives the elements per 32-bit word: 4 for one-byte elements, 2 for F16 and 1 for F32,
  // so F32 only needs resolvable sharding.
  const std::uint32_t word = 4U >> precision_tag(a.format.precision);
  // Both endpoints must resolve with per-axis shards whose last-axis extents are whole words; a
  // linear run on either side fails.
  for (const TensorType* t : {&a, &b}) {
    const auto resolved = sharded(*t, 1);
    if (!resolved || !resolved->axes.back().extents_are_multiple_of(word)) return false;
  }
  return true;
}

std::optional<Transform> edge(const TensorType& a, const TensorType& b, bool use_equivalence) {
  // Prices with a default-constructed IPU21 model.
  return edge(a, b, use_equivalence, estimate::Ipu21CostModel{});
}

std::optional<Transform> edge(const TensorType& a, const TensorType& b, bool use_equivalence,
                              const estimate::CostModel& model) {
  const tensor::Layout& la = a.format.layout;
  const tensor::Layout& lb = b.format.layout;
  const Precision& pa = a.format.precision;
  const Precision& pb = b.format.precision;
  // layout_kept ignores element order, so an order change alone still counts as keeping the
  // layout.
  const bool layout_kept = same_layout(la, lb);
  const bool order_kept = la.order == lb.order;
  const bool precision_kept = pa == pb;

  // A transform changes the layout or the precision, never both.
  if (pa.index() == pb.index() && !layout_kept) {
    // Same precision alternative but a new tiling or memory class: this is allowed only as a pure
    // move, with equal precision values and either the same order or a word unpack, so one
    // transform never moves and casts at once.
    if (!precision_kept || !(order_kept || word_unpack(a, b))) return std::nullopt;
  }
  // Different precision alternatives must share tiling and memory class.
  if (pa.index() != pb.index() && !layout_kept) return std::nullopt;

  const std::uint64_t sa = estimate::maximum_shard_bytes(a);
  const std::uint64_t sb = estimate::maximum_shard_bytes(b);
  // Starts as a Redistribute with value-initialised cycles and no assumptions; the later branches
  // overwrite the kind.
  Transform t{a, b, {}, {}, TransformKind::Redistribute};

  if (!layout_kept) {
    // A same-order move is priced as a direct copy; an order change, reachable here only through
    // word_unpack, is priced as a copy through row-major.
    const std::uint64_t r =
        model
            .rearrangement_cost(
                a.shape, pa,
                order_kept ? estimate::CopyPolicy::SameOrder : estimate::CopyPolicy::ThroughRowMajor, la, lb)
            .cycles;
    // The floor charges one cycle per four bytes of the larger shard plus 600 fixed cycles: shards
    // of 4096 and 2048 bytes give 1024 + 600 = 1624.
    const std::uint64_t floor = sat_add(ceil_div(std::max(sa, sb), 4), 600);
    if (r < no_estimate_threshold) {
      const std::uint64_t cycles = std::max(r, floor);
      t.cycles = {cycles, cycles};
    } else {
      // An unpriceable move keeps the floor as its optimistic bound and four times it as its
      // conservative bound, {1624, 6496} in the example above, flagged by MissingCostModel.
      t.cycles = {floor, sat_mul(4, floor)};
      t.assumptions.insert(assumption::MissingCostModel{});
    }
    return t;
  }

  // Reached only with the layout kept. An equivalent pair becomes an Alias with value-initialised
  // cycles, resting on MissingEquivalenceRule.
  if (use_equivalence && equivalent(a, b)) {
    t.kind = TransformKind::Alias;
    t.assumptions.insert(assumption::MissingEquivalenceRule{});
    return t;
  }

  bool supported = false;
  if (order_kept) {
    // Identical tiling, memory class, order and precision leave nothing to do, so there is no
    // edge.
    if (precision_kept) return std::nullopt;
    t.kind = TransformKind::Cast;
    supported = has_cast_kernel(a, b);
  } else if (!precision_kept) {
    t.kind = TransformKind::CastAndPack;
    supported = has_cast_and_pack_kernel(a, b);
  } else {
    t.kind = TransformKind::Pack;
    supported = has_pack_kernel(a, b);
  }

  // The kernel estimate: one pass over the source elements or the moved words, whichever is more.
  const std::uint64_t moved_words = ceil_div(sat_add(sa, sb), 8);
  // The estimate takes the larger of source elements over 8 and total bytes over 8, then adds the
  // 330-cycle launch. An F16 source of 4096 bytes and a destination of 2048 bytes give max(2048/8,
  // 6144/8) + 330 = 1098.
  const std::uint64_t c = sat_add(std::max(ceil_div(sa >> precision_tag(pa), 8), moved_words), 330);
  if (!supported) {
    // Without a kernel the estimate becomes {c, 4c}, such as {1098, 4392}, and the missing kernel
    // is named by both precisions and orders.
    t.cycles = {c, sat_mul(4, c)};
    t.assumptions.insert(
        assumption::MissingKernel{fmt::format("{} {} -> {} {}", pa, la.order, pb, lb.order)});
  } else if (t.kind == TransformKind::Pack) {
    // A supported pack is never cheaper than either the rearrangement model or the one-pass
    // estimate c; the larger sets both bounds.
    const std::uint64_t cycles = std::max(
        model.rearrangement_cost(a.shape, pa, estimate::CopyPolicy::ThroughRowMajor, la, lb).cycles, c);
    t.cycles = {cycles, cycles};
  } else {
    // Cast and CastAndPack are priced by the model's cast cycles for the target format, again
    // floored by c.
    const std::uint64_t cycles = std::max(model.cast_format_cycles(a, b.format), c);
    t.cycles = {cycles, cycles};
  }
  return t;
}

namespace {

// Marks the first precision change of a path that casts F16 into F8F143 across tilings when the
// producer cannot emit a layout that makes the cast cheap: the cast is assumed eligible anyway.
void mark_eligibility(ConversionPath& path, const TensorType& from, const TensorType& to) {
  // Only transforms before the first Redistribute are examined, and only the first precision
  // change among them can be marked. The F16-to-F8F143 test reads the path's endpoints, so it
  // gives the same answer for every path of one search.
  for (Transform& t : path.transforms) {
    if (t.kind == TransformKind::Redistribute) return;
    if (t.from.format.precision == t.to.format.precision) continue;
    if (is<tensor::F16>(from.format.precision) && is<tensor::F8F143>(to.format.precision) &&
        from.format.layout.tiling != to.format.layout.tiling && !producer_layout(from, to.format)) {
      t.assumptions.insert(assumption::ConversionEligibility{});
      path.assumptions.insert(assumption::ConversionEligibility{});
    }
    return;
  }
}

// One pending state of the depth-first search: the node reached, the nodes visited so far so paths
// stay simple, and the transforms taken. Five inline slots hold the start node plus up to four
// steps.
struct SearchEntry {
  std::size_t node = 0;
  SmallVector<std::size_t, 5> visited;
  ConversionPath path;
};

}  // namespace

const std::optional<Transform>& ConversionMemo::edge(const TensorType& a, const TensorType& b,
                                                     bool use_equivalence) {
  // Results with and without equivalence are kept apart, because the same pair yields an Alias
  // only with equivalence.
  auto& edges = edges_[use_equivalence ? 1 : 0];
  // The lookup goes through references, and only a miss copies the pair into a key. The returned
  // reference points into an absl flat_hash_map, whose elements move on rehash, so callers in this
  // file copy the transform before the next call.
  auto found = edges.find(PairView(a, b));
  if (found == edges.end())
    found = edges
                .emplace(Pair(a, b), model_ != nullptr ? optimistic::edge(a, b, use_equivalence, *model_)
                                                       : optimistic::edge(a, b, use_equivalence))
                .first;
  return found->second;
}

bool ConversionMemo::equivalent(const TensorType& a, const TensorType& b) {
  auto found = equivalent_.find(PairView(a, b));
  if (found == equivalent_.end()) found = equivalent_.emplace(Pair(a, b), optimistic::equivalent(a, b)).first;
  return found->second;
}

// Keyed by type alone: tile_count is not part of the key, so one memo must serve a single tile
// count.
bool ConversionMemo::valid(const TensorType& type, std::uint16_t tile_count) {
  auto found = valid_.find(type);
  if (found == valid_.end()) found = valid_.emplace(type, valid_tensor(type, tile_count)).first;
  return found->second;
}

std::expected<std::vector<ConversionPath>, SearchError> enumerate_conversions(const TensorType& from,
                                                                              const TensorType& to,
                                                                              std::uint16_t tile_count,
                                                                              const SearchLimits& limits) {
  ConversionMemo memo;
  return enumerate_conversions(from, to, tile_count, limits, memo);
}

std::expected<std::vector<ConversionPath>, SearchError> enumerate_conversions(const TensorType& from,
                                                                              const TensorType& to,
                                                                              std::uint16_t tile_count,
                                                                              const SearchLimits& limits,
                                                                              ConversionMemo& memo) {
  // More than 4 steps is rejected; a four-step path visits five nodes, the inline capacity of
  // SearchEntry::visited. A path limit of zero is an error, not an empty answer.
  if (from.shape != to.shape || !memo.valid(from, tile_count) || !memo.valid(to, tile_count) ||
      limits.max_conversion_steps < 1 || limits.max_conversion_steps > 4 ||
      limits.max_conversion_paths == 0) {
    return std::unexpected(invalid("invalid conversion endpoints or search limits"));
  }
  // Equal endpoints give one empty path without a search.
  if (from == to) return std::vector<ConversionPath>{ConversionPath{}};

  // The endpoints, then every valid mix of their layouts, orders and precisions.
  std::vector<TensorType> nodes = {from, to};
  // l picks the tiling and memory class, o the order and p the precision, each from either
  // endpoint. Mixes that fail valid or repeat an existing node are dropped. nodes[0] and nodes[1]
  // stay the endpoints, which the search below relies on.
  for (const TensorType* l : {&from, &to}) {
    for (const TensorType* o : {&from, &to}) {
      for (const TensorType* p : {&from, &to}) {
        TensorType mixed{from.shape,
                         {p->format.precision, tensor::Layout{o->format.layout.order, l->format.layout.tiling,
                                                              l->format.layout.memory_class}}};
        if (memo.valid(mixed, tile_count) && std::ranges::find(nodes, mixed) == nodes.end()) {
          nodes.push_back(std::move(mixed));
        }
      }
    }
  }

  // The transforms between two nodes, computed when the search first needs them.
  const std::size_t n = nodes.size();
  // Slots stay empty until first asked for, so pairs the search never reaches make no edge call.
  std::vector<std::optional<SmallVector<Transform, 2>>> edges(n * n);
  auto edges_of = [&](std::size_t i, std::size_t j) -> const SmallVector<Transform, 2>& {
    auto& slot = edges[i * n + j];
    if (!slot) {
      slot.emplace();
      // A slot holds the plain edge and, for an equivalent pair, the edge computed with
      // equivalence too, so one pair can carry both a priced transform and an Alias.
      if (const auto& t = memo.edge(nodes[i], nodes[j], false)) slot->push_back(*t);
      if (memo.equivalent(nodes[i], nodes[j])) {
        if (const auto& t = memo.edge(nodes[i], nodes[j], true)) slot->push_back(*t);
      }
    }
    return *slot;
  };

  // Every simple path from node 0 to node 1 of at most max_conversion_steps transforms. A path that
  // has reached the target precision keeps it.
  std::vector<ConversionPath> results;
  std::vector<SearchEntry> stack;
  stack.push_back(SearchEntry{0, {0}, {}});
  while (!stack.empty()) {
    SearchEntry entry = std::move(stack.back());
    stack.pop_back();
    // Reaching node 1 completes a path; it is never extended past the target.
    if (entry.node == 1) {
      results.push_back(std::move(entry.path));
      continue;
    }
    if (entry.path.transforms.size() >= limits.max_conversion_steps) continue;
    // Once a path has the target precision, only nodes with that precision may follow, so no path
    // casts away from it and back.
    const bool at_target_precision = nodes[entry.node].format.precision == to.format.precision;
    // A path one transform short of the limit can only end at the target.
    const bool last_step = entry.path.transforms.size() + 1 == limits.max_conversion_steps;
    // j starts at 1 because node 0 is always visited. With max_conversion_steps 2, a path of one
    // transform has last_step set, so only j == 1 is tried before the break.
    for (std::size_t j = 1; j < n; ++j) {
      if (last_step && j != 1) break;
      if (std::ranges::find(entry.visited, j) != entry.visited.end()) continue;
      if (at_target_precision && nodes[j].format.precision != to.format.precision) continue;
      for (const Transform& t : edges_of(entry.node, j)) {
        // Each pushed entry copies visited and path, so sibling branches share no state.
        SearchEntry next{j, entry.visited, entry.path};
        next.visited.push_back(j);
        next.path.extend(t);
        stack.push_back(std::move(next));
      }
    }
  }

  for (ConversionPath& path : results) mark_eligibility(path, from, to);

  // The stable sort keeps discovery order among full ties; paths tied on both cycle bounds are
  // ordered by fewer transforms.
  std::ranges::stable_sort(results, {}, [](const ConversionPath& p) {
    return std::tuple(p.cycles.optimistic, p.cycles.conservative, p.transforms.size());
  });

  // A path is dominated by a kept one that is no dearer in either field and rests on a subset of
  // its assumptions; equal paths collapse onto the first.
  std::vector<ConversionPath> kept;
  for (ConversionPath& path : results) {
    // A cheaper path does not hide a dearer one that rests on fewer assumptions: a kept {1000,
    // 4000} with MissingKernel does not dominate an assumption-free {1200, 1200}. includes
    // requires both assumption sets sorted by one order.
    const bool dominated = std::ranges::any_of(kept, [&](const ConversionPath& k) {
      return k.cycles.optimistic <= path.cycles.optimistic &&
             k.cycles.conservative <= path.cycles.conservative &&
             std::ranges::includes(path.assumptions, k.assumptions);
    });
    if (!dominated) kept.push_back(std::move(path));
  }

  // The predicate marks assumption-free paths as the baseline that truncate_with_baseline keeps
  // beyond the limit.
  return truncate_with_baseline(std::move(kept), limits.max_conversion_paths,
                                [](const ConversionPath& p) { return p.assumptions.empty(); });
}

std::expected<ConversionCache::Paths, SearchError> ConversionCache::get(const TensorType& from,
                                                                        const TensorType& to) {
  // Counts hits and misses alike.
  ++requests_;
  if (const auto found = paths_.find(KeyView(from, to)); found != paths_.end()) return found->second;
  auto paths = enumerate_conversions(from, to, tile_count_, limits_, memo_);
  // An error leaves no entry, so a failing pair is enumerated again on its next request.
  if (!paths) return std::unexpected(std::move(paths).error());
  // Stored and returned as one shared immutable vector, so every hit hands out the same list
  // without copying it.
  auto shared = std::make_shared<const std::vector<ConversionPath>>(std::move(*paths));
  paths_.emplace(Key(from, to), shared);
  return shared;
}

}  // namespace ostrand::planner::optimistic
