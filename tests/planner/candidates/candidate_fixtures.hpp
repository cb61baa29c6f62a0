#pragma once
// Shared pieces of the candidate planning tests: printers for the candidate records and small
// operation and layout builders.

#include <ostream>
#include <vector>

#include "compile/config.hpp"
#include "graph/graph.hpp"
#include "graph/operation.hpp"
#include "planner/candidates/demand.hpp"
#include "planner/catalogue.hpp"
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

// The example graph: x, scale and bias (values 0 to 2), the layer normalisation (3), w0 and w1 (4,
// 5) and the two GEMMs (6, 7); operations 0 to 2.
inline graph::ComputeGraph example_graph() {
  graph::ComputeGraph g;
  const graph::ValueId x = *g.input("x", false, {1, 8, 128});
  const graph::ValueId scale = *g.input("scale", true, {1, 1, 128});
  const graph::ValueId bias = *g.input("bias", true, {1, 1, 128});
  const graph::ValueId normalised = *g.layer_norm(x, scale, bias);
  const graph::ValueId w0 = *g.parameter("w0", 128, 128);
  const graph::ValueId w1 = *g.parameter("w1", 128, 128);
  const graph::ValueId h0 = *g.gemm(normalised, w0);
  const graph::ValueId h1 = *g.gemm(normalised, w1);
  (void)g.set_outputs({h0, h1});
  return g;
}

// The planning driver's configuration: 64 tiles, every graph input automatic at F16, only the
// concrete non-GEMM catalogue entries, and one FP8 split-reduction GEMM template.
inline compile::PipelineConfig example_config(const graph::ComputeGraph& graph) {
  compile::PipelineConfig config = compile::PipelineConfig::create(64);
  for (const graph::GraphInput& input : graph.inputs) {
    config = std::move(config).with_automatic_input(input.value, tensor::F16{});
  }
  std::erase_if(config.operator_candidates, [](const OperatorCandidate& candidate) {
    const auto* concrete = std::get_if<ConcreteOperatorCandidate>(&candidate);
    return concrete == nullptr || std::holds_alternative<family::Gemm>(concrete->plan.family);
  });
  config.operator_candidates.push_back(
      ParallelGemmCandidate{{}, tensor::F8F143{-4}, 64, mid::AccumulationPrecision::F16});
  return config;
}

// The type a boundary input of the example gets: row-sharded over 64 tiles at F16.
inline tensor::TensorType boundary(tensor::TensorShape shape) {
  return tensor::TensorType{std::move(shape), {tensor::F16{}, tensor::Layout::row_sharded(64)}};
}

}  // namespace ostrand::planner::candidates::fixtures
