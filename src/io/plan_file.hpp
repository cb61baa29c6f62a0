#pragma once
// The plan file: the top candidates of a search as versioned JSON for other tools. Keys come in a
// fixed order and nothing depends on the run, so equal reports give byte-identical files.

#include <cstddef>
#include <string>

#include "io/graph_file.hpp"
#include "planner/optimistic/model.hpp"

namespace ostrand::io {

// The version of the plan file's layout; raised whenever a key changes meaning or disappears.
inline constexpr int plan_schema_version = 1;

struct PlanFileOptions {
  // Candidates written, best first (the reference and the opportunities are always written).
  std::size_t top_candidates = 5;
};

// The plan file of `report`, a search of `file` with `settings`.
[[nodiscard]] std::string plan_json(const planner::optimistic::SearchReport& report, const GraphFile& file,
                                    const RunSettings& settings, const PlanFileOptions& options = {});

}  // namespace ostrand::io
