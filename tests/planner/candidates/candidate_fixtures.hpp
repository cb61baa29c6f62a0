#pragma once
// Shared pieces of the candidate planning tests: printers for the candidate records and small
// operation and layout builders.

#include <ostream>
#include <vector>

#include "graph/operation.hpp"
#include "planner/candidates/demand.hpp"
#include "support/print.hpp"
#include "tensor/layout.hpp"

namespace ostrand::planner::candidates::demand {
inline void PrintTo(const OutputDemand& value, std::ostream* os) {
  *os << ::ostrand::debug(value);
}
}  // namespace ostrand::planner::candidates::demand

namespace ostrand::planner::candidates::fixtures {

inline graph::Operation operation(std::uint32_t id, graph::OperationKind kind,
                                  std::vector<std::uint32_t> inputs, std::uint32_t result) {
  graph::Operation op;
  op.id = graph::OperationId{id};
  for (const std::uint32_t v : inputs) op.inputs.push_back(graph::ValueId{v});
  op.results.push_back(graph::ValueId{result});
  op.kind = std::move(kind);
  return op;
}

// A row-major layout on `tiles` tiles with the given axis tilings.
inline tensor::Layout tiled(tensor::ElementOrder order, std::uint16_t tiles, tensor::AxisTilings axes,
                            tensor::MemoryClass memory_class = tensor::MemoryClass::Ipu21Standard) {
  return tensor::Layout{std::move(order), tensor::TensorTiling{tiles, 1, std::move(axes)}, memory_class};
}

inline tensor::AxisTiling from_end(std::uint16_t index, std::uint16_t partitions, std::uint32_t block = 1) {
  return tensor::AxisTiling::simple(tensor::FromEnd{index}, partitions, block, block,
                                    tensor::Padding::Reject);
}

}  // namespace ostrand::planner::candidates::fixtures
