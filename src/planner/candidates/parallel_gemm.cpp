/*
 * Builds and prunes parallel-reduction GEMM plan candidates for one orientation. The generator
 * enumerates grids of inner, column and row partitions over the tiles and scores each with a cheap
 * proxy of compute, data movement, memory and idle tiles. It keeps the proxy Pareto frontier, or
 * only the grids a constraint names. Each surviving grid is expanded into plans over weight memory
 * classes, result distributions, output tile orders, operand and reduction stagings and optional
 * packed outputs. Retention then lowers every plan through the fragment cache, keeps the
 * non-dominated plans of each interface and picks about a limit of them by fit, demands and
 * diversity, plus companions. A per-thread memo keyed on the generator's inputs returns earlier
 * results without regenerating.
 */
#include "planner/candidates/parallel_gemm.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <tuple>

#include <absl/container/flat_hash_map.h>

#include "planner/catalogue.hpp"
#include "tensor/resolved.hpp"
#include "util/event.hpp"
#include "util/hash.hpp"
#include "util/parallel.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner::candidates {

using tensor::AxisTiling;
using tensor::FromEnd;
using tensor::Layout;
using tensor::MemoryClass;
using tensor::Padding;
using tensor::TensorShape;
using tensor::TensorType;

namespace {

// Target name under which the debug event with the generation counts is emitted.
constexpr std::string_view event_target = "ostrand::planner::candidates";
// Cap for every partition count and column-group count that ends up in a 16-bit plan field.
constexpr std::uint64_t u16_max = std::numeric_limits<std::uint16_t>::max();
// The proxy memory limits are fixed figures of the IPU21 tile, not the configured budget: the
// whole tile, and the part of it one interleaved region may take.
constexpr std::uint64_t proxy_tile_bytes = 586960;
// Also serves retention as the threshold on a plan's largest standard allocation (see `fits` and
// `memory_excess`).
constexpr std::uint64_t interleaved_limit = 424880;

// The first axis tiling of `layout` named FromEnd(`index`).
AxisTiling* from_end_tiling(Layout& layout, std::uint16_t index) {
  // Compares the axis name literally, so a tiling that names the same axis by a positive index
  // does not match; returns null when none matches.
  for (AxisTiling& a : layout.tiling.axes) {
    if (a.axis == tensor::TensorAxis{FromEnd{index}}) return &a;
  }
  return nullptr;
}

// The first axis tiling of `layout` that resolves to `axis` in a tensor of rank `rank`.
AxisTiling* resolving_tiling(Layout& layout, std::size_t axis, std::size_t rank) {
  // Unlike `from_end_tiling`, resolves every axis name against `rank`, so both positive and
  // from-end names match the same axis.
  for (AxisTiling& a : layout.tiling.axes) {
    if (tensor::resolve_axis(a.axis, rank) == axis) return &a;
  }
  return nullptr;
}

// Makes the axis hold whole zero-padded blocks of `block`; a null tiling (axis absent from the
// layout) is left alone so callers need not check.
void pad_to_blocks(AxisTiling* tiling, std::uint32_t block) {
  if (tiling == nullptr) return;
  tiling->block_size = block;
  tiling->padding_multiple = block;
  tiling->padding = Padding::Zero;
}

// Rounds odd values up by one: 7 becomes 8, while 8 stays 8.
std::uint32_t round_up_even(std::uint32_t value) {
  return value + (value % 2);
}

// Clamps rather than wraps: 70000 becomes 65535, where a plain cast would give 4464.
std::uint16_t saturate_u16(std::uint64_t value) {
  return static_cast<std::uint16_t>(std::min(value, u16_max));
}

// A zero `multiple` accepts only zero, which avoids dividing by zero: (0, 0) is true, (4, 0)
// false.
bool multiple_of(std::uint64_t value, std::uint64_t multiple) {
  return multiple == 0 ? value == 0 : value % multiple == 0;
}

// The figures every step of the generator shares.
struct GemmQuantities {
  // Stays 1 for rank-2 operands; the generator overwrites it with the product of the left
  // operand's leading extents.
  std::uint64_t batch = 1;          // B: product of the leading extents
  // ceil(inner extent / E); the generator gives up when this exceeds 65535.
  std::uint64_t inner_blocks = 0;   // KB
  // 32 for the FP8 multiply, 16 otherwise.
  std::uint64_t elements = 16;      // E: inner elements per block
  // Bytes per multiplied element, taken from the family's multiply precision.
  std::uint64_t element_size = 2;   // s
  // The left operand's rows in the normal orientation and the right operand's columns in the
  // transposed one.
  std::uint64_t rows = 0;           // Y
  // The other output extent, swapped with `rows` in the transposed orientation.
  std::uint64_t columns = 0;        // X
  // ceil(X / 16): the column extent counted in groups of 16.
  std::uint64_t column_groups = 0;  // W
};

// One grid of step 1 before scoring.
struct GridChoice {
  // Row partitions, at most 65535 and never more than the tiles left after k * c.
  std::uint64_t rows;                // r
  // Column groups the grid covers: W, or the padded grouped width for a grouped-output grid.
  std::uint64_t column_groups;       // v
  // Rows each row partition holds, before multiplying by the batch.
  std::uint64_t rows_per_partition;  // a
  // True when the grid serves the grouped-output request; group_last_axes then reshapes its plans.
  bool grouped;
};

// Returns a proxy only when the grid is usable: rows exist, at least half the tiles work, every
// inner partition gets blocks and the memory figures fit the proxy limits. Each figure uses
// saturating arithmetic, so huge shapes produce capped figures, not wrapped ones.
std::optional<ParallelGridProxy> score(const GemmQuantities& g, std::uint64_t tiles, std::uint64_t k,
                                       std::uint64_t c, const GridChoice& choice) {
  const std::uint64_t r = choice.rows;
  if (r == 0) return std::nullopt;
  // The generator picks r no larger than tiles / k / c, so `used` never exceeds `tiles` and
  // `idle_tiles` below cannot wrap.
  const std::uint64_t used = k * c * r;
  // A grid must occupy at least half of the tiles.
  if (used < ceil_div(tiles, 2)) return std::nullopt;
  const std::uint64_t a = choice.rows_per_partition;
  // q is the inner blocks per inner partition; `groups` below is the 16-column groups per column
  // partition.
  const std::uint64_t q = ceil_div(g.inner_blocks, k);
  const std::uint64_t groups = ceil_div(choice.column_groups, c);
  // The last inner partition would be empty.
  if (sat_mul(q, k - 1) >= g.inner_blocks) return std::nullopt;

  const std::uint64_t batch_rows = sat_mul(g.batch, a);
  ParallelGridProxy proxy;
  // Compute grows with every (column group, inner block) pair, each costing 4 cycles per batched
  // row plus a fixed 160.
  proxy.compute = sat_product(groups, q, sat_add(sat_mul(4, batch_rows), 160));
  // Movement counts loading q blocks of left rows and weights, plus sending the partial results of
  // the other k - 1 inner partitions to be reduced.
  proxy.movement = sat_add(sat_product(q, sat_add(groups, a)), sat_product(a, k - 1, groups));
  const std::uint64_t left_bytes = sat_product(q, batch_rows, g.elements, g.element_size);
  const std::uint64_t weight_bytes = sat_product(groups, q, 16, g.elements, g.element_size);
  const std::uint64_t partial_bytes = sat_product(32, batch_rows, groups);
  // Partial results take 32 bytes per batched row and column group; the fourfold partial figure is
  // a floor on memory however small the operands are.
  proxy.memory = std::max(sat_sum(left_bytes, weight_bytes, partial_bytes), sat_mul(4, partial_bytes));
  // Two limits apply: the whole tile for everything, and the interleaved part for weights plus
  // partials.
  if (proxy.memory > proxy_tile_bytes || sat_add(weight_bytes, partial_bytes) > interleaved_limit) {
    return std::nullopt;
  }
  proxy.idle_tiles = tiles - used;
  // These narrowing casts hold because r is capped at 65535 and both c and k are bounded by counts
  // the generator has already checked against 65535.
  proxy.row_partitions = static_cast<std::uint16_t>(r);
  proxy.column_partitions = static_cast<std::uint16_t>(c);
  proxy.inner_partitions = static_cast<std::uint16_t>(k);
  proxy.column_groups = saturate_u16(choice.column_groups);
  proxy.grouped = choice.grouped;
  return proxy;
}

// Dominance means no figure worse and at least one strictly better; identical proxies do not
// dominate each other, so both survive.
bool proxy_dominates(const ParallelGridProxy& a, const ParallelGridProxy& b) {
  const auto scores = [](const ParallelGridProxy& p) {
    return std::array<std::uint64_t, 4>{p.compute, p.movement, p.memory, p.idle_tiles};
  };
  const auto sa = scores(a);
  const auto sb = scores(b);
  bool strictly = false;
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (sa[i] > sb[i]) return false;
    strictly = strictly || sa[i] < sb[i];
  }
  return strictly;
}

