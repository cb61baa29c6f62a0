#pragma once
// The region search: a budgeted beam search that chooses an operator plan for every operation of a
// straight-line region and a tensor type for every value, and returns the best candidates it found.

#include <expected>
#include <map>

#include "compile/config.hpp"
#include "graph/graph.hpp"
#include "graph/ids.hpp"
#include "planner/optimistic/model.hpp"
#include "planner/optimistic/observer.hpp"
#include "tensor/layout.hpp"

namespace ostrand::planner::optimistic {

// Plans every operation of `graph` as one region. The boundary inputs are the graph inputs that
// some operation reads, in the configuration's input format, or row-sharded over all tiles in the
// precision of an automatic input; `outputs` are the formats required of the graph's results.
// `observer`, when given, receives the search's statistics and progress.
[[nodiscard]] std::expected<SearchReport, SearchError> plan_graph(
    const graph::ComputeGraph& graph, const compile::PipelineConfig& config,
    const std::map<graph::ValueId, tensor::TensorFormat>& outputs, const SearchLimits& limits,
    SearchObserver* observer = nullptr);

// Plans the operations of `request.operations`, whose boundary inputs arrive in the formats of
// `request.inputs` and whose escaping results must end in the formats of `request.outputs`. The
// candidates are sorted best first by `score` and never empty. `observer`, when given, receives
// the search's statistics and progress.
[[nodiscard]] std::expected<SearchReport, SearchError> plan_region(const graph::ComputeGraph& graph,
                                                                   const RegionRequest& request,
                                                                   const compile::PipelineConfig& config,
                                                                   const SearchLimits& limits,
                                                                   SearchObserver* observer = nullptr);

}  // namespace ostrand::planner::optimistic
