/*
 * Plans the example graph file end to end and checks the JSON plan written from the report. Two
 * runs must produce byte-identical text. The top-level keys must appear in a fixed order, and a
 * few run and search fields must match the settings and the report. The candidate list must hold
 * the top ranks plus every rank the reference and opportunities point at. Each candidate's values
 * and steps need the expected keys and JSON types, with step indices inside the values array. The
 * ledger must be sorted by gain.
 */
#include "io/plan_file.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "io/json_records.hpp"
#include "planner/optimistic/search.hpp"
#include "support/print.hpp"

namespace ostrand::io {
namespace {

std::expected<planner::optimistic::SearchReport, planner::optimistic::SearchError> plan(
    const GraphFile& file) {
  // The pipeline config, the required outputs and the limits are all derived from the file's own
  // settings, so both plan calls in the test see the same input.
  return planner::optimistic::plan_graph(file.graph, pipeline_config(file, file.settings),
                                         required_outputs(file, file.settings),
                                         search_limits(file, file.settings));
}

// Fails the test unless `json[key]` exists and passes `is_type`.
template <class Check>
void expect_key(const Json& json, const std::string& key, Check is_type) {
  // ASSERT returns from the helper before json[key] is read, so a missing key never reaches the
  // type check.
  ASSERT_TRUE(json.contains(key)) << "missing " << key << " in " << json.dump();
  EXPECT_TRUE(is_type(json[key])) << key << " has the wrong type: " << json[key].dump();
}

const auto is_count = [](const Json& j) { return j.is_number_unsigned(); };
const auto is_array = [](const Json& j) { return j.is_array(); };
const auto is_object = [](const Json& j) { return j.is_object(); };
// Exactly two keys are allowed, so an extra cycles field also fails the check.
const auto is_cycles = [](const Json& j) {
  return j.is_object() && j.size() == 2 && j["optimistic"].is_number_unsigned() &&
         j["conservative"].is_number_unsigned();
};

TEST(PlanFile, FollowsItsSchemaAndRepeatsByteForByte) {
  const GraphFile file = example_graph_file();
  const auto report = plan(file);
  ASSERT_TRUE(report.has_value());
  const std::string text = plan_json(*report, file, file.settings);
  const auto again = plan(file);
  ASSERT_TRUE(again.has_value());
  // Comparing the full text of a second, independent run checks that planning and writing are
  // deterministic, down to key order and number formatting.
  EXPECT_EQ(plan_json(*again, file, file.settings), text);

  const Json json = Json::parse(text);
  // Top-level keys in their documented order.
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison below only passes if the parsed Json
  // keeps the order in which the writer emitted them.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "run", "search", "reference", "opportunities",
                                            "candidates", "ledger"}));
  EXPECT_EQ(json["schema_version"], plan_schema_version);
  EXPECT_EQ(json["run"]["tile_count"], 64);
  // The expected 64 and 3 come from the example file's settings.
  EXPECT_EQ(json["run"]["limits"]["max_region_operations"], 3);
  EXPECT_EQ(json["search"]["expanded"], report->expanded);
  // candidate_count is the size of the whole search result, while the candidates array below holds
  // only a selection of it.
  EXPECT_EQ(json["search"]["candidate_count"], report->candidates.size());

  // The top five candidates, plus the reference and the opportunities wherever they rank.
  std::set<std::size_t> ranks;
  // A rank is an index into report->candidates, which lets the included set be checked against the
  // report.
  for (const Json& c : json["candidates"]) ranks.insert(c["rank"].get<std::size_t>());
  // Ranks 0 to 4 are required, or every rank when the report has fewer than five candidates.
  for (std::size_t i = 0; i < std::min<std::size_t>(5, report->candidates.size()); ++i)
    EXPECT_TRUE(ranks.contains(i));
  ASSERT_TRUE(json["reference"].is_number_unsigned());
  EXPECT_TRUE(ranks.contains(json["reference"].get<std::size_t>()));
  for (const Json& rank : json["opportunities"]) EXPECT_TRUE(ranks.contains(rank.get<std::size_t>()));

  std::set<std::string> step_kinds;
  for (const Json& c : json["candidates"]) {
    SCOPED_TRACE(c["rank"].dump());
    expect_key(c, "cycles", is_cycles);
    expect_key(c, "memory", is_object);
    expect_key(c, "balanced_tile_bytes", is_count);
    expect_key(c, "assumptions", is_array);
    expect_key(c, "inputs", is_array);
    expect_key(c, "outputs", is_array);
    // Steps refer to values by their position in this candidate's values array, so value_count
    // bounds every step input and output index below.
    const std::size_t value_count = c["values"].size();
    for (const Json& value : c["values"]) {
      // Values carry the graph value's name from the file, and that name must exist there.
      EXPECT_TRUE(file.names.contains(value["graph_value"].get<std::string>())) << value.dump();
      expect_key(value, "shape", is_array);
      expect_key(value["format"], "precision", [](const Json& j) { return j.is_string() || j.is_object(); });
      expect_key(value["format"], "layout", is_object);
    }
    for (const Json& step : c["steps"]) {
      const std::string kind = step["kind"].get<std::string>();
      step_kinds.insert(kind);
      if (kind == "operation") {
        expect_key(step, "operations", is_array);
        expect_key(step, "family", [](const Json& j) { return j.is_string() || j.is_object(); });
        expect_key(step, "dispatch", [](const Json& j) { return j.is_string() || j.is_object(); });
      } else if (kind == "transform") {
        expect_key(step, "transform", [](const Json& j) { return j.is_string(); });
      } else {
        EXPECT_EQ(kind, "fused");
      }
      for (const char* list : {"inputs", "outputs"}) {
        for (const Json& index : step[list]) EXPECT_LT(index.get<std::size_t>(), value_count);
      }
      expect_key(step, "cycles", is_cycles);
      expect_key(step, "assumptions", is_array);
    }
  }
  // The example graph must yield at least one operation step across all written candidates.
  EXPECT_TRUE(step_kinds.contains("operation"));

  // The ledger, largest gain first.
  ASSERT_FALSE(json["ledger"].empty());
  // Starting from UINT64_MAX lets any first gain pass. Each later gain must be no larger than the
  // previous one, which gives a non-increasing order.
  std::uint64_t previous = UINT64_MAX;
  for (const Json& entry : json["ledger"]) {
    expect_key(entry, "best_optimistic_cycles", is_count);
    expect_key(entry, "text", [](const Json& j) { return j.is_string(); });
    // The reference's conservative count is the value every entry compares against. reference() is
    // dereferenced without a check because json["reference"] was asserted to be a number above.
    EXPECT_EQ(entry["reference_cycles"], report->reference()->cycles.conservative);
    EXPECT_LE(entry["gain"].get<std::uint64_t>(), previous);
    previous = entry["gain"].get<std::uint64_t>();
  }
}

}  // namespace
}  // namespace ostrand::io
