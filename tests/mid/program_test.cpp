/*
 * Tests the mid-level program types. LocalSite builds new values: child() joins roles with "/" and
 * at() appends a coordinate, and neither changes its receiver. WorkSite sorts by source and then
 * by local site. The tests also check debug() text for ids, sites, optionals, operand indexings,
 * operation kinds and memory peaks. MidProgram must copy its nested repeat bodies deeply, number
 * its values by position, and keep its hash consistent with equality.
 */
#include "mid/program.hpp"

#include <set>
#include <string>
#include <vector>

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

namespace ostrand::mid {
namespace {

using tensor::F16;
using tensor::F8F143;

// Every tensor built here is row-sharded over four tiles; only the shape and, optionally, the
// precision vary.
tensor::TensorType tensor_of(graph::TensorShape shape, tensor::Precision precision = F16{}) {
  return {std::move(shape), {precision, tensor::Layout::row_sharded(4)}};
}

TEST(LocalSite, ChildJoinsRolesAndKeepsCoordinates) {
  // Each at() returns a new site, so the chain builds coordinates [3, 5] in call order.
  const LocalSite pv = LocalSite("pv").at(3).at(5);
  const LocalSite product = pv.child("product");
  // The child's role is the parent's role plus "/product"; coordinates are copied unchanged.
  EXPECT_EQ(product.role, "pv/product");
  EXPECT_EQ(product.coordinates, (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(pv.role, "pv");  // the parent is unchanged
}

TEST(LocalSite, AtAppendsToTheEnd) {
  const LocalSite base("qk", {1, 2});
  EXPECT_EQ(base.at(9).coordinates, (std::vector<std::uint32_t>{1, 2, 9}));
  EXPECT_EQ(base.coordinates, (std::vector<std::uint32_t>{1, 2}));
  // Two at() calls give a site equal to one built directly with the same role and coordinates {0,
  // 7}.
  EXPECT_EQ(LocalSite("x").at(0).at(7), LocalSite("x", {0, 7}));
}

// Source comes first, so a has a "z" role but still sorts before b because its source 1 is smaller
// than 2.
TEST(WorkSite, OrdersBySourceThenSite) {
  const WorkSite a{graph::OperationId{1}, LocalSite("z")};
  const WorkSite b{graph::OperationId{2}, LocalSite("a")};
  const WorkSite c{graph::OperationId{2}, LocalSite("a", {0})};
  EXPECT_LT(a, b);
  // Same source and role: the site without coordinates sorts before the one with {0}.
  EXPECT_LT(b, c);
  // The set drops the duplicate a and returns the three sites sorted.
  const std::set<WorkSite> sites = {c, a, b, a};
  EXPECT_EQ(std::vector<WorkSite>(sites.begin(), sites.end()), (std::vector<WorkSite>{a, b, c}));
  // Ids compare numerically: 2 < 10, where the strings "2" and "10" would compare the other way.
  EXPECT_LT(MidValueId{2}, MidValueId{10});
}

TEST(MidDebugText, IdsSitesAndOptionalSources) {
  EXPECT_EQ(debug(MidValueId{3}), "MidValueId(3)");
  EXPECT_EQ(debug(LocalSite("pv/product", {1, 0})),
            "LocalSite { role: \"pv/product\", coordinates: [1, 0] }");
  EXPECT_EQ(debug(WorkSite{graph::OperationId{4}, LocalSite("ln")}),
            "WorkSite { source: OperationId(4), local: LocalSite { role: \"ln\", coordinates: [] } }");
  // An empty optional prints as None, and a filled one as Some(...) around its value.
  EXPECT_EQ(debug(std::optional<graph::OperationId>{}), "None");
  EXPECT_EQ(debug(std::optional(graph::OperationId{3})), "Some(OperationId(3))");
  EXPECT_EQ(debug(OperandIndexing(indexing::Broadcast{1})), "Broadcast(1)");
  EXPECT_EQ(debug(OperandIndexing(indexing::Windowed{{{AxisRange{0, 2, 4}}}})),
            "Windowed(OperandWindow([AxisRange { axis: 0, start: 2, end: 4 }]))");
  // Inside MidOperationKind a compute prints wrapped as Compute(...); the next case prints the
  // same Reduce without the wrapper.
  EXPECT_EQ(debug(MidOperationKind(Compute(Reduce{Batched{3}, 1}))),
            "Compute(Reduce { staging: Batched(3), axis: 1 })");
  // A compute's alternative on its own is not wrapped (it converts to Compute implicitly).
  EXPECT_EQ(debug(Reduce{Batched{3}, 1}), "Reduce { staging: Batched(3), axis: 1 }");
  EXPECT_EQ(debug(MemoryPeaks{1, 2, 3, 4, 5}),
            "MemoryPeaks { standard: 1, interleaved: 2, total: 3, exchange_rows: 4, "
            "maximum_standard_allocation: 5 }");
}

// Builds a repeat with one carried value, v0 in and v2 out, with no site and no source; only the
// count and the body vary.
MidOperation repeat_of(std::uint32_t count, MidRegion body) {
  Repeat r;
  r.body = std::move(body);
  r.carried = 1;
  r.count = count;
  // MidOperation fields in order: inputs, outputs, site, kind, source.
  return MidOperation{
      {MidValueId{0}}, {MidValueId{2}}, std::nullopt, MidOperationKind(std::move(r)), std::nullopt};
}

TEST(MidProgram, CopiesAreIndependentValues) {
  MidProgram program;
  program.device_tiles = 4;
  program.add_value(tensor_of({4, 8}));
  program.add_value(tensor_of({4, 8}));
  program.add_value(tensor_of({4, 8}));
  // A body whose argument v1 is yielded directly, with no operations in between.
  program.operations.push_back(repeat_of(2, MidRegion{{MidValueId{1}}, {}, {MidValueId{1}}}));
  // Repeat's body is reached through a pointer, so a copy that shared the body would let the edit
  // below change the original too.
  MidProgram copy = program;
  EXPECT_EQ(copy, program);
  // Changing the copy's nested body leaves the original alone.
  std::get<Repeat>(copy.operations[0].kind).body->yields.clear();
  // Equality follows the pointer into the body, so the edited copy no longer matches.
  EXPECT_NE(copy, program);
  EXPECT_EQ(std::get<Repeat>(program.operations[0].kind).body->yields.size(), 1U);
}

TEST(MidProgram, AddValueNumbersValuesByPosition) {
  MidProgram program;
  EXPECT_EQ(program.add_value(tensor_of({2})), MidValueId{0});
  // The third argument is stored as graph_value; the returned id is still the next position, 1.
  EXPECT_EQ(program.add_value(tensor_of({3}), {}, 7), MidValueId{1});
  EXPECT_EQ(program.value(MidValueId{1}).id, MidValueId{1});
  // A freshly added value is its own canonical value.
  EXPECT_EQ(program.value(MidValueId{1}).canonical, MidValueId{1});
  EXPECT_EQ(program.value(MidValueId{1}).graph_value, 7U);
}

TEST(MidProgram, HashAgreesWithEquality) {
  // Every operation here shares its inputs, outputs and site; only the kind and the source vary.
  const auto op = [](MidOperationKind kind, std::optional<graph::OperationId> source = std::nullopt) {
    return MidOperation{{MidValueId{0}}, {MidValueId{1}}, LocalSite("s"), std::move(kind), source};
  };
  Product product;
  product.inner_block = 16;
  Product limited = product;
  // limited differs from product only in inner_limit, so the hash must cover that field.
  limited.inner_limit = 3;
  Kernel kernel{{indexing::Broadcast{0}}, {{0, 0}}, kernels::Cast{F16{}, F8F143{0}}};
  Kernel other_kernel = kernel;
  // other_kernel differs only by having no aliases.
  other_kernel.aliases.clear();
  Rearrange alias;
  alias.alias = true;
  Rearrange reserved;
  reserved.reserved = true;
  // The list covers each field in isolation: the Rearrange flags, having a source or not,
  // Product's limit, Kernel's aliases, Reduce's staging, and a repeat's count and body arguments.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({
      op(Rearrange{}),
      op(alias),
      op(reserved),
      op(Rearrange{}, graph::OperationId{1}),
      op(Compute(product)),
      op(Compute(limited)),
      op(Compute(kernel)),
      op(Compute(other_kernel)),
      op(Compute(Reduce{Complete{}, 0})),
      op(Compute(Reduce{Batched{2}, 0})),
      repeat_of(2, MidRegion{}),
      repeat_of(3, MidRegion{}),
      repeat_of(3, MidRegion{{MidValueId{1}}, {}, {}}),
  }));
}

}  // namespace
}  // namespace ostrand::mid
