/*
 * Renders a planner search report as the plan file's JSON text. PlanWriter is built once from the
 * graph file: it inverts the file's name table and names each operation after its first result. It
 * then writes the chosen candidates and their steps under those names, falling back to "value<N>"
 * and "operation<N>". plan_json picks which candidates to write by their rank in the report. It
 * then assembles run settings, search counters, candidates and the assumption ledger into one
 * object laid out by dump_json.
 */
#include "io/plan_file.hpp"

#include <map>
#include <set>
#include <string>

#include "io/json_records.hpp"
#include "planner/optimistic/ledger.hpp"
#include "util/overloaded.hpp"

namespace ostrand::io {

namespace {

namespace opt = planner::optimistic;

class PlanWriter {
 public:
  explicit PlanWriter(const GraphFile& file) {
    // If two names share a value, emplace keeps the first one met in file.names.
    for (const auto& [name, value] : file.names) value_names_.emplace(value, name);
    for (const graph::Operation& op : file.graph.operations) {
      // Operations without results get no entry and fall back to "operation<N>".
      if (!op.results.empty()) operation_names_.emplace(op.id, value_name(op.results.front()));
    }
  }

  Json candidate(const opt::DiagnosticMidGraph& c, std::size_t rank) const {
    Json json = Json::object();
    // The rank is the index in report.candidates, the same number used by "reference" and
    // "opportunities".
    json["rank"] = rank;
    json["cycles"] = to_json(c.cycles);
    json["memory"] = to_json(c.memory);
    json["balanced_tile_bytes"] = c.balanced_tile_bytes;
    json["assumptions"] = to_json(c.assumptions);
    Json values = Json::array();
    for (const opt::Value& value : c.values) {
      Json v = Json::object();
      v["graph_value"] = value_name(value.graph_value);
      v["shape"] = to_json(value.tensor_type.shape);
      v["format"] = to_json(value.tensor_type.format);
      values.push_back(std::move(v));
    }
    json["values"] = std::move(values);
    json["inputs"] = to_json(c.inputs);
    json["outputs"] = to_json(c.outputs);
    Json steps = Json::array();
    for (const opt::Step& step : c.steps) steps.push_back(this->step(step));
    json["steps"] = std::move(steps);
    return json;
  }

 private:
  std::string value_name(graph::ValueId value) const {
    const auto found = value_names_.find(value);
    // An unnamed value numbered 7 is written as "value7".
    return found == value_names_.end() ? fmt::format("value{}", value.number) : found->second;
  }

  Json step(const opt::Step& step) const {
    Json json = Json::object();
    Json operations = Json::array();
    for (const graph::OperationId id : step.operations) {
      const auto found = operation_names_.find(id);
      operations.push_back(found == operation_names_.end() ? fmt::format("operation{}", id.number)
                                                           : found->second);
    }
    // Transform steps write no operation list; operation and fused steps do.
    std::visit(Overloaded{
                   [&](const opt::step_kind::Operation& operation) {
                     json["kind"] = "operation";
                     json["operations"] = std::move(operations);
                     json["family"] = to_json(operation.plan.family);
                     json["dispatch"] = to_json(operation.plan.dispatch);
                   },
                   [&](const opt::step_kind::Transform& transform) {
                     json["kind"] = "transform";
                     json["transform"] = to_json(transform.transform.kind);
                   },
                   [&](const opt::step_kind::Fused&) {
                     json["kind"] = "fused";
                     json["operations"] = std::move(operations);
                   },
               },
               as_variant(step.kind));
    json["inputs"] = to_json(step.inputs);
    json["outputs"] = to_json(step.outputs);
    json["cycles"] = to_json(step.cycles);
    json["assumptions"] = to_json(step.assumptions);
    return json;
  }

  std::map<graph::ValueId, std::string> value_names_;
  std::map<graph::OperationId, std::string> operation_names_;
};

// The position of `candidate` in the report's list.
std::size_t rank_of(const opt::SearchReport& report, const opt::DiagnosticMidGraph& candidate) {
  // `candidate` must be an element of report.candidates itself, because the rank is its pointer
  // distance from the array's start; the third element gives 2.
  return static_cast<std::size_t>(&candidate - report.candidates.data());
}

}  // namespace

std::string plan_json(const opt::SearchReport& report, const GraphFile& file, const RunSettings& settings,
                      const PlanFileOptions& options) {
  const PlanWriter writer(file);
  const opt::DiagnosticMidGraph* reference = report.reference();

  // The top candidates, then the reference and the opportunities wherever they rank.
  std::set<std::size_t> written;
  // The set removes repeats and sorts, so each candidate is written once, in rank order. Example:
  // top_candidates 3, a reference at rank 5 and an opportunity at rank 1 give {0, 1, 2, 5}. The
  // min caps the loop when the report holds fewer candidates.
  for (std::size_t i = 0; i < std::min(options.top_candidates, report.candidates.size()); ++i)
    written.insert(i);
  if (reference != nullptr) written.insert(rank_of(report, *reference));
  Json opportunities = Json::array();
  for (const opt::DiagnosticMidGraph& c : report.opportunities()) {
    written.insert(rank_of(report, c));
    // Opportunity ranks are listed in the order the report yields them, not sorted.
    opportunities.push_back(rank_of(report, c));
  }

  Json run = Json::object();
  run["tile_count"] = settings.tile_count;
  run["tile_memory_bytes"] = settings.tile_memory_bytes;
  run["memory_reserve_bytes"] = settings.memory_reserve_bytes;
  run["limits"] = to_json(search_limits(file, settings));

  Json search = Json::object();
  search["expanded"] = report.expanded;
  search["memory_rejections"] = report.memory_rejections;
  search["implementation_rejections"] = report.implementation_rejections;
  search["truncated"] = report.truncated;
  // Counts every candidate found, not only the subset written below.
  search["candidate_count"] = report.candidates.size();

  Json candidates = Json::array();
  for (const std::size_t rank : written)
    candidates.push_back(writer.candidate(report.candidates[rank], rank));

  Json ledger = Json::array();
  for (const opt::LedgerEntry& entry : opt::assumption_ledger(report)) {
    Json json = to_json(entry);
    // Each ledger entry is written with its fields plus the assumption's readable text.
    json["text"] = opt::assumption_text(entry.assumption);
    ledger.push_back(std::move(json));
  }

  Json json = Json::object();
  // Json keeps insertion order, so the file's top-level keys appear in the order they are assigned
  // here.
  json["schema_version"] = plan_schema_version;
  json["run"] = std::move(run);
  json["search"] = std::move(search);
  // Null when the report has no reference.
  json["reference"] = reference != nullptr ? Json(rank_of(report, *reference)) : Json(nullptr);
  json["opportunities"] = std::move(opportunities);
  json["candidates"] = std::move(candidates);
  json["ledger"] = std::move(ledger);
  return dump_json(json);
}

}  // namespace ostrand::io
