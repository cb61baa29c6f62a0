/*
 * Builds the list of candidate operator plans for one graph operation. `plans` first runs the
 * operation-specific generators (views and slices, flash attention, flat format-preserving plans).
 * It then walks every matching catalogue candidate: split-reduction GEMMs are produced in both
 * orientations, and concrete entries are adapted by their output policy. Each catalogue plan also
 * gets packed-output and parameter-storage variants, and must pass `supports`. All plans go
 * through one `PlanList`, so the first of two equal plans wins and generator plans precede
 * catalogue ones. Attention exponents, packed policy, tile memory and an optional GEMM constraint
 * then filter the list.
 */
#include "planner/candidates/plans.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "estimate/tensor.hpp"
#include "planner/candidates/attention.hpp"
#include "tensor/resolved.hpp"
#include "util/event.hpp"
#include "util/hash.hpp"
#include "util/overloaded.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner::candidates {

using tensor::Amp;
using tensor::AmpOrder;
using tensor::AxisTiling;
using tensor::FromEnd;
using tensor::Layout;
using tensor::MemoryClass;
using tensor::Padding;
using tensor::Precision;
using tensor::TensorFormat;
using tensor::TensorShape;
using tensor::TensorTiling;
using tensor::TensorType;

namespace {

constexpr std::string_view event_target = "ostrand::planner::candidates";
// Bounds that keep derived counts and widths castable to the 16- and 32-bit plan fields.
constexpr std::uint64_t u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
// No interleaved shard of an operator may exceed this, whatever the budget.
constexpr std::uint64_t interleaved_limit = 424880;

// The plan list under construction: appends keep the first of equal plans. Plans are indexed by
// their hash, so an append compares only against plans with the same hash (generation produces
// thousands of plans for large products, and a linear scan made it quadratic).
class PlanList {
 public:
  // Each hash bucket holds positions in `plans_`, so a duplicate is found by comparing only the
  // plans sharing its hash; an equal plan already present makes the append a no-op.
  void append(OperatorPlan plan) {
    const std::size_t hash = hash_of(plan);
    std::vector<std::size_t>& same = by_hash_[hash];
    for (const std::size_t i : same) {
      if (plans_[i] == plan) return;
    }
    same.push_back(plans_.size());
    plans_.push_back(std::move(plan));
  }
  template <class Predicate>
  void erase_if(Predicate predicate) {
    // Erasing shifts the surviving plans, which makes every stored position stale, so the whole
    // index is rebuilt; when nothing was removed the old index is still valid and the rebuild is
    // skipped.
    if (std::erase_if(plans_, predicate) == 0) return;
    by_hash_.clear();
    for (std::size_t i = 0; i < plans_.size(); ++i) by_hash_[hash_of(plans_[i])].push_back(i);
  }
  [[nodiscard]] std::size_t size() const { return plans_.size(); }
  // Rvalue-qualified because it moves the plans out and leaves the index pointing at nothing; it
  // is meant as the last call on the list.
  std::vector<OperatorPlan> take() && { return std::move(plans_); }

 private:
  std::vector<OperatorPlan> plans_;
  absl::flat_hash_map<std::size_t, std::vector<std::size_t>> by_hash_;
};

// Elements per 8-byte word: 8 for FP8, 4 for F16, 2 for F32.
std::uint32_t elements_per_word(const Precision& p) {
  return 8 / tensor::element_bytes(p);
}

bool multiple_of(std::uint64_t value, std::uint64_t multiple) {
  // Zero counts as a multiple of zero and nothing else is, which avoids a modulo by zero.
  return multiple == 0 ? value == 0 : value % multiple == 0;
}

Layout row_major(std::uint16_t tiles, tensor::AxisTilings axes) {
  return Layout{tensor::RowMajor{}, TensorTiling{tiles, 1, std::move(axes)}, MemoryClass::Ipu21Standard};
}

// Rows of the axis FromEnd(`from_end`) spread over up to `tile_count` tiles, one row per tile.
Layout row_layout(const TensorShape& result, std::uint16_t tile_count, std::uint16_t from_end) {
  // Rows are the second-last axis, the only axis at rank 1, and 0 at rank 0. The partition count
  // is clamped to at least 1, so 1472 tiles with 100 rows gives 100 partitions, and 0 rows still
  // gives 1.
  const std::uint64_t rows =
      result.rank() >= 2 ? result[result.rank() - 2] : (result.rank() == 1 ? result[0] : 0);
  const auto p = static_cast<std::uint16_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>({tile_count, rows, u16_max})));
  return row_major(p, {AxisTiling::simple(FromEnd{from_end}, p, 1, 1, Padding::Reject)});
}

