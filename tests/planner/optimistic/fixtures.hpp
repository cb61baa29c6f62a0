#pragma once
// Small tensor types and hand-built candidates for the search-model, pruning and fusion tests.

#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "mid/program.hpp"
#include "planner/optimistic/model.hpp"
#include "support/print.hpp"
#include "tensor/layout.hpp"

namespace ostrand::planner::optimistic {
template <class T>
requires Debuggable<T>
void PrintTo(const T& value, std::ostream* os) {
  *os << debug(value);
}
}  // namespace ostrand::planner::optimistic

namespace ostrand::planner::optimistic::fixtures {

inline tensor::TensorType typed(tensor::TensorShape shape, tensor::Precision precision,
                                tensor::Layout layout) {
  return tensor::TensorType{std::move(shape), tensor::TensorFormat{precision, std::move(layout)}};
}

// [64, 32] F16 rows over 4 tiles: 16 x 32 x 2 = 1024 bytes per tile, 4096 bytes in all.
inline tensor::TensorType rows_f16() {
  return typed({64, 32}, tensor::F16{}, tensor::Layout::row_sharded(4));
}

// The same in F32: 2048 bytes per tile, 8192 in all.
inline tensor::TensorType rows_f32() {
  return typed({64, 32}, tensor::F32{}, tensor::Layout::row_sharded(4));
}

// The same in interleaved memory: 1024 interleaved bytes per tile.
inline tensor::TensorType rows_interleaved() {
  tensor::Layout layout = tensor::Layout::row_sharded(4);
  layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  return typed({64, 32}, tensor::F16{}, layout);
}

// A tiling of 3 tiles over 4 partitions: never resolves.
inline tensor::TensorType unresolved() {
  tensor::Layout layout = tensor::Layout::row_sharded(4);
  layout.tiling.tile_count = 3;
  return typed({64, 32}, tensor::F16{}, layout);
}

inline Transform transform_of(TransformKind kind, CycleEstimate cycles = {}, Assumptions assumptions = {}) {
  return Transform{rows_f16(), rows_f16(), cycles, std::move(assumptions), kind};
}

// A transform step reading `input` and writing `output`, with the transform's cycles and assumptions.
inline Step transform_step(ValueIndex input, ValueIndex output, const Transform& t) {
  return Step{{}, {input}, {output}, step_kind::Transform{t}, t.cycles, t.assumptions};
}

// A fragment that carries only an estimate.
inline mid::SharedMidProgram fragment_with(mid::MidEstimate estimate) {
  auto program = std::make_shared<mid::MidProgram>();
  program->estimates = estimate;
  return program;
}

inline Step operation_step(graph::OperationId id, SmallVector<ValueIndex, 3> inputs, ValueIndex output,
                           mid::SharedMidProgram fragment, CycleEstimate cycles) {
  return Step{{id},     std::move(inputs),
              {output}, step_kind::Operation{OperatorPlan{}, std::move(fragment)},
              cycles,   {}};
}

// A candidate over 4 tiles with these values, inputs, outputs and steps, refreshed.
inline DiagnosticMidGraph candidate(std::vector<tensor::TensorType> types, std::vector<ValueIndex> inputs,
                                    std::vector<ValueIndex> outputs, std::vector<Step> steps,
                                    std::uint16_t tiles = 4) {
  DiagnosticMidGraph g;
  std::vector<Value> values;
  for (std::size_t i = 0; i < types.size(); ++i) {
    values.push_back(Value{std::move(types[i]), graph::ValueId{static_cast<std::uint32_t>(i)}});
  }
  g.values = CowList<Value>(std::move(values));
  g.inputs.assign(inputs.begin(), inputs.end());
  g.outputs.assign(outputs.begin(), outputs.end());
  g.steps = CowList<Step>(std::move(steps));
  g.tile_count = tiles;
  refresh(g);
  return g;
}

}  // namespace ostrand::planner::optimistic::fixtures