// Keeps the non-dominated proxies, comparing only grids with the same inner partition count and
// grouped flag, so each such class keeps its own frontier even when another class is better
// everywhere.
std::vector<ParallelGridProxy> pareto_frontier(const std::vector<ParallelGridProxy>& proxies) {
  std::vector<ParallelGridProxy> frontier;
  const auto comparable = [](const ParallelGridProxy& a, const ParallelGridProxy& b) {
    return a.inner_partitions == b.inner_partitions && a.grouped == b.grouped;
  };
  for (const ParallelGridProxy& p : proxies) {
    // A newcomer dominated by a kept proxy is dropped; otherwise it evicts the kept proxies it
    // dominates. Because dominance is transitive, the result does not depend on which of two
    // equivalent paths removed a proxy.
    const bool dominated = std::ranges::any_of(frontier, [&](const ParallelGridProxy& kept) {
      return comparable(kept, p) && proxy_dominates(kept, p);
    });
    if (dominated) continue;
    std::erase_if(frontier, [&](const ParallelGridProxy& kept) {
      return comparable(kept, p) && proxy_dominates(p, kept);
    });
    frontier.push_back(p);
  }
  // Stable sort by the figures and then by the partition counts and flag, which gives step 3 and
  // the recorded counts a deterministic order.
  std::ranges::stable_sort(frontier, {}, [](const ParallelGridProxy& p) {
    return std::make_tuple(p.compute, p.movement, p.memory, p.idle_tiles, p.row_partitions,
                           p.column_partitions, p.inner_partitions, p.grouped);
  });
  return frontier;
}

// The output layout of a grid whose result lies on `result_rows` x `result_columns` tiles.
Layout output_layout(GemmOrientation o, std::uint32_t output_block, std::uint16_t result_tiles,
                     std::uint16_t result_rows, std::uint16_t result_columns, bool tile_order) {
  // Normal orientation: the helper's grid layout in left order, with its last axis made to hold
  // whole zero-padded blocks of 16.
  if (o == GemmOrientation::Normal) {
    Layout layout =
        Layout::amp_output_grid(output_block, result_tiles, result_rows, result_columns, tile_order);
    layout.order = tensor::Amp{tensor::AmpOrder::Left};
    pad_to_blocks(from_end_tiling(layout, 1), 16);
    return layout;
  }
  // Transposed orientation: the columns lie on the second-to-last axis in zero-padded blocks of
  // 16, the rows on the last axis with single-element blocks and padding rejected; `tile_order`
  // decides which axis takes the other's partition count as its last argument. This output is
  // always in interleaved memory.
  AxisTiling columns = AxisTiling::simple(FromEnd{2}, result_columns, 16, 16, Padding::Zero,
                                          tile_order ? result_rows : std::uint16_t{1});
  AxisTiling rows = AxisTiling::simple(FromEnd{1}, result_rows, 1, 1, Padding::Reject,
                                       tile_order ? std::uint16_t{1} : result_columns);
  return Layout{tensor::Amp{tensor::AmpOrder::TransposedLeft},
                tensor::TensorTiling{result_tiles, 1, {columns, rows}}, MemoryClass::Ipu21Interleaved};
}