// The per-head attention layouts over `heads` heads of `sequence` entries on `tile_count` tiles:
// queries in AMP left order, keys, and values stored block-major (those present).
struct HeadLayouts {
  std::uint16_t query_partitions = 0;
  std::optional<Layout> query;
  std::optional<Layout> key;
  std::optional<Layout> value;
};

HeadLayouts head_layouts(std::uint16_t heads, std::uint64_t queries, std::uint64_t keys,
                         std::uint16_t tile_count) {
  // Callers pass at least one head. Queries get up to one partition each within a head's share of
  // tiles, and keys one per 64-entry block. For example, 1472 tiles over 16 heads is 92 per head,
  // so 512 queries gives q = 92 and 512 keys gives k = 8. With more heads than tiles both counts
  // are 0, and no layout is produced.
  const std::uint64_t per_head = tile_count / heads;
  const auto q = static_cast<std::uint16_t>(std::min({per_head, queries, u16_max}));
  const auto k = static_cast<std::uint16_t>(std::min(per_head, ceil_div(keys, 64)));
  HeadLayouts layouts;
  layouts.query_partitions = q;
  if (q > 0) {
    layouts.query = Layout::attention_output(heads, q);
    layouts.query->order = Amp{AmpOrder::Left};
  }
  if (k > 0) {
    layouts.key = Layout::attention_key(heads, k);
    // Values share the key tiling but are reordered into 64 x 16 matrix blocks.
    layouts.value = Layout::attention_key(heads, k);
    layouts.value->order =
        tensor::BlockMajor{tensor::BlockMajorOrder{tensor::BlockMajorKind::Matrix, 64, 16}};
  }
  return layouts;
}

// --- Step 3: views and slices ----------------------------------------------------------------------

void view_and_slice_plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                          const TensorShape& result, const compile::PipelineConfig& config,
                          std::span<const Layout> preferred, PlanList& list) {
  // Only single-input operations are handled.
  if (inputs.size() != 1) return;
  const TensorType& input = inputs[0];
  OperatorFamily family;
  std::vector<Layout> layouts;
  if (const auto* slice = std::get_if<graph::op::Slice>(&operation.kind)) {
    family = family::Slice{slice->slice};
    // A slice may keep the input's layout or spread its rows, counted from the end, one per tile.
    layouts = {input.format.layout, row_layout(result, config.tile_count, 2)};
  } else if (const auto* view = std::get_if<graph::op::View>(&operation.kind)) {
    family = family::View{view->view};
    const graph::AxisFactorView& v = view->view;
    // A head split is a non-reversed view splitting axis 2 into axis 0, outside FP8 F143, with a
    // rank-3 result whose head count fits 1..u16_max and whose sequence length fits in 16 bits.
    const bool head_split = !v.reversed && v.split_axis == 2 && v.merge_axis == 0 &&
                            !std::holds_alternative<tensor::F8F143>(input.format.precision) &&
                            result.rank() == 3 && result[0] >= 1 && result[0] <= u16_max &&
                            result[1] <= u16_max;
    // Layouts supplied by the caller replace the computed head layouts.
    if (head_split && !preferred.empty()) {
      layouts.assign(preferred.begin(), preferred.end());
    } else if (head_split) {
      const HeadLayouts heads =
          head_layouts(static_cast<std::uint16_t>(result[0]), result[1], result[1], config.tile_count);
      for (const auto& layout : {heads.query, heads.key, heads.value}) {
        if (layout) layouts.push_back(*layout);
      }
    } else {
      // A rank-1 result is tiled on its only axis (FromEnd 1), and any other rank on its
      // second-last axis.
      layouts = {row_layout(result, config.tile_count, result.rank() == 1 ? 1 : 2)};
    }
  } else {
    return;
  }
  for (Layout& layout : layouts) {
    // A view keeps the input's precision, and no input is offered for reuse.
    list.append(OperatorPlan{
        .operands = {OperandRequirement::create(input.format)},
        .output = TensorFormat{input.format.precision, std::move(layout)},
        .reusable_inputs = std::nullopt,
        .family = family,
        .dispatch = dispatch::View{},
    });
  }
}

// --- Step 4: attention -----------------------------------------------------------------------------

