#pragma once
// Graphs that tests plan from end to end, built with the graph builder, and the planning set-up
// they share: every graph input placed automatically at F16 and every graph output required
// row-sharded at F16 over all tiles. Each builder returns the graph or the first builder error.

#include <cstdint>
#include <expected>
#include <map>
#include <utility>

#include "compile/config.hpp"
#include "graph/graph.hpp"
#include "tensor/layout.hpp"
#include "util/check.hpp"

namespace ostrand::test_graphs {

using GraphResult = std::expected<graph::ComputeGraph, graph::GraphError>;

// One non-causal flash attention over query, key and value of [4, 128, 64].
inline GraphResult attention() {
  graph::ComputeGraph g;
  OSTRAND_TRY(const graph::ValueId query, g.input("q", false, {4, 128, 64}));
  OSTRAND_TRY(const graph::ValueId key, g.input("k", false, {4, 128, 64}));
  OSTRAND_TRY(const graph::ValueId value, g.input("v", false, {4, 128, 64}));
  OSTRAND_TRY(const graph::ValueId out,
              g.flash_attention(query, key, value, {false, graph::InverseSqrtQueryWidth{}}));
  if (auto outputs = g.set_outputs({out}); !outputs) return std::unexpected(outputs.error());
  return g;
}

// The head-splitting view of the self-attention block: [1, 128, 256] becomes 4 heads of
// [128, 64] by dividing the width by 4 and multiplying the leading axis; reversed, it merges them.
inline constexpr graph::AxisFactorView split_heads{2, 0, 4, false};
inline constexpr graph::AxisFactorView merge_heads{2, 0, 4, true};

// A self-attention block over 128 tokens of width 256 with 4 heads: layer normalisation, the query,
// key and value projections, head-splitting views, flash attention, the merging view, the output
// projection and the residual addition (11 operations).
inline GraphResult self_attention_block() {
  graph::ComputeGraph g;
  OSTRAND_TRY(const graph::ValueId x, g.input("x", false, {1, 128, 256}));
  OSTRAND_TRY(const graph::ValueId scale, g.input("scale", true, {1, 1, 256}));
  OSTRAND_TRY(const graph::ValueId bias, g.input("bias", true, {1, 1, 256}));
  OSTRAND_TRY(const graph::ValueId wq, g.parameter("w_q", 256, 256));
  OSTRAND_TRY(const graph::ValueId wk, g.parameter("w_k", 256, 256));
  OSTRAND_TRY(const graph::ValueId wv, g.parameter("w_v", 256, 256));
  OSTRAND_TRY(const graph::ValueId wo, g.parameter("w_o", 256, 256));
  OSTRAND_TRY(const graph::ValueId normalised, g.layer_norm(x, scale, bias));
  OSTRAND_TRY(const graph::ValueId q, g.gemm(normalised, wq));
  OSTRAND_TRY(const graph::ValueId k, g.gemm(normalised, wk));
  OSTRAND_TRY(const graph::ValueId v, g.gemm(normalised, wv));
  OSTRAND_TRY(const graph::ValueId q_heads, g.view(q, split_heads));
  OSTRAND_TRY(const graph::ValueId k_heads, g.view(k, split_heads));
  OSTRAND_TRY(const graph::ValueId v_heads, g.view(v, split_heads));
  OSTRAND_TRY(const graph::ValueId attended,
              g.flash_attention(q_heads, k_heads, v_heads, {false, graph::InverseSqrtQueryWidth{}}));
  OSTRAND_TRY(const graph::ValueId merged, g.view(attended, merge_heads));
  OSTRAND_TRY(const graph::ValueId projected, g.gemm(merged, wo));
  OSTRAND_TRY(const graph::ValueId out, g.add(x, projected));
  if (auto outputs = g.set_outputs({out}); !outputs) return std::unexpected(outputs.error());
  return g;
}

// The default configuration for `tiles` tiles with every graph input placed automatically at F16.
inline compile::PipelineConfig automatic_f16_config(const graph::ComputeGraph& graph, std::uint16_t tiles) {
  compile::PipelineConfig config = compile::PipelineConfig::create(tiles);
  for (const graph::GraphInput& input : graph.inputs) {
    config = std::move(config).with_automatic_input(input.value, tensor::F16{});
  }
  return config;
}

// Every graph output row-sharded over `tiles` tiles at F16.
inline std::map<graph::ValueId, tensor::TensorFormat> row_f16_outputs(const graph::ComputeGraph& graph,
                                                                      std::uint16_t tiles) {
  std::map<graph::ValueId, tensor::TensorFormat> outputs;
  for (const graph::ValueId value : graph.outputs) {
    outputs.insert_or_assign(value, tensor::TensorFormat{tensor::F16{}, tensor::Layout::row_sharded(tiles)});
  }
  return outputs;
}

}  // namespace ostrand::test_graphs
