#pragma once
// The public API of ostrand in one include.

#include "compile/config.hpp"       // IWYU pragma: export
#include "estimate/cost_model.hpp"  // IWYU pragma: export
#include "estimate/mid.hpp"         // IWYU pragma: export
#include "estimate/tensor.hpp"      // IWYU pragma: export
#include "estimate/traffic.hpp"     // IWYU pragma: export
#include "graph/error.hpp"          // IWYU pragma: export
#include "graph/graph.hpp"          // IWYU pragma: export
#include "graph/ids.hpp"            // IWYU pragma: export
#include "graph/operation.hpp"      // IWYU pragma: export
#include "graph/shape.hpp"          // IWYU pragma: export
#include "kernel/attention.hpp"     // IWYU pragma: export
#include "kernel/cast.hpp"          // IWYU pragma: export
#include "kernel/cost.hpp"          // IWYU pragma: export
#include "mid/error.hpp"            // IWYU pragma: export
#include "mid/estimate_record.hpp"  // IWYU pragma: export
#include "mid/kernel_spec.hpp"      // IWYU pragma: export
#include "mid/program.hpp"          // IWYU pragma: export
#include "mid/staging.hpp"          // IWYU pragma: export
#include "mid/validate.hpp"         // IWYU pragma: export
#include "planner/attention.hpp"    // IWYU pragma: export
#include "planner/cache.hpp"        // IWYU pragma: export
#include "planner/casts.hpp"        // IWYU pragma: export
#include "planner/catalogue.hpp"    // IWYU pragma: export
#include "planner/fragments.hpp"    // IWYU pragma: export
#include "planner/gemm.hpp"         // IWYU pragma: export
#include "planner/layernorm.hpp"    // IWYU pragma: export
#include "planner/lowering.hpp"     // IWYU pragma: export
#include "planner/operator.hpp"     // IWYU pragma: export
#include "storage/matrix.hpp"       // IWYU pragma: export
#include "tensor/error.hpp"         // IWYU pragma: export
#include "tensor/format.hpp"        // IWYU pragma: export
#include "tensor/layout.hpp"        // IWYU pragma: export
#include "tensor/owners.hpp"        // IWYU pragma: export
#include "tensor/resolved.hpp"      // IWYU pragma: export
#include "util/debug.hpp"           // IWYU pragma: export
#include "util/event.hpp"           // IWYU pragma: export
#include "util/saturating.hpp"      // IWYU pragma: export

// Candidate planning: output demands and the plans of one operation.
#include "planner/candidates/attention.hpp"      // IWYU pragma: export
#include "planner/candidates/demand.hpp"         // IWYU pragma: export
#include "planner/candidates/matching.hpp"       // IWYU pragma: export
#include "planner/candidates/parallel_gemm.hpp"  // IWYU pragma: export
#include "planner/candidates/plans.hpp"          // IWYU pragma: export

// The optimistic search.
#include "planner/optimistic/conversion.hpp"  // IWYU pragma: export
#include "planner/optimistic/fusion.hpp"      // IWYU pragma: export
#include "planner/optimistic/ledger.hpp"      // IWYU pragma: export
#include "planner/optimistic/model.hpp"       // IWYU pragma: export
#include "planner/optimistic/pruning.hpp"     // IWYU pragma: export
#include "planner/optimistic/report.hpp"      // IWYU pragma: export
#include "planner/optimistic/search.hpp"      // IWYU pragma: export

// Graph and plan files.
#include "io/graph_file.hpp"    // IWYU pragma: export
#include "io/input_error.hpp"   // IWYU pragma: export
#include "io/json_records.hpp"  // IWYU pragma: export
#include "io/plan_file.hpp"     // IWYU pragma: export