void attention_plans(const graph::op::FlashAttention& attention, std::span<const TensorType> inputs,
                     const compile::PipelineConfig& config, PlanList& list) {
  // Only non-causal attention with three rank-3 inputs and equal head counts is generated.
  if (attention.options.causal || inputs.size() != 3) return;
  for (const TensorType& t : inputs) {
    if (t.shape.rank() != 3) return;
  }
  const std::uint64_t h = inputs[0].shape[0];
  if (h < 1 || h > u16_max || inputs[1].shape[0] != h || inputs[2].shape[0] != h) return;
  const std::uint64_t queries = inputs[0].shape[1];
  const std::uint64_t keys = inputs[1].shape[1];
  const HeadLayouts layouts = head_layouts(static_cast<std::uint16_t>(h), queries, keys, config.tile_count);
  // Both query and key layouts are required; they are missing with zero queries, zero keys, or
  // more heads than tiles.
  if (!layouts.query || !layouts.key) return;
  // Head widths are rounded up to 16, so a width of 72 becomes 80.
  const std::uint64_t query_width = round_up(inputs[0].shape[2], 16);
  const std::uint64_t value_width = round_up(inputs[2].shape[2], 16);
  // The single-block size is the key count rounded up to 64, so 100 keys give 128; saturation lets
  // an oversize value fail the u32 check below.
  const std::uint64_t single_block = sat_mul(64, ceil_div(keys, 64));
  if (query_width > u32_max || value_width > u32_max || single_block > u32_max) return;

  const auto streamed = [](Layout layout) {
    OperandRequirement r = OperandRequirement::create(TensorFormat{tensor::F16{}, std::move(layout)});
    r.streamed = true;
    return r;
  };
  // The output takes the query layout's partition count so each output row sits with its query
  // row.
  Layout output =
      Layout::attention_output(static_cast<std::uint16_t>(h), layouts.query->tiling.axes[0].partitions);
  OperatorPlan base{
      .operands = {streamed(*layouts.query), streamed(*layouts.key), streamed(*layouts.value)},
      .output = TensorFormat{tensor::F16{}, std::move(output)},
      .reusable_inputs = std::nullopt,
      .family = family::FlashAttention{attention.options, mid::AccumulationPrecision::F32},
      .dispatch = dispatch::Attention{},
  };
  // `d` is reused across both iterations; only the key-block fields change, and each plan receives
  // its own copy through the assignment.
  dispatch::Attention d;
  d.score_exponent = config.attention_score_exponent;
  d.value_exponent = config.attention_value_exponent;
  d.query_width = static_cast<std::uint32_t>(query_width);
  d.value_width = static_cast<std::uint32_t>(value_width);
  // Keys streamed in blocks of 64, or all keys in one block.
  for (const auto& [key_block, single] :
       {std::pair{std::uint64_t{64}, false}, std::pair{single_block, true}}) {
    OperatorPlan plan = base;
    d.key_block = static_cast<std::uint32_t>(key_block);
    d.single_key_block = single;
    plan.dispatch = d;
    for (OperatorPlan& variant : attention::product_variants(std::move(plan), inputs, config)) {
      list.append(std::move(variant));
    }
  }
  // A streamed-only policy drops plans with a single key block, and a single-block-only policy
  // drops streamed ones; plans without an attention dispatch are left untouched.
  if (config.attention_key_blocking == compile::key_blocking::streamed_only ||
      config.attention_key_blocking == compile::key_blocking::single_block_only) {
    const bool drop_single = config.attention_key_blocking == compile::key_blocking::streamed_only;
    list.erase_if([&](const OperatorPlan& plan) {
      const auto* a = std::get_if<dispatch::Attention>(&plan.dispatch);
      return a != nullptr && a->single_key_block == drop_single;
    });
  }
}

// --- Step 5: flat format-preserving plans ----------------------------------------------------------

struct FlatEntry {
  // Points into `config.operator_candidates`, which must outlive the entry.
  const ConcreteOperatorCandidate* entry;
  std::uint64_t splits;
  std::uint32_t word;  // elements per 8-byte word
};

// How many of the n - 1 tile boundaries of E / w words spread over n tiles (earlier tiles one word
// more) fall inside a row of `last` elements.
std::uint64_t row_splits(std::uint64_t words, std::uint64_t tiles, std::uint64_t word, std::uint64_t last) {
  // Tile i starts at word i * base + min(i, extra), because the first `extra` tiles take one extra
  // word. For 10 words on 4 tiles with 4 elements per word and 8-element rows, the starts are 3, 6
  // and 8 words, i.e. elements 12, 24 and 32. Only 12 falls inside a row, so the result is 1.
  std::uint64_t splits = 0;
  const std::uint64_t base = words / tiles;
  const std::uint64_t extra = words % tiles;
  for (std::uint64_t i = 1; i < tiles; ++i) {
    const std::uint64_t position = sat_mul(sat_add(sat_mul(i, base), std::min(i, extra)), word);
    if (!multiple_of(position, last)) ++splits;
  }
  return splits;
}