// Stores the last axis of operand 1 and of the output in the request's padded groups; false (and
// no plans) when either axis cannot be divided into that many groups.
bool group_last_axes(Layout& operand1, Layout& output, const GroupedOutputLayout& request) {
  // Both axes are looked up literally as FromEnd{1}, so a layout naming its last axis otherwise
  // makes the variant fail.
  AxisTiling* operand_axis = from_end_tiling(operand1, 1);
  AxisTiling* output_axis = from_end_tiling(output, 1);
  // Every check comes before any change, so on false neither layout has been modified; a request
  // with zero groups passes only axes with zero partitions.
  if (operand_axis == nullptr || output_axis == nullptr ||
      !multiple_of(operand_axis->partitions, request.groups) ||
      !multiple_of(output_axis->partitions, request.groups)) {
    return false;
  }
  for (AxisTiling* a : {operand_axis, output_axis}) {
    // Blocks of the request's size, padded within each of the request's groups; the shard padding
    // multiple is reset to 1.
    a->block_size = request.block;
    a->padding_multiple = request.block;
    a->padding_groups = request.groups;
    a->shard_padding_multiple = 1;
    a->padding = Padding::Zero;
  }
  return true;
}

// A plan counts as grouped when any output axis is padded in two or more groups; only used for the
// generation counts.
bool grouped_output_axis(const OperatorPlan& plan) {
  return std::ranges::any_of(plan.output.layout.tiling.axes,
                             [](const AxisTiling& a) { return a.padding_groups >= 2; });
}

// Whether a packed variant is generated at all: always with policy 2, with policy 0 only for a
// grouped-output request, never with policy 1.
bool packed_outputs_considered(std::uint8_t policy, bool requested) {
  return policy != compile::packed_gemm_output::never &&
         (policy == compile::packed_gemm_output::always || requested);
}

}  // namespace

// --- PlanMetrics ---------------------------------------------------------------------------------

PlanMetrics PlanMetrics::from_estimate(const mid::MidEstimate& estimate) {
  // Copies the cycle estimate and the memory peaks field by field in declaration order.
  const mid::MemoryPeaks& m = estimate.memory;
  return PlanMetrics{estimate.cycles, m.standard,      m.interleaved,
                     m.total,         m.exchange_rows, m.maximum_standard_allocation};
}

// Saturated cycles with zero memory: such a plan counts as fitting, cannot be dominated by any
// plan that uses memory, and sorts after every plan with fewer cycles at the same memory excess.
PlanMetrics PlanMetrics::unbuildable() {
  return PlanMetrics{saturated, 0, 0, 0, 0, 0};
}

bool PlanMetrics::dominates(const PlanMetrics& other) const {
  const auto figures = [](const PlanMetrics& m) {
    // Exchange rows are added to the standard and the total figures, so they count against both
    // memory measures as well as on their own.
    return std::array<std::uint64_t, 6>{m.cycles,        sat_add(m.standard, m.exchange_rows),
                                        m.interleaved,   sat_add(m.total, m.exchange_rows),
                                        m.exchange_rows, m.maximum_standard_allocation};
  };
  const auto a = figures(*this);
  const auto b = figures(other);
  bool strictly = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Same rule as the proxies: never worse, and strictly better somewhere.
    if (a[i] > b[i]) return false;
    strictly = strictly || a[i] < b[i];
  }
  return strictly;
}

// --- OperatorCompatibility -----------------------------------------------------------------------

OperatorCompatibility OperatorCompatibility::of(const OperatorPlan& plan) {
  // Gathers what another plan must match to be interchangeable: each operand's precision, order,
  // memory class and staging, and the output's precision, order, memory class and per-axis
  // grouping.
  OperatorCompatibility c;
  c.operands.reserve(plan.operands.size());
  for (const OperandRequirement& r : plan.operands) {
    c.operands.push_back(
        OperandSignature{r.format.precision, r.format.layout.order, r.format.layout.memory_class, r.staging});
  }
  c.output.precision = plan.output.precision;
  c.output.order = plan.output.layout.order;
  c.output.memory_class = plan.output.layout.memory_class;
  for (const AxisTiling& a : plan.output.layout.tiling.axes) {
    c.output.axes.push_back(OutputAxisSignature{a.axis, a.padding_groups, a.shard_padding_multiple});
  }
  // Only a Gemm dispatch sets orientation and inner partitions; a Gemm without a distribution
  // counts as one inner partition with no result spread, and other dispatches leave both unset.
  if (const auto* gemm = std::get_if<dispatch::Gemm>(&plan.dispatch)) {
    c.orientation = gemm->orientation;
    c.inner_partitions = std::uint16_t{1};
    if (const auto& d = gemm->distribution) {
      c.inner_partitions = d->inner_partitions;
      c.reduction_staging = d->reduction_staging;
      c.result_partitions = std::pair{d->result_row_partitions, d->result_column_partitions};
    }
  }
  return c;
}

// --- packed_gemm_output --------------------------------------------------------------------------

