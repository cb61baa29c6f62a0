/*
 * Collects, for each value of a region, the element orders and grouping its readers want, so
 * producers can pick layouts that need no conversion. `create` walks operations from last to
 * first. Element-wise GELU and some views pass their result's demands on to their input. GEMMs may
 * add AMP operand demands, attention adds its fixed per-head layouts, and fixed-output catalogue
 * plans add their operand orders. Each value's list is kept sorted and free of duplicates by
 * `insert`. `OutputDemand::matches` later tests a layout against one demand through order classes,
 * shard extents and last-axis groups.
 */
#include "planner/candidates/demand.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <variant>

#include "planner/candidates/matching.hpp"
#include "tensor/resolved.hpp"
#include "util/overloaded.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner::candidates::demand {

using graph::Operation;
using graph::ValueId;
using tensor::Amp;
using tensor::AmpOrder;
using tensor::BlockMajor;
using tensor::BlockMajorKind;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::TensorShape;

namespace {

// The sort key of an element order: variant index, then the payload.
using OrderKey = std::tuple<std::size_t, unsigned, unsigned, unsigned>;
// The variant index comes first, so every row-major key sorts before every block-major key, and
// those before every AMP key; unused payload slots are zero.
OrderKey order_key(const ElementOrder& order) {
  return std::visit(
      Overloaded{
          [](const tensor::RowMajor&) {
            return OrderKey{0, 0, 0, 0};
          },
          [](const BlockMajor& b) {
            return OrderKey{1, static_cast<unsigned>(b.order.kind), b.order.row_block, b.order.column_block};
          },
          [](const Amp& a) {
            return OrderKey{2, static_cast<unsigned>(a.order), 0, 0};
          },
      },
      order);
}

bool is_amp(const ElementOrder& order, AmpOrder expected) {
  const auto* amp = std::get_if<Amp>(&order);
  return amp != nullptr && amp->order == expected;
}

bool is_block_major(const ElementOrder& order, BlockMajorKind expected) {
  const auto* block = std::get_if<BlockMajor>(&order);
  return block != nullptr && block->order.kind == expected;
}

// Orders that read a matrix the same way: class A holds Amp(TransposedLeft) and block-major
// Matrix, class B Amp(Left), Amp(TransposedRight) and block-major TransposedMatrix. Row-major and
// the AMP result orders belong to no class.
std::optional<int> order_class(const ElementOrder& order) {
  // Class 0 is returned for A and class 1 for B; only the class's identity matters, since
  // `orders_match` just compares two classes.
  if (is_amp(order, AmpOrder::TransposedLeft) || is_block_major(order, BlockMajorKind::Matrix)) return 0;
  if (is_amp(order, AmpOrder::Left) || is_amp(order, AmpOrder::TransposedRight) ||
      is_block_major(order, BlockMajorKind::TransposedMatrix)) {
    return 1;
  }
  return std::nullopt;
}

bool orders_match(const ElementOrder& demand, const ElementOrder& layout) {
  // Equal orders always match, including row-major and AMP result orders, which have no class;
  // otherwise both orders must fall into the same class.
  if (demand == layout) return true;
  const auto demand_class = order_class(demand);
  return demand_class.has_value() && demand_class == order_class(layout);
}

// `value` is a multiple of `multiple`; only 0 is a multiple of 0.
bool multiple_of(std::uint64_t value, std::uint64_t multiple) {
  return multiple == 0 ? value == 0 : value % multiple == 0;
}

// Whether the demand's inner axis is the last axis (otherwise the second-to-last).
bool inner_axis_is_last(const ElementOrder& order) {
  // Block-major Matrix counts as reading its second-to-last axis, like Amp(TransposedLeft), its
  // partner in class A.
  if (std::holds_alternative<tensor::RowMajor>(order)) return true;
  if (const auto* amp = std::get_if<Amp>(&order)) return amp->order != AmpOrder::TransposedLeft;
  return is_block_major(order, BlockMajorKind::TransposedMatrix);
}

bool extents_match(const OutputDemand& demand, const Layout& layout, const TensorShape& shape) {
  const std::uint32_t m = demand.extent_multiple;
  if (m == 1) return true;
  // A layout that cannot be resolved for this shape cannot be checked, so the demand fails.
  const auto resolved_shared = layout.resolve_shared(shape);
  const tensor::ResolvedLayout* resolved = resolved_shared ? resolved_shared->get() : nullptr;
  if (!resolved) return false;
  const std::size_t from_end = inner_axis_is_last(demand.order) ? 1 : 2;
  // An axis the resolved layout does not have (a linear layout, too small a rank) has no shards.
  static const tensor::ResolvedAxis no_axis{};
  const tensor::ResolvedAxis& axis =
      resolved->axes.size() >= from_end ? resolved->axes[resolved->axes.size() - from_end] : no_axis;
  // A single shard may have any extent, but split shards must each be a multiple; for m = 32,
  // shards of 32 and 64 pass and shards of 32 and 48 fail.
  if (axis.shards.size() > 1 && !axis.extents_are_multiple_of(m)) return false;
  // The largest shard must still reach m, so one shard of extent 16 fails a demand of 32.
  return axis.maximum_extent() >= m;
}

bool groups_match(const OutputDemand& demand, const Layout& layout, const TensorShape& shape) {
  const std::uint32_t g = demand.group_multiple;
  if (g == 1) return true;
  // A scalar has no last axis to group.
  if (shape.rank() == 0) return false;
  const std::uint64_t d = shape[shape.rank() - 1];
  // Only tilings of the last axis count. For g = 2, b = 16, 4 partitions and d = 128: 4 is even,
  // 128 is a multiple of 32, and 128 / 16 = 8 is a multiple of 4, so the demand is met.
  return std::ranges::any_of(layout.tiling.axes, [&](const tensor::AxisTiling& a) {
    if (a.axis != tensor::TensorAxis{tensor::FromEnd{1}}) return false;
    // Zero padding groups is a multiple of every g, so it passes as well.
    if (multiple_of(a.padding_groups, g)) return true;
    const std::uint64_t b = a.block_size;
    if (!multiple_of(a.partitions, g) || !multiple_of(d, sat_mul(g, b))) return false;
    // With no partitions the axis must fit in one block.
    if (a.partitions == 0) return d < b;
    return b != 0 && multiple_of(d / b, a.partitions);
  });
}

void insert_all(OutputDemands& demands, ValueId value, std::span<const OutputDemand> list) {
  for (const OutputDemand& d : list) demands.insert(value, d);
}

// Whether the GEMM `operation` gets AMP operand demands: its precision override is FP8, or it has
// none and some catalogue entry multiplies in FP8.
bool wants_amp_operands(const Operation& operation, const compile::PipelineConfig& config) {
  // A per-operation precision override decides on its own, even when the catalogue would have
  // offered FP8.
  if (const auto it = config.gemm_precision_overrides.find(operation.id);
      it != config.gemm_precision_overrides.end()) {
    return std::holds_alternative<tensor::F8F143>(it->second);
  }
  return std::ranges::any_of(config.operator_candidates, [](const OperatorCandidate& candidate) {
    const OperatorFamily family = candidate_family(candidate);
    const auto* gemm = std::get_if<family::Gemm>(&family);
    return gemm != nullptr && std::holds_alternative<tensor::F8F143>(gemm->multiply);
  });
}

}  // namespace