void flat_plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                const TensorShape& result, const compile::PipelineConfig& config, PlanList& list) {
  // Only shape-preserving single-input operations are handled, and not when the format-preserving
  // policy is disabled.
  if (inputs.size() != 1 || inputs[0].shape != result ||
      config.format_preserving_policy == compile::format_preserving::disabled)
    return;
  const TensorType& input = inputs[0];
  const std::uint64_t elements = sat_product(input.shape);
  // A scalar is treated as one row of one element.
  const std::uint64_t last = input.shape.rank() == 0 ? 1 : input.shape[input.shape.rank() - 1];

  std::map<std::uint16_t, FlatEntry> by_tiles;
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    const auto* entry = std::get_if<ConcreteOperatorCandidate>(&candidate);
    // A usable catalogue entry is concrete, follows operand 0, dispatches locally and matches the
    // input precision.
    if (entry == nullptr || !operator_matches(operation.kind, entry->plan.family)) continue;
    const OperatorPlan& plan = entry->plan;
    if (plan.operands.size() != 1 || entry->output_policy != OutputPolicy{output_policy::FollowOperand{0}} ||
        !std::holds_alternative<dispatch::Local>(plan.dispatch) ||
        plan.operands[0].format.precision != input.format.precision) {
      continue;
    }
    const std::uint32_t word = elements_per_word(input.format.precision);
    const std::uint16_t tiles = plan.output.layout.tiling.tile_count;
    // The element count must fill whole words; the first entry for each tile count is kept and
    // later ones are ignored.
    if (!multiple_of(elements, word) || tiles == 0 || by_tiles.contains(tiles)) continue;
    by_tiles.emplace(tiles, FlatEntry{entry, row_splits(elements / word, tiles, word, last), word});
  }

  // Keep the entries that no other beats on tiles (more) and splits (fewer).
  std::vector<std::pair<std::uint16_t, FlatEntry>> kept;
  // An entry is beaten by one with at least as many tiles and at most as many splits, strictly
  // better in one. With {32: 0, 64: 3, 128: 3}, the 64-tile entry is beaten by 128, while 32 and
  // 128 remain.
  for (const auto& [tiles, e] : by_tiles) {
    const bool beaten = std::ranges::any_of(by_tiles, [&](const auto& other) {
      return other.first >= tiles && other.second.splits <= e.splits &&
             (other.first > tiles || other.second.splits < e.splits);
    });
    if (!beaten) kept.emplace_back(tiles, e);
  }

  const tensor::ElementOrder& order = input.format.layout.order;
  const auto* amp = std::get_if<Amp>(&order);
  for (const auto& [tiles, e] : kept) {
    std::vector<Layout> layouts{
        Layout{tensor::RowMajor{},
               TensorTiling{
                   tiles, 1, {AxisTiling::simple(tensor::Linear{}, tiles, e.word, e.word, Padding::Reject)}},
               MemoryClass::Ipu21Standard}};
    // An AMP operand may also stay in its own order, in blocks of whole AMP rows.
    if (amp != nullptr && (amp->order == AmpOrder::Left || amp->order == AmpOrder::Output)) {
      // Output-ordered operands use 16-element blocks, and left-ordered ones 32 bytes of elements:
      // 16 for F16, 32 for FP8, 8 for F32.
      const std::uint32_t block =
          amp->order == AmpOrder::Output ? 16 : 32 / tensor::element_bytes(input.format.precision);
      // The AMP blocks must tile the whole tensor and each row, and must be whole words.
      if (multiple_of(elements, block) && multiple_of(last, block) && multiple_of(block, e.word)) {
        layouts.push_back(Layout{
            order,
            TensorTiling{
                tiles, 1, {AxisTiling::simple(tensor::Linear{}, tiles, block, block, Padding::Reject)}},
            input.format.layout.memory_class});
      }
    }
    for (const Layout& layout : layouts) {
      const TensorFormat format{input.format.precision, layout};
      // The operand and the output share one format, and the family and dispatch come from the
      // catalogue entry.
      list.append(OperatorPlan{
          .operands = {OperandRequirement::create(format)},
          .output = format,
          .reusable_inputs = SmallVector<std::uint16_t, 2>{0},
          .family = e.entry->plan.family,
          .dispatch = e.entry->plan.dispatch,
      });
    }
  }
}