std::optional<OperatorPlan> packed_gemm_output(const OperatorPlan& plan, const TensorShape& result_shape) {
  // Offered only for an F16 multiply whose result stays on the grid itself; any distributed result
  // row or column count above 1 gives nothing.
  const auto* family = std::get_if<family::Gemm>(&plan.family);
  const auto* gemm = std::get_if<dispatch::Gemm>(&plan.dispatch);
  if (family == nullptr || gemm == nullptr || !std::holds_alternative<tensor::F16>(family->multiply)) {
    return std::nullopt;
  }
  if (gemm->distribution &&
      (gemm->distribution->result_row_partitions != 1 || gemm->distribution->result_column_partitions != 1)) {
    return std::nullopt;
  }
  const std::size_t n = result_shape.rank();
  const std::size_t o = orientation_value(gemm->orientation);
  if (n < 2 || plan.operands.size() < 2) return std::nullopt;
  // With o = 0 the rows are axis n - 2 and the columns n - 1; otherwise they swap. For a rank-3
  // result and o = 0, rows resolve to axis 1 and columns to axis 2.
  const std::size_t row_axis = o == 0 ? n - 2 : n - 1;
  const std::size_t column_axis = o == 0 ? n - 1 : n - 2;

  // Works on a copy; the given plan is left unchanged, and a missing tiling returns nothing
  // instead of a partly changed copy.
  OperatorPlan packed = plan;
  // Operand `o` carries the rows and operand 1 - o the columns.
  AxisTiling* streamed_rows = resolving_tiling(packed.operands[o].format.layout, row_axis, n);
  AxisTiling* weight_columns = resolving_tiling(packed.operands[1 - o].format.layout, column_axis, n);
  AxisTiling* output_rows = resolving_tiling(packed.output.layout, row_axis, n);
  AxisTiling* output_columns = resolving_tiling(packed.output.layout, column_axis, n);
  if (streamed_rows == nullptr || weight_columns == nullptr || output_rows == nullptr ||
      output_columns == nullptr) {
    return std::nullopt;
  }
  const auto pad_shards = [](AxisTiling* a, std::uint32_t multiple) {
    a->shard_padding_multiple = multiple;
    a->padding = Padding::Zero;
  };
  // Rows are shard-padded to multiples of 16 and columns to multiples of 64, matching the 64 by 16
  // blocks of the block-major order set below.
  pad_shards(streamed_rows, 16);
  pad_shards(weight_columns, 64);
  pad_shards(output_rows, 16);
  pad_shards(output_columns, 64);
  const tensor::BlockMajorKind kind =
      o == 0 ? tensor::BlockMajorKind::TransposedMatrix : tensor::BlockMajorKind::Matrix;
  packed.output.layout.order = tensor::BlockMajor{tensor::BlockMajorOrder{kind, 64, 16}};
  return packed;
}

// --- Retention -----------------------------------------------------------------------------------

namespace {

struct Evaluated {
  // Needed because the frontier is reordered, yet the plan itself must still be found in `plans`.
  std::size_t index = 0;  // position in the generated list
  PlanMetrics metrics;
  OperatorCompatibility compatibility;
  // The hash of `compatibility`: unequal hashes settle most comparisons without reading the record.
  std::size_t compatibility_hash = 0;

  [[nodiscard]] bool compatible(const Evaluated& other) const {
    return compatibility_hash == other.compatibility_hash && compatibility == other.compatibility;
  }
};

// How many bytes the largest standard allocation exceeds the interleaved limit by, or 0: 500000
// gives 75120.
std::uint64_t memory_excess(const PlanMetrics& m) {
  return sat_sub(m.maximum_standard_allocation, interleaved_limit);
}

bool fits(const PlanMetrics& m) {
  return m.maximum_standard_allocation <= interleaved_limit;
}

// The interface features retention keeps one plan of each: orientation, inner partitions, whether
// the result is spread over several row or column groups, output precision and order, and the
// whole output for plans without inner partitions.
struct DiversityKey {
  // Only set for a Gemm dispatch.
  std::optional<GemmOrientation> orientation;
  std::optional<std::uint16_t> inner_partitions;
  // Whether the result spreads over more than one row group and over more than one column group.
  std::optional<std::pair<bool, bool>> spread;
  tensor::Precision precision;
  tensor::ElementOrder order;
  // Only set when the dispatch has no inner partition count, that is for a plan that is not a
  // Gemm.
  std::optional<OutputSignature> output;
  bool operator==(const DiversityKey&) const = default;
};

DiversityKey diversity_key(const OperatorCompatibility& c) {
  DiversityKey key{c.orientation,      c.inner_partitions, std::nullopt,
                   c.output.precision, c.output.order,     std::nullopt};
  // Only the fact of spreading counts, so distributions (2, 2) and (4, 4) share a key.
  if (c.result_partitions)
    key.spread = std::pair{c.result_partitions->first > 1, c.result_partitions->second > 1};
  if (!c.inner_partitions) key.output = c.output;
  return key;
}

}  // namespace

