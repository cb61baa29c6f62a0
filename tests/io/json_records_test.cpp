/*
 * Checks the JSON reading and writing of records. Each value is written with to_json, compared
 * with an exact compact dump, read back with from_json under a path prefix, and compared for
 * equality with the original. The other tests cover three more rules. Fields absent from the input
 * keep the record's defaults. Read errors name the dotted path, with array indices, and give a
 * reason. dump_json writes indented text in the input's key order, with short containers kept on
 * one line.
 */
#include "io/json_records.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "planner/catalogue.hpp"
#include "planner/optimistic/model.hpp"
#include "support/print.hpp"
#include "tensor/layout.hpp"

namespace ostrand::io {
namespace {

namespace opt = planner::optimistic;

// T needs to_json, from_json and operator==. The "v" passed to from_json is only the path prefix
// that error messages start with.
template <class T>
void expect_round_trip(const T& value, std::string_view compact) {
  const Json json = to_json(value);
  EXPECT_EQ(json.dump(), compact);
  const auto back = from_json<T>(json, "v");
  // ASSERT in a void helper returns only from the helper, so a failed read skips the equality
  // check and the next case in the test still runs.
  ASSERT_TRUE(back.has_value()) << display(back.error());
  EXPECT_TRUE(*back == value);
}

TEST(JsonRecords, RecordsVariantsAndContainersRoundTrip) {
  // A variant alternative without fields is written as its bare name. One with fields is written
  // as an object whose single key names the alternative (next line).
  expect_round_trip(tensor::Precision(tensor::F16{}), R"("F16")");
  expect_round_trip(tensor::Precision(tensor::F8F143{-4}), R"({"F8F143":{"scale_exponent":-4}})");
  expect_round_trip(mid::AccumulationPrecision::F32, R"("F32")");
  // An empty optional is written as null and a full one as its bare value. -128 checks that the
  // lowest int8 survives the trip.
  expect_round_trip(std::optional<std::int8_t>{}, "null");
  expect_round_trip(std::optional<std::int8_t>{-128}, "-128");
  expect_round_trip(graph::TensorShape{1, 8, 128}, "[1,8,128]");
  expect_round_trip(graph::AttentionScale(graph::InverseSqrtQueryWidth{}), R"("InverseSqrtQueryWidth")");
  // ValueBits holds raw float bits. They are written as a plain JSON number and must read back to
  // identical bits for the equality to hold.
  expect_round_trip(graph::AttentionScale(graph::ValueBits{0x3e000000}), "0.125");
  expect_round_trip(graph::AttentionScale(graph::ValueBits{0x3dcccccd}), "0.1");  // the float nearest 0.1
  // A set of variants, and a map whose keys are records.
  expect_round_trip(
      opt::Assumptions{opt::assumption::MissingKernel{"cast"}, opt::assumption::MissingCostModel{}},
      R"([{"MissingKernel":{"text":"cast"}},"MissingCostModel"])");
  // A map with record keys becomes an array of [key, value] pairs, because JSON object keys must
  // be strings. A map with string keys, as on the next line, stays an ordinary object.
  expect_round_trip(std::map<graph::ValueId, std::uint64_t>{{graph::ValueId{3}, 7}}, R"([[{"number":3},7]])");
  expect_round_trip(std::map<std::string, bool>{{"a", true}}, R"({"a":true})");
  // Every field is written, defaults and the null tile_stride included, so this text fixes the
  // field order that readers of the layout see.
  expect_round_trip(
      tensor::Layout::row_sharded(64),
      R"({"order":"RowMajor","tiling":{"tile_count":64,"replicas":1,"axes":[{"axis":{"FromEnd":)"
      R"({"index":2}},"partitions":64,"padding_groups":1,"block_size":1,"padding_multiple":1,)"
      R"("shard_padding_multiple":1,"padding":"Reject","tile_stride":null}]},)"
      R"("memory_class":"Ipu21Standard"})");
  // Only the round trip is checked here: the expected text is the value's own dump, so this case
  // pins no field of attention_key.
  expect_round_trip(tensor::Layout::attention_key(4, 16),
                    to_json(tensor::Layout::attention_key(4, 16)).dump());
}

TEST(JsonRecords, MissingFieldsKeepTheirDefaults) {
  // An alternative with fields may be given by name alone, and its fields then default: F8F143
  // reads with scale exponent 0. Every other candidate field keeps the default-constructed value.
  const auto candidate =
      from_json<planner::ParallelGemmCandidate>(Json::parse(R"({"multiply": "F8F143"})"), "entry");
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(*candidate,
            (planner::ParallelGemmCandidate{{}, tensor::F8F143{0}, 0, mid::AccumulationPrecision::F16}));
}

TEST(JsonRecords, ReadingErrorsNameThePlace) {
  // Each pair is an input and the exact message expected. The cases cover 70000 above the 16-bit
  // range, a fraction, a negative index, an object with two keys, unknown names, a wrong JSON
  // type, an unknown field and a non-object top level.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tile_count": 70000})", "layout.tiling.tile_count: expected an integer from 0 to 65535"},
      {R"({"tile_count": 1.5})", "layout.tiling.tile_count: expected an integer from 0 to 65535"},
      {R"({"axes": [{"axis": "Linear"}, {"axis": {"FromStart": {"index": -1}}}]})",
       "layout.tiling.axes[1].axis.FromStart.index: expected an integer from 0 to 65535"},
      {R"({"axes": [{"axis": {"FromStart": {}, "FromEnd": {}}}]})",
       "layout.tiling.axes[0].axis: expected a name or an object with one key"},
      {R"({"axes": [{"axis": "Middle"}]})",
       R"(layout.tiling.axes[0].axis: unknown axis "Middle" (expected one of FromStart, FromEnd, Linear))"},
      {R"({"axes": [{"padding": "Wrap"}]})",
       R"(layout.tiling.axes[0].padding: unknown padding "Wrap" (expected one of Reject, Zero))"},
      {R"({"axes": [{"padding": 1}]})", "layout.tiling.axes[0].padding: expected one of Reject, Zero"},
      {R"({"axes": [{"tile_stride": "2"}]})",
       "layout.tiling.axes[0].tile_stride: expected an integer from 0 to 65535"},
      {R"({"axes": {}})", "layout.tiling.axes: expected an array"},
      {R"({"replicas": 1, "copies": 2})", R"(layout.tiling: unknown field "copies")"},
      {R"([])", "layout.tiling: expected an object"},
  };
  // SCOPED_TRACE attaches the input text to any failure, so a failing case can be told apart from
  // the others.
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto tiling = from_json<tensor::TensorTiling>(Json::parse(text), "layout.tiling");
    // ASSERT_FALSE stops the whole test at the first input that unexpectedly reads successfully,
    // because error() on a value would be invalid.
    ASSERT_FALSE(tiling.has_value());
    EXPECT_EQ(display(tiling.error()), message);
  }
}

TEST(JsonRecords, CanonicalTextKeepsShortValuesOnOneLine) {
  // "b" is written before "a", so the expected text only matches if dump_json keeps the input's
  // key order instead of sorting.
  const Json json = Json::parse(R"({"b": [1, 2], "a": {"long": ")" + std::string(100, 'x') +
                                R"(", "short": [true, null]}, "c": {}, "d": []})");
  // Indentation is two spaces. The 100-character string forces its enclosing object onto several
  // lines, while the short arrays and the empty {} and [] stay inline. The text ends with a
  // newline.
  EXPECT_EQ(dump_json(json),
            "{\n"
            "  \"b\": [1, 2],\n"
            "  \"a\": {\n"
            "    \"long\": \"" +
                std::string(100, 'x') +
                "\",\n"
                "    \"short\": [true, null]\n"
                "  },\n"
                "  \"c\": {},\n"
                "  \"d\": []\n"
                "}\n");
}

}  // namespace
}  // namespace ostrand::io