// --- Step 6: the catalogue loop --------------------------------------------------------------------

// The result laid out over the leading axes and then (for DistributeAllAxes) over 8-byte word groups
// of the last axis, on at most `tile_count` tiles.
Layout distributed_output(const TensorShape& shape, const Precision& precision, std::uint16_t tile_count,
                          bool split_last_axis) {
  const std::size_t r = shape.rank();
  const std::uint64_t word = elements_per_word(precision);
  tensor::AxisTilings axes;
  std::uint64_t assigned = 1;  // P
  // The last axis is excluded and the leading axes are visited from the second-last back to the
  // first. Zero extents are skipped, as are extents of 1 other than the second-last axis. Each
  // axis gets min(tile_count / assigned, extent) partitions, with a stride of the tiles already
  // assigned.
  for (std::size_t i = r >= 2 ? r - 1 : 0; i-- > 0;) {
    const std::uint64_t extent = shape[i];
    if (extent == 0 || (extent == 1 && i != r - 2)) continue;
    // For shape [4, 300, 64] on 1472 tiles, axis 1 gets 300 partitions (stride 1), then axis 0
    // gets min(1472 / 300, 4) = 4 (stride 300), giving 1200 assigned tiles.
    const std::uint64_t p = std::min(assigned == 0 ? 0 : tile_count / assigned, extent);
    axes.push_back(AxisTiling::simple(FromEnd{static_cast<std::uint16_t>(r - i)},
                                      static_cast<std::uint16_t>(p), 1, 1, Padding::Reject,
                                      static_cast<std::uint16_t>(assigned)));
    assigned *= p;
  }
  std::uint64_t c = 1;
  if (split_last_axis && r > 0 && shape[r - 1] != 0) {
    // Word groups of the last axis use the tiles left over. In the example above, min(64 / 4, 1472
    // / 1200) = 1 for F16, so the last axis stays whole.
    c = std::min(ceil_div(shape[r - 1], word), assigned == 0 ? 0 : tile_count / assigned);
  }
  // Multiplying the leading strides by c places a row's word groups on adjacent tiles.
  for (AxisTiling& a : axes) a.tile_stride = static_cast<std::uint16_t>(*a.tile_stride * c);
  axes.push_back(AxisTiling::simple(FromEnd{1}, static_cast<std::uint16_t>(c),
                                    static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word),
                                    Padding::Reject, std::uint16_t{1}));
  return row_major(static_cast<std::uint16_t>(c * assigned), std::move(axes));
}

// `plan` with output layout `output` and every operand broadcast onto it at its own precision;
// nothing when an input does not broadcast into the result.
std::optional<OperatorPlan> with_broadcast_operands(OperatorPlan plan, Layout output,
                                                    std::span<const TensorType> inputs,
                                                    const TensorShape& result) {
  plan.output.layout = std::move(output);
  // Operand tilings are derived from the output, so the output must be set first.
  const TensorType result_type{result, plan.output};
  // Each operand gets the output's order and memory class with its own broadcast tiling; one input
  // that cannot broadcast rejects the whole plan.
  for (std::size_t i = 0; i < plan.operands.size() && i < inputs.size(); ++i) {
    const auto tiling = tensor::broadcast_operand_tiling(inputs[i].shape, result_type);
    if (!tiling) return std::nullopt;
    Layout layout = plan.output.layout;
    layout.tiling = *tiling;
    plan.operands[i].format.layout = std::move(layout);
  }
  return plan;
}