// Returns at most about `limit` plans chosen from the non-dominated ones; the companions pass may
// add a few beyond the limit. The cost model is not read.
std::vector<OperatorPlan> retain_operator_candidates_for_demands(
    std::vector<OperatorPlan> plans, std::span<const TensorType> inputs, const TensorShape& result_shape,
    const estimate::CostModel& /*cost_model*/, const FragmentCache& cache, std::uint64_t limit,
    std::span<const demand::OutputDemand> demands, bool keep_smallest) {
  // Few enough plans skip lowering entirely, so the fragment cache is not asked at all.
  if (plans.size() <= limit) return plans;

  // Lower and estimate every plan; each worker writes only its own slot, so the results are in
  // plan order whatever the scheduling.
  std::vector<Evaluated> evaluated(plans.size());
  parallel_for_index(plans.size(), [&](std::size_t i) {
    const OperatorPlan& plan = plans[i];
    const PlanTensorTypes types = plan.tensor_types(inputs, result_shape);
    const Fragment fragment = cache.get(plan, types.inputs, types.output);
    PlanMetrics metrics = PlanMetrics::unbuildable();
    // A missing fragment or one without estimates counts as unbuildable.
    if (fragment && (*fragment)->estimates) metrics = PlanMetrics::from_estimate(*(*fragment)->estimates);
    OperatorCompatibility compatibility = OperatorCompatibility::of(plan);
    const std::size_t hash = hash_of(compatibility);
    evaluated[i] = Evaluated{i, metrics, std::move(compatibility), hash};
  });

  // Non-dominated plans among those with the same interface.
  std::vector<Evaluated> frontier;
  // Same frontier scheme as the proxies, but only between plans with equal compatibility records.
  for (Evaluated& e : evaluated) {
    const bool dominated = std::ranges::any_of(frontier, [&](const Evaluated& kept) {
      return kept.compatible(e) && kept.metrics.dominates(e.metrics);
    });
    if (dominated) continue;
    std::erase_if(frontier, [&](const Evaluated& kept) {
      return kept.compatible(e) && e.metrics.dominates(kept.metrics);
    });
    frontier.push_back(std::move(e));
  }
  // Plans closest to fitting come first, then by cycles, memory with exchange, interleaved memory
  // and exchange rows; every later pass walks this order.
  std::ranges::stable_sort(frontier, {}, [](const Evaluated& e) {
    const PlanMetrics& m = e.metrics;
    return std::make_tuple(memory_excess(m), m.cycles, sat_add(m.total, m.exchange_rows), m.interleaved,
                           m.exchange_rows);
  });

  const bool any_fits = std::ranges::any_of(frontier, [](const Evaluated& e) { return fits(e.metrics); });
  std::vector<std::size_t> considered;
  for (std::size_t i = 0; i < frontier.size(); ++i) {
    // When some plan fits, only fitting plans are considered; when none does, all are, least
    // excess first.
    if (!any_fits || fits(frontier[i].metrics)) considered.push_back(i);
  }
  std::vector<bool> selected(frontier.size(), false);
  std::uint64_t count = 0;
  // Selecting a plan twice counts once.
  const auto select = [&](std::size_t i) {
    if (!selected[i]) ++count;
    selected[i] = true;
  };
  // The earliest considered plan with the smallest key.
  const auto select_smallest = [&](auto key) {
    // The comparison is strict, so a tie keeps the earlier plan in the sorted order.
    if (considered.empty()) return;
    std::size_t best = considered.front();
    for (const std::size_t i : considered) {
      if (key(frontier[i].metrics) < key(frontier[best].metrics)) best = i;
    }
    select(best);
  };

  // Reserves a slot for the smallest plan only when the limit leaves room for at least one more.
  if (limit >= 2 && keep_smallest) {
    select_smallest([](const PlanMetrics& m) {
      return std::make_tuple(m.maximum_standard_allocation, m.total, m.cycles);
    });
  }
  // With a fitting plan available, also keeps the one with the fewest exchange rows.
  if (limit >= 2 && any_fits) {
    select_smallest([](const PlanMetrics& m) { return std::make_tuple(m.exchange_rows, m.cycles); });
  }
  // Keeps the first plan of each distinct pattern of satisfied demands: with two demands, the
  // patterns (yes, no), (no, yes), (yes, yes) and (no, no) each get their first plan.
  if (!demands.empty()) {
    std::vector<std::vector<bool>> seen;
    for (const std::size_t i : considered) {
      if (count >= limit) break;
      std::vector<bool> matched;
      matched.reserve(demands.size());
      for (const demand::OutputDemand& d : demands) {
        matched.push_back(d.matches(plans[frontier[i].index].output.layout, result_shape));
      }
      // A pattern already seen is skipped even if its earlier plan was selected by another pass.
      if (std::ranges::find(seen, matched) != seen.end()) continue;
      seen.push_back(std::move(matched));
      select(i);
    }
  }
  {
    // Then the first plan of each distinct diversity key, while room remains.
    std::vector<DiversityKey> seen;
    for (const std::size_t i : considered) {
      if (count >= limit) break;
      DiversityKey key = diversity_key(frontier[i].compatibility);
      if (std::ranges::find(seen, key) != seen.end()) continue;
      seen.push_back(std::move(key));
      select(i);
    }
  }
  // Fills any remaining slots in sorted order.
  for (const std::size_t i : considered) {
    if (count >= limit) break;
    select(i);
  }

  // Companions: a plan with the same work and output but operands in other forms, at the same
  // memory excess, so that the search can pick whichever operands are cheaper to provide.
  std::vector<std::size_t> chosen;
  // Companions are searched only for plans selected so far, so a companion's own companion is not
  // added.
  for (std::size_t i = 0; i < frontier.size(); ++i) {
    if (selected[i]) chosen.push_back(i);
  }
  for (const std::size_t i : chosen) {
    const OperatorPlan& plan = plans[frontier[i].index];
    for (std::size_t j = 0; j < frontier.size(); ++j) {
      const OperatorPlan& other = plans[frontier[j].index];
      // Only the first match in sorted order is taken, even when that plan is already selected.
      if (other.family == plan.family && other.dispatch == plan.dispatch && other.output == plan.output &&
          frontier[j].compatibility.operands != frontier[i].compatibility.operands &&
          memory_excess(frontier[j].metrics) == memory_excess(frontier[i].metrics)) {
        select(j);
        break;
      }
    }
  }

  std::vector<OperatorPlan> retained;
  for (std::size_t i = 0; i < frontier.size(); ++i) {
    // Plans come out in the frontier's sorted order and are moved out of `plans`, which is not
    // read afterwards.
    if (selected[i]) retained.push_back(std::move(plans[frontier[i].index]));
  }
  return retained;
}

// --- The generator -------------------------------------------------------------------------------