std::strong_ordering operator<=>(const OutputDemand& a, const OutputDemand& b) {
  // The tuple gives the order described in the header, and it is what `insert`'s sort relies on.
  return std::make_tuple(order_key(a.order), a.group_multiple, a.extent_multiple) <=>
         std::make_tuple(order_key(b.order), b.group_multiple, b.extent_multiple);
}

bool OutputDemand::matches(const Layout& layout, const TensorShape& shape) const {
  return orders_match(order, layout.order) && extents_match(*this, layout, shape) &&
         groups_match(*this, layout, shape);
}

void OutputDemands::insert(ValueId value, const OutputDemand& demand) {
  std::vector<OutputDemand>& list = entries_[value];
  // An equal demand is dropped, so repeated consumers do not lengthen the list.
  if (std::ranges::find(list, demand) != list.end()) return;
  list.push_back(demand);
  // Re-sorting after each append keeps the list ascending, whatever order the demands arrive in.
  std::ranges::stable_sort(list);
}

std::span<const OutputDemand> OutputDemands::get(ValueId value) const {
  const auto it = entries_.find(value);
  // A value nobody demanded gets an empty span rather than a new map entry.
  if (it == entries_.end()) return {};
  return it->second;
}

OutputDemands OutputDemands::create(std::span<const Operation> operations, const graph::ValueShapes& shapes,
                                    const compile::PipelineConfig& config) {
  OutputDemands demands;
  const auto shape_of = [&](ValueId v) -> const TensorShape* {
    const auto it = shapes.find(v);
    return it == shapes.end() ? nullptr : &it->second;
  };
  // Reverse order assumes every consumer follows its producer, so a result's demands are complete
  // before they are passed to its inputs.
  for (auto op = operations.rbegin(); op != operations.rend(); ++op) {
    const Operation& operation = *op;
    const bool unary = operation.inputs.size() == 1 && operation.results.size() == 1;

    if (std::holds_alternative<graph::op::Gelu>(operation.kind)) {
      // An element-wise function reads and writes the same layout: its consumers' wishes are its own.
      if (unary) {
        // The demands are copied before inserting, because the span points into a list that
        // `insert` may grow or reorder.
        const std::vector<OutputDemand> list(demands.get(operation.results[0]).begin(),
                                             demands.get(operation.results[0]).end());
        insert_all(demands, operation.inputs[0], list);
      }
      // A GELU stops here, so it adds no catalogue demands of its own; a non-unary GELU passes
      // nothing on.
      continue;
    }

    if (const auto* view = std::get_if<graph::op::View>(&operation.kind)) {
      // Views whose input shape is unknown, or that are not unary, pass nothing on.
      const TensorShape* input_shape = unary ? shape_of(operation.inputs[0]) : nullptr;
      if (input_shape == nullptr) continue;
      const graph::AxisFactorView& v = view->view;
      const std::size_t r = input_shape->rank();
      // Splitting the last axis into `factor` pieces moved outwards keeps a demand on the result's
      // last axis when its groups are scaled by the factor.
      const bool splits_last_axis = !v.reversed && r >= 2 && v.split_axis == r - 1 && v.merge_axis < r - 2 &&
                                    v.output_shape(*input_shape).has_value();
      const std::vector<OutputDemand> list(demands.get(operation.results[0]).begin(),
                                           demands.get(operation.results[0]).end());
      for (const OutputDemand& d : list) {
        // A factor of 1 leaves the last axis as it is, so every demand passes unchanged. A view
        // that neither keeps nor splits the last axis passes nothing.
        if (v.factor == 1) {
          demands.insert(operation.inputs[0], d);
        } else if (splits_last_axis) {
          // With a factor of 4 and a group multiple of 2, the input gets groups of 8; a product
          // above 65535 drops that demand.
          const auto groups = checked_mul<std::uint16_t>(v.factor, d.group_multiple);
          if (!groups) continue;
          OutputDemand scaled = d;
          scaled.group_multiple = *groups;
          demands.insert(operation.inputs[0], scaled);
        }
      }
      continue;
    }

    if (std::holds_alternative<graph::op::Gemm>(operation.kind) && wants_amp_operands(operation, config)) {
      for (std::size_t k = 0; k < operation.inputs.size(); ++k) {
        // The first operand is read as Amp(Left) and every other operand as Amp(TransposedLeft);
        // each of these demands also needs inner-axis shards in multiples of 32.
        const AmpOrder order = k == 0 ? AmpOrder::Left : AmpOrder::TransposedLeft;
        demands.insert(operation.inputs[k], OutputDemand{Amp{order}, 1, 32});
      }
    }
    for (std::size_t k = 0; k < operation.inputs.size(); ++k) {
      const ValueId v = operation.inputs[k];
      if (const TensorShape* shape = shape_of(v)) {
        // This applies only to attention inputs; other operations return no layouts here.
        for (const Layout& layout : direct_consumer_layouts(operation, v, *shape, config.tile_count)) {
          demands.insert(v, OutputDemand{layout.order, 1, 1});
        }
      }
      for (const OperatorCandidate& candidate : config.operator_candidates) {
        const auto* concrete = std::get_if<ConcreteOperatorCandidate>(&candidate);
        // Only catalogue plans with a fixed output policy add their operand orders here.
        if (concrete == nullptr || !std::holds_alternative<output_policy::Fixed>(concrete->output_policy)) {
          continue;
        }
        // Operand positions past the plan's operand list contribute nothing.
        if (!operator_matches(operation.kind, concrete->plan.family) || k >= concrete->plan.operands.size()) {
          continue;
        }
        demands.insert(v, OutputDemand{concrete->plan.operands[k].format.layout.order, 1, 1});
      }
    }
  }
  return demands;
}