// The catalogue plan adapted to the operation by its output policy, then its group variants.
std::vector<OperatorPlan> adapted_plans(const ConcreteOperatorCandidate& entry,
                                        std::span<const TensorType> inputs, const TensorShape& result) {
  OperatorPlan plan = entry.plan;
  return std::visit(
      Overloaded{
          [&](const output_policy::Fixed&) { return std::vector<OperatorPlan>{std::move(plan)}; },
          [&](const output_policy::FollowOperand& follow) {
            const std::size_t k = follow.operand;
            if (k < inputs.size() && k < plan.operands.size() &&
                plan.operands[k].format.precision == inputs[k].format.precision) {
              const Layout& layout = inputs[k].format.layout;
              plan.operands[k].format.layout = layout;
              plan.output.layout = layout;
              // For an add, every operand takes the followed layout, but only when all inputs have
              // the result shape and each other input is row-major.
              if (std::holds_alternative<family::Add>(plan.family)) {
                bool row_major_others = true;
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                  if (inputs[i].shape != result) row_major_others = false;
                  if (i != k && !std::holds_alternative<tensor::RowMajor>(inputs[i].format.layout.order)) {
                    row_major_others = false;
                  }
                }
                if (row_major_others) {
                  for (OperandRequirement& operand : plan.operands) operand.format.layout = layout;
                }
              }
            }
            return std::vector<OperatorPlan>{std::move(plan)};
          },
          [&](const output_policy::DistributeAllAxes&) {
            std::vector<OperatorPlan> list;
            // The catalogue output's tile count bounds the distribution.
            const std::uint16_t tiles = plan.output.layout.tiling.tile_count;
            Layout output = distributed_output(result, plan.output.precision, tiles, true);
            if (auto adapted = with_broadcast_operands(std::move(plan), std::move(output), inputs, result)) {
              list.push_back(std::move(*adapted));
            }
            return list;
          },
          [&](const output_policy::DistributeLeadingAxes&) {
            std::vector<OperatorPlan> list;
            const std::uint16_t tiles = plan.output.layout.tiling.tile_count;
            const Layout output = distributed_output(result, plan.output.precision, tiles, false);
            if (auto adapted = with_broadcast_operands(plan, output, inputs, result))
              list.push_back(std::move(*adapted));
            // The normalised last axis split over g tile groups.
            const std::uint64_t last = result.rank() == 0 ? 0 : result[result.rank() - 1];
            const std::uint64_t rebuilt_tiles = output.tiling.tile_count;
            // A group count g needs a last axis divisible by 4g, and g times the plain tile count
            // within the catalogue tiles. With 300 plain tiles out of 1472 only g = 2 and 4
            // qualify, and a last axis of 96 also allows both.
            for (const std::uint16_t g : {2, 4, 8, 16, 32}) {
              if (!multiple_of(last, 4 * g) || tiles / g < rebuilt_tiles) continue;
              Layout grouped = output;
              // The last axis is cut into g parts, and the leading strides are scaled by g so each
              // leading slot spans g consecutive tiles.
              for (AxisTiling& a : grouped.tiling.axes) {
                if (a.axis == tensor::TensorAxis{FromEnd{1}}) {
                  a.partitions = g;
                } else if (a.tile_stride) {
                  a.tile_stride = static_cast<std::uint16_t>(*a.tile_stride * g);
                }
              }
              grouped.tiling.tile_count = static_cast<std::uint16_t>(g * rebuilt_tiles);
              OperatorPlan variant = plan;
              variant.dispatch = dispatch::RowGroups{g};
              if (auto adapted =
                      with_broadcast_operands(std::move(variant), std::move(grouped), inputs, result)) {
                list.push_back(std::move(*adapted));
              }
            }
            return list;
          },
      },
      entry.output_policy);
}

// Only these GEMM plans are offered packed outputs.
bool gemm_without_distribution(const OperatorPlan& plan) {
  const auto* gemm = std::get_if<dispatch::Gemm>(&plan.dispatch);
  return gemm != nullptr && !gemm->distribution;
}

}  // namespace

bool plan_fits_operator_memory(const OperatorPlan& plan, std::span<const TensorType> inputs,
                               const TensorShape& result_shape, const compile::PipelineConfig& config) {
  // Only the largest shard in each memory class counts, not the sum over tensors.
  const PlanTensorTypes types = plan.tensor_types(inputs, result_shape);
  std::uint64_t interleaved = 0;
  std::uint64_t standard = 0;
  const auto account = [&](const TensorType& type) {
    const std::uint64_t bytes = estimate::maximum_shard_bytes(type);
    std::uint64_t& largest =
        type.format.layout.memory_class == MemoryClass::Ipu21Interleaved ? interleaved : standard;
    largest = std::max(largest, bytes);
  };
  for (const TensorType& t : types.inputs) account(t);
  account(types.output);
  // The interleaved shard is capped on its own, and the two largest shards plus the reserve must
  // fit the tile budget. For example, 200000 + 150000 + 50000 = 400000 is compared with the
  // budget. Saturating adds keep an oversize sum from wrapping below the budget.
  return interleaved <= interleaved_limit &&
         sat_add(sat_add(interleaved, standard), config.memory_reserve_bytes) <=
             config.candidate_tile_memory_bytes();
}