namespace {

// The counts the "retained parallel GEMM candidates" event reports.
struct GenerationCounts {
  std::size_t generated_grids = 0;
  std::size_t frontier_grids = 0;
  std::size_t generated_variants = 0;
  std::size_t generated_grouped_variants = 0;
  std::size_t retained_grouped_variants = 0;
  std::size_t retained_variants = 0;
  bool operator==(const GenerationCounts&) const = default;
};
// Describes all six counters with Boost.Describe; a counter not listed here is invisible to code
// that walks the description.
BOOST_DESCRIBE_STRUCT(GenerationCounts, (),
                      (generated_grids, frontier_grids, generated_variants, generated_grouped_variants,
                       retained_grouped_variants, retained_variants))

// The generator's plans, and its counts unless it gave up before enumerating grids.
struct Generation {
  // The plans after retention or after the constraint filter.
  std::vector<OperatorPlan> plans;
  std::optional<GenerationCounts> counts;
};

// Steps: enumerate and score grids, keep the frontier or the constrained grids, expand every grid
// into plans, then retain. Returns empty with no counts for anything but two operands of rank two
// or more, or when the inner blocks or column groups exceed 65535.
Generation generate_for_orientation(const family::Gemm& family, std::uint16_t tile_count,
                                    std::span<const TensorType> inputs, const TensorShape& result_shape,
                                    const compile::PipelineConfig& config,
                                    const estimate::CostModel& cost_model, const FragmentCache& cache,
                                    bool distributed_result, GemmOrientation orientation,
                                    const std::optional<compile::GemmPlanConstraint>& constraint,
                                    const std::optional<GroupedOutputLayout>& grouped_output,
                                    std::span<const demand::OutputDemand> demands) {
  if (inputs.size() != 2 || inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2) return {};
  const TensorShape& left = inputs[0].shape;
  const TensorShape& right = inputs[1].shape;
  const bool normal = orientation == GemmOrientation::Normal;

  GemmQuantities g;
  // The inner extent comes from the left operand's last axis; the right operand's shape supplies
  // only its last extent.
  const std::uint64_t inner = left[left.rank() - 1];
  const std::uint64_t m = left[left.rank() - 2];
  const std::uint64_t n = right[right.rank() - 1];
  g.batch = sat_product(std::span(left.view()).first(left.rank() - 2));
  const bool fp8 = std::holds_alternative<tensor::F8F143>(family.multiply);
  g.elements = fp8 ? 32 : 16;
  g.element_size = tensor::element_bytes(family.multiply);
  g.inner_blocks = ceil_div(inner, g.elements);
  g.columns = normal ? n : m;
  g.rows = normal ? m : n;
  // For example 100 columns give W = 7.
  g.column_groups = ceil_div(g.columns, 16);
  if (g.inner_blocks > u16_max || g.column_groups > u16_max) return {};

  const std::uint64_t tiles = tile_count;
  const std::uint64_t W = g.column_groups;
  const std::uint64_t Y = g.rows;

  // The column width of a grouped-output request: whole blocks in every group.
  std::optional<std::uint64_t> grouped_width;
  // Only the normal orientation widens columns, and only when the column extent splits evenly into
  // the requested groups.
  if (grouped_output && normal && grouped_output->groups != 0 && g.columns % grouped_output->groups == 0) {
    // Each group is padded to whole blocks: 80 columns in 2 groups with block 16 give 40 per
    // group, 3 blocks each, width 6 against W = 5. 96 columns give width 6 = W.
    const std::uint64_t width =
        sat_mul(grouped_output->groups, ceil_div(g.columns / grouped_output->groups, grouped_output->block));
    if (width <= u16_max && width >= W) grouped_width = width;
  }
  // Column partitions may range up to the grouped width, since grouped grids may use more columns
  // than W.
  const std::uint64_t column_limit = grouped_width.value_or(W);

  // Step 1: every grid, scored.
  std::vector<ParallelGridProxy> proxies;
  // k starts at 2 because every grid here splits the inner dimension; no more inner partitions
  // than inner blocks.
  for (std::uint64_t k = 2; k <= std::min<std::uint64_t>(tiles, g.inner_blocks); ++k) {
    for (std::uint64_t c = 1; c <= std::min(tiles / k, column_limit); ++c) {
      // Rows take all the tiles the inner and column partitions leave, limited by Y and the 16-bit
      // cap; Y = 0 gives r = 0, which score rejects.
      const std::uint64_t r = std::min({Y, u16_max, tiles / k / c});
      if (c <= W) {
        // Rows per partition: Y = 100 over r = 8 gives a = 13.
        if (auto p = score(g, tiles, k, c, GridChoice{r, W, r == 0 ? 0 : ceil_div(Y, r), false})) {
          proxies.push_back(*p);
        }
      }
      if (!grouped_output) continue;
      const std::uint64_t groups = grouped_output->groups;
      // A grouped normal grid needs a column count divisible by the groups and covers the padded
      // grouped width.
      if (normal && grouped_width && multiple_of(c, groups) && r != 0) {
        if (auto p = score(g, tiles, k, c, GridChoice{r, *grouped_width, ceil_div(Y, r), true})) {
          proxies.push_back(*p);
        }
      } else if (!normal && groups != 0 && Y % groups == 0) {
        const std::uint64_t grouped_rows = r / groups * groups;
        if (grouped_rows != 0) {
          // Each group's rows are counted in blocks of 16 and shared among that group's row
          // partitions: Y = 96, 2 groups and r = 5 give grouped_rows = 4, 48 rows or 3 blocks per
          // group over 2 partitions, so a = 16 * 2 = 32.
          const std::uint64_t a = 16 * ceil_div(ceil_div(Y / groups, 16), grouped_rows / groups);
          if (auto p = score(g, tiles, k, c, GridChoice{grouped_rows, W, a, true})) proxies.push_back(*p);
        }
      }
    }
  }
  const std::size_t generated_grids = proxies.size();

  // Step 2: the frontier, or exactly the constrained grid.
  std::vector<ParallelGridProxy> grids;
  if (constraint) {
    for (const ParallelGridProxy& p : proxies) {
      // A constraint for the other orientation matches nothing here; several proxies may match,
      // for example a grouped and an ungrouped grid with the same counts.
      if (constraint->orientation == orientation && constraint->row_partitions == p.row_partitions &&
          constraint->column_partitions == p.column_partitions &&
          constraint->inner_partitions == p.inner_partitions) {
        grids.push_back(p);
      }
    }
  } else {
    grids = pareto_frontier(proxies);
  }
  const std::size_t generated_frontier_grids = grids.size();

  // Step 3: the plans of every remaining grid.
  const std::size_t o = orientation_value(orientation);
  // Operand index of the weights, the operand opposite the streamed one.
  const std::size_t weight = 1 - o;
  const std::uint8_t packed_policy = config.packed_gemm_output_policy;
  const bool packed_considered = packed_outputs_considered(packed_policy, grouped_output.has_value());
  // Without a constraint both reduction stagings are tried; with one, only its staging.
  std::vector<mid::ReductionStaging> reduction_stagings{mid::Complete{}, mid::Streamed{}};
  if (constraint) reduction_stagings = {constraint->reduction_staging};
  std::vector<LocalOperandStaging> weight_stagings{LocalOperandStaging::Direct};
  // Only the transposed orientation also tries weights staged to match the remote form.
  if (!normal) weight_stagings.push_back(LocalOperandStaging::MatchRemote);

  std::vector<OperatorPlan> plans;
  for (const ParallelGridProxy& p : grids) {
    const std::uint64_t r = p.row_partitions;
    const std::uint64_t c = p.column_partitions;
    const std::uint64_t k = p.inner_partitions;
    // Elements per inner partition: KB = 10, E = 16 and k = 4 give 3 * 16 = 48. Grids whose inner
    // extent reaches 65536 are skipped, as are those with a column block above 65535.
    const std::uint64_t inner_extent = ceil_div(g.inner_blocks, k) * g.elements;
    // Columns per column partition in whole 16-column groups: 7 groups over c = 2 give 64.
    const std::uint64_t column_block = 16 * ceil_div(p.column_groups, c);
    if (inner_extent >= 65536 || column_block > u16_max) continue;
    const auto I = static_cast<std::uint16_t>(inner_extent);
    const auto Cb = static_cast<std::uint16_t>(column_block);
    // k * c * r never exceeds the tile count, which is itself 16-bit, so this cast holds.
    const auto grid_tiles = static_cast<std::uint16_t>(k * c * r);
    const auto r16 = static_cast<std::uint16_t>(r);
    const auto c16 = static_cast<std::uint16_t>(c);
    const auto k16 = static_cast<std::uint16_t>(k);

    // Result distributions: on the grid itself, then spread over the inner partitions' tiles.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> distributions{{1, 1}};
    // Each added pair (d, k / d) lays the result over d times the row partitions and k / d times
    // the column partitions, so it occupies as many tiles as the whole grid. With k = 4 and enough
    // rows and columns this adds (1, 4), (2, 2) and (4, 1). Because k is at least 2, none repeats
    // the (1, 1) on the grid itself.
    if (distributed_result && Y >= r) {
      for (std::uint64_t d = 1; d <= std::min({Y / r, u16_max, k}); ++d) {
        if (k % d == 0 && W / c >= k / d) {
          distributions.emplace_back(static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(k / d));
        }
      }
    }
    if (constraint) {
      const std::uint64_t x = constraint->result_row_partitions;
      const std::uint64_t y = constraint->result_column_partitions;
      // The constrained distribution is added only when it stays within the row, column and inner
      // bounds and is not already listed.
      if (x <= std::min({Y / r, u16_max, k}) && y <= std::min(k, W / c) && x * y <= k &&
          std::ranges::find(distributions, std::pair{static_cast<std::uint16_t>(x),
                                                     static_cast<std::uint16_t>(y)}) == distributions.end()) {
        distributions.emplace_back(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
      }
    }

    // Tries the weights in both standard and interleaved memory; the streamed operand's layout
    // does not take a memory class.
    for (const MemoryClass memory_class : {MemoryClass::Ipu21Standard, MemoryClass::Ipu21Interleaved}) {
      Layout operand0;
      Layout operand1;
      if (normal) {
        operand0 = Layout::amp_left_parallel_grid(I, grid_tiles, r16, c16, k16);
        operand1 = Layout::block_major_matrix_storage(I, Cb, c16, k16, 1, memory_class);
        // Pads the block-major weights' last axis, or the transposed storage's second-to-last
        // axis, to whole blocks of 16.
        pad_to_blocks(from_end_tiling(operand1, 1), 16);
      } else {
        operand0 = Layout::transposed_block_major_matrix_storage(I, Cb, c16, k16, r16, memory_class);
        operand1 = Layout::amp_transposed_left_parallel_grid(I, grid_tiles, r16, c16, k16);
        pad_to_blocks(from_end_tiling(operand0, 2), 16);
      }

      for (const auto& [rr, rc] : distributions) {
        const std::uint16_t result_rows = sat_mul_as<std::uint16_t>(r, rr);
        const std::uint16_t result_columns = sat_mul_as<std::uint16_t>(c, rc);
        const std::uint16_t result_tiles = sat_mul_as<std::uint16_t>(result_rows, result_columns);
        // Output blocks match the grid's column blocks unless the result is spread over two or
        // more column groups, where blocks are 16 columns.
        const std::uint32_t output_block = rc < 2 ? Cb : 16;
        std::vector<bool> tile_orders{false};
        // The second tile order is tried only for a result on the grid itself with more than one
        // row and more than one column.
        if (result_columns != 1 && result_rows != 1 && rr == 1 && rc == 1) tile_orders.push_back(true);

        for (const bool tile_order : tile_orders) {
          Layout output =
              output_layout(orientation, output_block, result_tiles, result_rows, result_columns, tile_order);
          // A fresh copy per tile order, so the even rounding below never carries into the next
          // variant.
          Layout streamed = normal ? operand0 : operand1;
          // Row pairing: with at least two rows per row partition, rows are processed in pairs.
          const std::uint16_t row_axis = normal ? 2 : 1;
          // Rows are paired only when there are at least as many row pairs as output row
          // partitions: Y = 9 with 4 partitions pairs, since 5 >= 4, while Y = 7 with 5 partitions
          // does not.
          if (AxisTiling* rows = from_end_tiling(output, row_axis);
              rows != nullptr && ceil_div(Y, 2) >= rows->partitions) {
            for (AxisTiling* a : {rows, from_end_tiling(streamed, row_axis)}) {
              if (a == nullptr) continue;
              a->block_size = round_up_even(a->block_size);
              a->padding_multiple = round_up_even(a->padding_multiple);
              a->padding = Padding::Zero;
            }
          }
          Layout left_layout = normal ? streamed : operand0;
          Layout right_layout = normal ? operand1 : streamed;
          // A grouped grid whose right operand or output cannot be divided into the groups yields
          // no plan for this variant.
          if (p.grouped && !group_last_axes(right_layout, output, *grouped_output)) continue;

          for (const LocalOperandStaging weight_staging : weight_stagings) {
            for (const mid::ReductionStaging& staging : reduction_stagings) {
              // Every variant records its full grid and result distribution, so the plans stay
              // distinct for compatibility and constraints.
              const dispatch::Gemm dispatch{I, Cb, GemmDistribution{staging, r16, c16, k16, rr, rc},
                                            orientation};
              OperatorPlan plan = gemm_plan(family, left_layout, right_layout, output, dispatch);
              // Only the weight operand's staging varies.
              plan.operands[weight].staging = weight_staging;
              if (packed_considered) {
                std::optional<OperatorPlan> packed = packed_gemm_output(plan, result_shape);
                // With the always policy only the packed plan is kept, and when no packed form
                // exists neither plan is kept.
                if (packed_policy == compile::packed_gemm_output::always) {
                  if (packed) plans.push_back(std::move(*packed));
                  continue;
                }
                // Otherwise the packed plan is added only when some demand accepts its output, and
                // the plain plan is kept either way, after it.
                if (packed) {
                  const bool wanted = std::ranges::any_of(demands, [&](const demand::OutputDemand& d) {
                    return d.matches(packed->output.layout, result_shape);
                  });
                  if (wanted) plans.push_back(std::move(*packed));
                }
              }
              plans.push_back(std::move(plan));
            }
          }
        }
      }
    }
  }

  // Step 4: retention.
  const std::size_t generated_variants = plans.size();
  const auto grouped_count = [](const std::vector<OperatorPlan>& list) {
    return static_cast<std::size_t>(std::ranges::count_if(list, grouped_output_axis));
  };
  const std::size_t generated_grouped_variants = grouped_count(plans);
  // A constraint skips retention and its limit, keeping every plan the constraint accepts.
  if (constraint) {
    std::erase_if(plans, [&](const OperatorPlan& plan) { return !constraint->accepts(plan); });
  } else {
    plans = retain_operator_candidates_for_demands(std::move(plans), inputs, result_shape, cost_model, cache,
                                                   config.gemm_retention_limit(), demands,
                                                   config.gemm_candidate_keep_smallest);
  }
  const GenerationCounts counts{generated_grids,      generated_frontier_grids,
                                generated_variants,   generated_grouped_variants,
                                grouped_count(plans), plans.size()};
  return Generation{std::move(plans), counts};
}

// What the generator's result depends on. Input types enter only through their shapes (the plans
// carry their own operand formats), the configuration only through the three fields named here,
// and the fragments through the cache's identity; the cost model is not read.
struct GenerationKey {
  // The fragment cache's identity, not its contents, since lowered fragments come from the cache.
  std::uint64_t cache = 0;
  family::Gemm family;
  std::uint16_t tile_count = 0;
  std::vector<TensorShape> input_shapes;
  TensorShape result_shape;
  std::uint8_t packed_policy = 0;
  std::uint64_t retention_limit = 0;
  bool keep_smallest = false;
  bool distributed_result = false;
  GemmOrientation orientation = GemmOrientation::Normal;
  std::optional<compile::GemmPlanConstraint> constraint;
  std::optional<GroupedOutputLayout> grouped_output;
  std::vector<demand::OutputDemand> demands;
  bool operator==(const GenerationKey&) const = default;
};
// Describes every key field with Boost.Describe; a field added to the struct but not listed here
// is invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(GenerationKey, (),
                      (cache, family, tile_count, input_shapes, result_shape, packed_policy, retention_limit,
                       keep_smallest, distributed_result, orientation, constraint, grouped_output, demands))

// Each thread remembers its latest generations (a cache only, emptied when it grows large). The
// search asks again for every distinct set of input types, and those differ only in formats the
// generator does not read; retention alone asks the fragment cache for hundreds of plans per call.
constexpr std::size_t generation_memo_limit = 256;

using ostrand::AbslHashValue;

}  // namespace

