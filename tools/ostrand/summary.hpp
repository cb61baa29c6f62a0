#pragma once
// The text a person reads: the graph of a file (`check`) and the summary of a search (`plan`).

#include <string>

#include "io/graph_file.hpp"
#include "planner/optimistic/model.hpp"

namespace ostrand::tool {

// The values with their shapes, the operations, the required outputs and the run settings.
[[nodiscard]] std::string graph_listing(const io::GraphFile& file);

// The best candidate's plan per operation, the conversions it inserts, and the assumption ledger.
[[nodiscard]] std::string plan_summary(const planner::optimistic::SearchReport& report,
                                       const io::GraphFile& file);

}  // namespace ostrand::tool