std::optional<OperatorPlan> independent_parameter_storage(const OperatorPlan& plan,
                                                          std::span<const TensorType> inputs,
                                                          std::size_t position,
                                                          const compile::PipelineConfig& config) {
  const auto* gemm = std::get_if<dispatch::Gemm>(&plan.dispatch);
  // Only a GEMM dispatch with a block-major matrix operand at `position` qualifies, and its row
  // block must be nonzero.
  if (gemm == nullptr || position >= plan.operands.size() || position >= inputs.size()) return std::nullopt;
  const OperandRequirement& requirement = plan.operands[position];
  const auto* block = std::get_if<tensor::BlockMajor>(&requirement.format.layout.order);
  if (block == nullptr || block->order.kind != tensor::BlockMajorKind::Matrix ||
      block->order.row_block == 0) {
    return std::nullopt;
  }
  const TensorShape& shape = inputs[position].shape;
  const std::uint64_t column_block = gemm->output_column_block;
  // The column block comes from the dispatch's output column block and must lie within
  // 64..u16_max.
  if (shape.rank() < 2 || column_block < 64 || column_block > u16_max) return std::nullopt;
  const std::uint64_t row_blocks = ceil_div(shape[shape.rank() - 2], block->order.row_block);  // R
  const std::uint64_t column_blocks = ceil_div(shape[shape.rank() - 1], column_block);         // C
  const std::uint64_t tiles = config.tile_count;

  // The grid giving each tile the fewest blocks; ties to more tiles, then fewer column groups,
  // then fewer row groups.
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> best;  // key, x, y
  std::uint64_t best_x = 0;
  std::uint64_t best_y = 0;
  for (std::uint64_t x = 1; x <= std::min(tiles, row_blocks); ++x) {
    for (std::uint64_t y = 1; y <= std::min(tiles / x, column_blocks); ++y) {
      const auto key = std::make_tuple(ceil_div(row_blocks, x) * ceil_div(column_blocks, y),
                                       u16_max * u16_max - x * y, y, x);
      if (!best || key < *best) {
        best = key;
        best_x = x;
        best_y = y;
      }
    }
  }
  // With zero row or column blocks the loops never run and no variant exists.
  if (!best) return std::nullopt;
  OperatorPlan variant = plan;
  variant.operands[position].format.layout = Layout::block_major_matrix_storage(
      block->order.row_block, static_cast<std::uint16_t>(column_block), static_cast<std::uint16_t>(best_y),
      static_cast<std::uint16_t>(best_x), 1, requirement.format.layout.memory_class);
  return variant;
}

