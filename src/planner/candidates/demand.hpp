#pragma once
// Output demands: for every value, the element orders its consumers would like to read directly,
// so that producers can be steered towards layouts that need no conversion. Built once per region
// from the consumers, read per value by plan enumeration and the split-reduction GEMM generator.

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "compile/config.hpp"
#include "graph/ids.hpp"
#include "graph/operation.hpp"
#include "graph/shape.hpp"
#include "tensor/format.hpp"
#include "tensor/layout.hpp"
#include "util/describe.hpp"

namespace ostrand::planner::candidates::demand {

// One consumer's wish for the layout of a value.
struct OutputDemand {
  // The element order the consumer reads.
  tensor::ElementOrder order;
  // The last axis must be tiled in groups that are multiples of this (1: no constraint).
  std::uint16_t group_multiple = 1;
  // Shard extents along the consumer's inner axis must be multiples of this (1: no constraint).
  std::uint32_t extent_multiple = 1;

  bool operator==(const OutputDemand&) const = default;
  // Lexicographic in field order; orders compare by variant (RowMajor, BlockMajor, Amp), then by
  // payload (block-major kind, row block, column block; the AMP order's value).
  friend std::strong_ordering operator<=>(const OutputDemand& a, const OutputDemand& b);

  // Whether a value of `shape` stored in `layout` satisfies this demand: its order reads the same
  // way, its inner-axis shards are multiples of `extent_multiple` and its last axis is grouped by
  // `group_multiple`.
  [[nodiscard]] bool matches(const tensor::Layout& layout, const tensor::TensorShape& shape) const;
};
BOOST_DESCRIBE_STRUCT(OutputDemand, (), (order, group_multiple, extent_multiple))

using ostrand::AbslHashValue;

// The demands of a region, per value: sorted ascending and free of duplicates. A value without
// demands has no entry.
class OutputDemands {
 public:
  // The demands of the consumers among `operations` (in graph order) on the values they read, with
  // the shapes of `shapes` and the catalogue and overrides of `config`. Operations are visited from
  // the last to the first, so that the demands on a result are complete before its producer passes
  // them on to its own inputs.
  [[nodiscard]] static OutputDemands create(std::span<const graph::Operation> operations,
                                            const graph::ValueShapes& shapes,
                                            const compile::PipelineConfig& config);

  // Adds `demand` for `value` unless an equal one is listed; the list stays sorted.
  void insert(graph::ValueId value, const OutputDemand& demand);

  // The demands on `value`, or an empty list.
  [[nodiscard]] std::span<const OutputDemand> get(graph::ValueId value) const;

  [[nodiscard]] const std::map<graph::ValueId, std::vector<OutputDemand>>& entries() const {
    return entries_;
  }

  bool operator==(const OutputDemands&) const = default;

 private:
  std::map<graph::ValueId, std::vector<OutputDemand>> entries_;
};

// The layouts in which `operation` can read `value` (of `shape`) directly on `tile_count` tiles:
// only attention reads its query, key and value in fixed per-head layouts; every other operation
// reads whatever it gets. Equal layouts are listed once.
[[nodiscard]] std::vector<tensor::Layout> direct_consumer_layouts(const graph::Operation& operation,
                                                                  graph::ValueId value,
                                                                  const tensor::TensorShape& shape,
                                                                  std::uint16_t tile_count);

}  // namespace ostrand::planner::candidates::demand