std::vector<Layout> direct_consumer_layouts(const Operation& operation, ValueId value,
                                            const TensorShape& shape, std::uint16_t tile_count) {
  std::vector<Layout> layouts;
  // Only attention inputs of rank 2 or more get fixed layouts; every other case returns an empty
  // list.
  if (!std::holds_alternative<graph::op::FlashAttention>(operation.kind) || shape.rank() < 2) return layouts;
  const std::uint32_t h = shape[0];
  // The head count must fit a 16-bit tile coordinate.
  if (h < 1 || h > std::numeric_limits<std::uint16_t>::max()) return layouts;
  const std::uint64_t s = shape[1];
  // For example, 64 tiles, 4 heads and a sequence of 200 give 16 tiles per head, a query grid of
  // min(16, 200) = 16 and key blocks of min(16, ceil(200 / 64) = 4) = 4.
  const std::uint64_t per_head = tile_count / h;
  const auto q = static_cast<std::uint16_t>(std::min<std::uint64_t>({per_head, s, 65535}));
  const auto kb = static_cast<std::uint16_t>(std::min(per_head, ceil_div(s, 64)));
  const auto heads = static_cast<std::uint16_t>(h);

  const auto add = [&](Layout layout) {
    if (std::ranges::find(layouts, layout) == layouts.end()) layouts.push_back(std::move(layout));
  };
  // A value read at several positions gets one layout per position, and `add` drops repeats.
  for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
    if (operation.inputs[position] != value) continue;
    // When there are fewer tiles than heads, q and kb are 0, and no layout is offered.
    if (position == 0 && q > 0) {
      Layout query = Layout::attention_output(heads, q);
      query.order = Amp{AmpOrder::Left};
      add(std::move(query));
    } else if (position == 1 && kb > 0) {
      add(Layout::attention_key(heads, kb));
    } else if (position == 2 && kb > 0) {
      Layout values = Layout::attention_key(heads, kb);
      // Values use the key layout but are read block-major as a matrix with 64 by 16 blocks.
      values.order = BlockMajor{tensor::BlockMajorOrder{BlockMajorKind::Matrix, 64, 16}};
      add(std::move(values));
    }
  }
  return layouts;
}

}  // namespace ostrand::planner::candidates::demand