std::vector<OperatorPlan> plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                                const std::vector<bool>& parameter_inputs, const TensorShape& result_shape,
                                const compile::PipelineConfig& config, const estimate::CostModel& cost_model,
                                const FragmentCache& cache, bool distributed_result,
                                const std::optional<GroupedOutputLayout>& packed_output,
                                std::span<const Layout> preferred_layouts,
                                std::span<const demand::OutputDemand> demands) {
  const bool is_gemm = std::holds_alternative<graph::op::Gemm>(operation.kind);
  // Step 1: the GEMM constraint, if one names this operation.
  std::optional<compile::GemmPlanConstraint> constraint;
  if (is_gemm) {
    // The first constraint whose source operation matches this operation's number applies.
    const auto it = std::ranges::find_if(
        config.gemm_plan_constraints,
        [&](const compile::GemmPlanConstraint& c) { return c.source_operation == operation.id.number; });
    if (it != config.gemm_plan_constraints.end()) constraint = *it;
  }

  PlanList list;
  // Steps 3 to 5: operation-specific generators. Their plans are not checked with `supports`; only
  // the memory filter removes them.
  view_and_slice_plans(operation, inputs, result_shape, config, preferred_layouts, list);
  if (const auto* attention = std::get_if<graph::op::FlashAttention>(&operation.kind)) {
    attention_plans(*attention, inputs, config, list);
  }
  flat_plans(operation, inputs, result_shape, config, list);

  // Step 6: the catalogue.
  const std::uint8_t packed_policy = config.packed_gemm_output_policy;
  // Packed outputs are generated always, or only on request when the caller asked for one.
  const bool packed_generated =
      packed_policy == compile::packed_gemm_output::always ||
      (packed_policy == compile::packed_gemm_output::on_request && packed_output.has_value());
  const auto override_it = config.gemm_precision_overrides.find(operation.id);
  const std::optional<Precision> override_precision = override_it == config.gemm_precision_overrides.end()
                                                          ? std::nullopt
                                                          : std::optional(override_it->second);
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    OperatorFamily family = candidate_family(candidate);
    if (!operator_matches(operation.kind, family)) continue;
    auto* gemm_family = std::get_if<family::Gemm>(&family);
    if (gemm_family != nullptr && override_precision) {
      // An F32 override accumulates in F32; any other override accumulates in F16.
      const auto accumulate = std::holds_alternative<tensor::F32>(*override_precision)
                                  ? mid::AccumulationPrecision::F32
                                  : mid::AccumulationPrecision::F16;
      // Concrete entries are kept only if they already carry the override, whereas parallel
      // candidates have their family rewritten to it.
      if (std::holds_alternative<ConcreteOperatorCandidate>(candidate) &&
          (gemm_family->multiply != *override_precision || gemm_family->accumulate != accumulate)) {
        continue;
      }
      gemm_family->multiply = *override_precision;
      gemm_family->accumulate = accumulate;
    }

    std::vector<OperatorPlan> entry_plans;
    if (const auto* parallel = std::get_if<ParallelGemmCandidate>(&candidate)) {
      // Normal-orientation plans are appended before swapped ones.
      for (const GemmOrientation o : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
        std::vector<OperatorPlan> generated = parallel_reduction_candidates_for_orientation(
            *gemm_family, parallel->tile_count, inputs, result_shape, config, cost_model, cache,
            distributed_result, o, constraint, packed_output, demands);
        std::ranges::move(generated, std::back_inserter(entry_plans));
      }
    } else {
      entry_plans = adapted_plans(std::get<ConcreteOperatorCandidate>(candidate), inputs, result_shape);
    }

    // Packed outputs of plain GEMM plans, then alternative storage for every parameter input.
    if (packed_generated) {
      // The count is fixed first, so packed plans appended here are not revisited.
      const std::size_t count = entry_plans.size();
      for (std::size_t i = 0; i < count; ++i) {
        if (!gemm_without_distribution(entry_plans[i])) continue;
        if (auto packed = packed_gemm_output(entry_plans[i], result_shape))
          entry_plans.push_back(std::move(*packed));
      }
    }
    for (std::size_t position = 0; position < parameter_inputs.size(); ++position) {
      if (!parameter_inputs[position]) continue;
      // The count is taken again per position, so variants from earlier parameter positions
      // receive storage variants for later ones; duplicates are skipped by a linear search.
      const std::size_t count = entry_plans.size();
      for (std::size_t i = 0; i < count; ++i) {
        auto variant = independent_parameter_storage(entry_plans[i], inputs, position, config);
        if (variant && std::ranges::find(entry_plans, *variant) == entry_plans.end()) {
          entry_plans.push_back(std::move(*variant));
        }
      }
    }

    for (OperatorPlan& plan : entry_plans) {
      // Unsupported catalogue plans are dropped, and the offered reusable inputs shrink to those
      // `can_reuse_input` confirms.
      if (!plan.supports(inputs, result_shape)) continue;
      if (plan.reusable_inputs) {
        SmallVector<std::uint16_t, 2> reusable;
        for (const std::uint16_t index : *plan.reusable_inputs) {
          if (plan.can_reuse_input(index, inputs, result_shape)) reusable.push_back(index);
        }
        plan.reusable_inputs = std::move(reusable);
      }
      list.append(std::move(plan));
    }
  }

  // Step 7: attention plans must carry exactly the configured FP8 exponents.
  if (std::holds_alternative<graph::op::FlashAttention>(operation.kind) &&
      (config.attention_score_exponent || config.attention_value_exponent)) {
    list.erase_if([&](const OperatorPlan& plan) {
      const auto* a = std::get_if<dispatch::Attention>(&plan.dispatch);
      return a == nullptr || a->score_exponent != config.attention_score_exponent ||
             a->value_exponent != config.attention_value_exponent;
    });
  }

  // Step 8: packed GEMM outputs only, when the policy says so, and plans that fit a tile.
  list.erase_if([&](const OperatorPlan& plan) {
    // Under the always policy, GEMM-family plans whose output order is no GEMM output group are
    // removed.
    if (packed_policy == compile::packed_gemm_output::always &&
        std::holds_alternative<family::Gemm>(plan.family) && !plan.output.layout.order.gemm_output_group()) {
      return true;
    }
    return !plan_fits_operator_memory(plan, inputs, result_shape, config);
  });

  // Step 9: the GEMM constraint.
  if (constraint) {
    // The event reports how many plans remained after filtering.
    list.erase_if([&](const OperatorPlan& plan) { return !constraint->accepts(plan); });
    const std::size_t matching = list.size();
    event(EventLevel::Info, event_target, "applied GEMM plan constraint",
          field("source_operation", constraint->source_operation), field("matching_plans", matching),
          field("constraint", *constraint));
  }
  return std::move(list).take();
}

}  // namespace ostrand::planner::candidates