// Returns a copy of the memoised plans; the debug event is emitted on every call, hit or miss,
// whenever counts exist.
std::vector<OperatorPlan> parallel_reduction_candidates_for_orientation(
    const family::Gemm& family, std::uint16_t tile_count, std::span<const TensorType> inputs,
    const TensorShape& result_shape, const compile::PipelineConfig& config,
    const estimate::CostModel& cost_model, const FragmentCache& cache, bool distributed_result,
    GemmOrientation orientation, const std::optional<compile::GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output, std::span<const demand::OutputDemand> demands) {
  // The map is per thread, so no locking is needed; shared pointers keep a generation alive even
  // after the map is cleared.
  thread_local absl::flat_hash_map<GenerationKey, std::shared_ptr<const Generation>> memo;
  GenerationKey key{.cache = cache.identity(),
                    .family = family,
                    .tile_count = tile_count,
                    .input_shapes = {},
                    .result_shape = result_shape,
                    .packed_policy = config.packed_gemm_output_policy,
                    .retention_limit = config.gemm_retention_limit(),
                    .keep_smallest = config.gemm_candidate_keep_smallest,
                    .distributed_result = distributed_result,
                    .orientation = orientation,
                    .constraint = constraint,
                    .grouped_output = grouped_output,
                    .demands = std::vector(demands.begin(), demands.end())};
  key.input_shapes.reserve(inputs.size());
  // Only shapes enter the key, so input types differing only in format share one entry.
  for (const TensorType& input : inputs) key.input_shapes.push_back(input.shape);

  std::shared_ptr<const Generation> generation;
  if (const auto it = memo.find(key); it != memo.end()) {
    generation = it->second;
  } else {
    generation = std::make_shared<const Generation>(
        generate_for_orientation(family, tile_count, inputs, result_shape, config, cost_model, cache,
                                 distributed_result, orientation, constraint, grouped_output, demands));
    // At 256 entries the whole map is emptied, not just one entry, before inserting the new one.
    if (memo.size() >= generation_memo_limit) memo.clear();
    memo.emplace(std::move(key), generation);
  }

  // Generations that gave up before enumerating grids have no counts and log nothing.
  if (const std::optional<GenerationCounts>& c = generation->counts) {
    event(EventLevel::Debug, event_target, "retained parallel GEMM candidates",
          field("orientation", orientation), field("generated_grids", c->generated_grids),
          field("proxy_frontier_grids", c->frontier_grids),
          field("generated_variants", c->generated_variants),
          field("generated_grouped_variants", c->generated_grouped_variants),
          field("retained_grouped_variants", c->retained_grouped_variants),
          field("retained_variants", c->retained_variants));
  }
  return generation->plans;
}

}  // namespace ostrand::planner::candidates
