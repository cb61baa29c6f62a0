// Conversion paths between tensor types: the transforms, their costs and assumptions, the limits on
// path length and count, and the per-region cache.

#include "planner/optimistic/conversion.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "planner/optimistic/fixtures.hpp"

namespace ostrand::planner::optimistic {
namespace {

using namespace fixtures;
using assumption::ConversionEligibility;
using assumption::MissingCostModel;
using assumption::MissingEquivalenceRule;
using assumption::MissingKernel;
using tensor::Amp;
using tensor::AmpOrder;
using tensor::TensorType;

constexpr std::uint64_t max = ~std::uint64_t{0};

TensorType ordered(TensorType t, tensor::ElementOrder order) {
  t.format.layout.order = order;
  return t;
}

// [64, 32] F16 rows over 2 tiles: 32 x 32 x 2 = 2048 bytes per tile.
TensorType rows_f16_two_tiles() {
  return typed({64, 32}, tensor::F16{}, tensor::Layout::row_sharded(2));
}

// [64, 32] F8F143 rows over 4 tiles: 512 bytes per tile.
TensorType rows_f8() {
  return typed({64, 32}, tensor::F8F143{}, tensor::Layout::row_sharded(4));
}

// [64, 30]: F16 row-major over 4 tiles into F8F143 block-major over 2 tiles. 30 columns are no
// whole number of 4-element words, so the producer cannot emit a cheap cast layout.
TensorType narrow_f16() {
  return typed({64, 30}, tensor::F16{}, tensor::Layout::row_sharded(4));
}
TensorType narrow_f8_blocks() {
  return ordered(typed({64, 30}, tensor::F8F143{}, tensor::Layout::row_sharded(2)),
                 tensor::BlockMajor{{tensor::BlockMajorKind::Matrix, 32, 2}});
}
const std::string f8_pack_text =
    "F8F143 { scale_exponent: 0 } RowMajor -> F8F143 { scale_exponent: 0 } BlockMajor(Matrix { row_block: "
    "32, "
    "column_block: 2 })";
const std::string f16_cast_and_pack_text =
    "F16 RowMajor -> F8F143 { scale_exponent: 0 } BlockMajor(Matrix { row_block: 32, column_block: 2 })";

// A path as its transform kinds, cycles and assumptions.
struct PathSummary {
  std::vector<TransformKind> kinds;
  CycleEstimate cycles;
  Assumptions assumptions;
  bool operator==(const PathSummary&) const = default;
};

std::vector<PathSummary> summaries(const std::vector<ConversionPath>& paths) {
  std::vector<PathSummary> out;
  for (const ConversionPath& p : paths) {
    PathSummary s{{}, p.cycles, p.assumptions};
    for (const Transform& t : p.transforms) s.kinds.push_back(t.kind);
    out.push_back(std::move(s));
  }
  return out;
}

void PrintTo(const PathSummary& s, std::ostream* os) {
  *os << debug(s.kinds) << " " << debug(s.cycles) << " " << debug(s.assumptions);
}

using enum TransformKind;

TEST(EnumerateConversions, Table) {
  const SearchLimits limits;  // 3 steps, 8 paths
  struct Case {
    const char* label;
    TensorType from;
    TensorType to;
    SearchLimits limits;
    std::vector<PathSummary> expected;
  };
  const std::vector<Case> cases = {
      {"equal types: one empty path", rows_f16(), rows_f16(), limits, {{{}, {0, 0}, {}}}},
      // the model's 1528 is above the floor ceil(2048 / 4) + 600 = 1112
      {"distribution only", rows_f16(), rows_f16_two_tiles(), limits, {{{Redistribute}, {1528, 1528}, {}}}},
      // kernel estimate: max(ceil((1024 >> 1) / 8), ceil((1024 + 1024) / 8)) + 330 = 586, above the
      // model's 544
      {"element order only",
       rows_f16(),
       ordered(rows_f16(), Amp{AmpOrder::Left}),
       limits,
       {{{Pack}, {586, 586}, {}}}},
      // F16 casts only into F8F143: max(ceil(512 / 8), ceil((1024 + 2048) / 8)) + 330 = 714, times 4
      {"precision only, no kernel",
       rows_f16(),
       rows_f32(),
       limits,
       {{{Cast}, {714, 2856}, {MissingKernel{"F16 RowMajor -> F32 RowMajor"}}}}},
      // the cast kernel on 512 elements: 330 + 48 * ceil(512 / 12) = 2394
      {"precision only, with a kernel", rows_f32(), rows_f16(), limits, {{{Cast}, {2394, 2394}, {}}}},
      // Redistribute 1488 (model; floor ceil(1920 / 4) + 600 = 1080) then a missing cast-and-pack
      // kernel: max(ceil((1920 >> 1) / 8), ceil((1920 + 960) / 8)) + 330 = 690, conservative 2760.
      // The second path's F16 cast across tilings rests on ConversionEligibility; its F8F143 pack has
      // no kernel: max(120, ceil(1920 / 8)) + 330 = 570, conservative 2280.
      {"layout, order and precision at once",
       narrow_f16(),
       narrow_f8_blocks(),
       limits,
       {
           {{Redistribute, CastAndPack}, {2178, 4248}, {MissingKernel{f16_cast_and_pack_text}}},
           {{Cast, Redistribute, Pack}, {2328, 4038}, {MissingKernel{f8_pack_text}, ConversionEligibility{}}},
           {{Redistribute, Cast, Pack}, {2868, 4578}, {MissingKernel{f8_pack_text}}},
           {{Redistribute, Pack, Cast}, {3420, 3420}, {}},
       }},
      {"one step reaches nothing",
       narrow_f16(),
       narrow_f8_blocks(),
       SearchLimits{.max_conversion_steps = 1},
       {}},
      {"two steps",
       narrow_f16(),
       narrow_f8_blocks(),
       SearchLimits{.max_conversion_steps = 2},
       {{{Redistribute, CastAndPack}, {2178, 4248}, {MissingKernel{f16_cast_and_pack_text}}}}},
      {"one path plus the assumption-free baseline",
       narrow_f16(),
       narrow_f8_blocks(),
       SearchLimits{.max_conversion_paths = 1},
       {
           {{Redistribute, CastAndPack}, {2178, 4248}, {MissingKernel{f16_cast_and_pack_text}}},
           {{Redistribute, Pack, Cast}, {3420, 3420}, {}},
       }},
      // unit rows and 32-column shards: the same bytes in either order. The Pack's kernel estimate:
      // max(ceil(32 / 8), ceil(128 / 8)) + 330 = 346.
      {"row-major to an equivalent AMP order",
       typed({4, 32}, tensor::F16{}, tensor::Layout::row_sharded(4)),
       ordered(typed({4, 32}, tensor::F16{}, tensor::Layout::row_sharded(4)), Amp{AmpOrder::Left}),
       limits,
       {{{Alias}, {0, 0}, {MissingEquivalenceRule{}}}, {{Pack}, {346, 346}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto paths = enumerate_conversions(c.from, c.to, 4, c.limits);
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(summaries(*paths), c.expected);
    for (const ConversionPath& p : *paths) {
      // Every path runs from the source to the target and never leaves the target's precision once
      // it has reached it.
      ASSERT_FALSE(p.transforms.empty() && c.from != c.to);
      if (p.transforms.empty()) continue;
      EXPECT_EQ(p.transforms.front().from, c.from);
      EXPECT_EQ(p.transforms.back().to, c.to);
      bool reached = c.from.format.precision == c.to.format.precision;
      for (const Transform& t : p.transforms) {
        if (reached) {
          EXPECT_EQ(t.to.format.precision, c.to.format.precision);
        }
        reached = reached || t.to.format.precision == c.to.format.precision;
      }
    }
  }
}

TEST(EnumerateConversions, MarksOnlyThePrecisionChangingTransform) {
  const auto paths = enumerate_conversions(narrow_f16(), narrow_f8_blocks(), 4, SearchLimits{});
  ASSERT_TRUE(paths.has_value());
  ASSERT_EQ(paths->size(), 4U);
  const ConversionPath& marked = (*paths)[1];
  EXPECT_EQ(marked.transforms[0].assumptions, (Assumptions{ConversionEligibility{}}));
  EXPECT_EQ(marked.transforms[1].assumptions, Assumptions{});
}

TEST(EnumerateConversions, RejectsInvalidEndpointsAndLimits) {
  const SearchError error = invalid("invalid conversion endpoints or search limits");
  struct Case {
    const char* label;
    TensorType from;
    TensorType to;
    SearchLimits limits;
  };
  const std::vector<Case> cases = {
      {"different shapes", rows_f16(), typed({32, 32}, tensor::F16{}, tensor::Layout::row_sharded(4)), {}},
      {"an endpoint that is not valid",
       rows_f16(),
       typed({64, 32}, tensor::F16{}, tensor::Layout::row_sharded(8)),
       {}},
      {"an endpoint that does not resolve", unresolved(), rows_f16(), {}},
      {"no steps", rows_f16(), rows_f32(), SearchLimits{.max_conversion_steps = 0}},
      {"five steps", rows_f16(), rows_f32(), SearchLimits{.max_conversion_steps = 5}},
      {"no paths", rows_f16(), rows_f32(), SearchLimits{.max_conversion_paths = 0}},
      {"equal types are checked too", rows_f16(), rows_f16(), SearchLimits{.max_conversion_paths = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto paths = enumerate_conversions(c.from, c.to, 4, c.limits);
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error(), error);
  }
}

TEST(Edge, Table) {
  // Without a resolved layout the model has no estimate (2^61 - 1) and every shard size saturates.
  const TensorType unresolved_amp = ordered(unresolved(), Amp{AmpOrder::Left});
  constexpr std::uint64_t no_estimate = (std::uint64_t{1} << 61) - 1;
  // ceil(saturated / 8) + 330 = 2^61 + 330: the kernel estimate of saturated shards.
  constexpr std::uint64_t saturated_kernel = (std::uint64_t{1} << 61) + 330;
  // floor: ceil(saturated / 4) + 600 = 2^62 + 600; four times that saturates.
  constexpr std::uint64_t saturated_floor = (std::uint64_t{1} << 62) + 600;
  struct Case {
    const char* label;
    TensorType a;
    TensorType b;
    std::optional<PathSummary> expected;
  };
  const std::vector<Case> cases = {
      {"the same type", rows_f16(), rows_f16(), std::nullopt},
      {"precision and layout at once", rows_f16(),
       typed({64, 32}, tensor::F32{}, tensor::Layout::row_sharded(2)), std::nullopt},
      {"order and layout at once without a word unpack", rows_f16(),
       ordered(rows_f16_two_tiles(), Amp{AmpOrder::Left}), std::nullopt},
      {"F8F143 scales across layouts", typed({64, 32}, tensor::F8F143{1}, tensor::Layout::row_sharded(4)),
       typed({64, 32}, tensor::F8F143{2}, tensor::Layout::row_sharded(2)), std::nullopt},
      // The cast kernel over the AMP shard: group q = 512 / 32 = 16, u = ceil(512 / (32 * 16)) = 1,
      // 330 + 1 * (120 + 72 * ceil(16 / 6)) = 666, above max(64, ceil(1536 / 8)) + 330 = 522.
      {"an ordered F16 cast into F8F143 in the cast kernel's layout",
       ordered(rows_f16(), Amp{AmpOrder::Left}), ordered(rows_f8(), Amp{AmpOrder::Left}),
       PathSummary{{Cast}, {666, 666}, {}}},
      // Ordered 8-bit casts run only from F16: max(ceil(512 / 8), ceil(1536 / 8)) + 330 = 522.
      {"an ordered cast out of F8F143", ordered(rows_f8(), Amp{AmpOrder::Left}),
       ordered(rows_f16(), Amp{AmpOrder::Left}),
       PathSummary{
           {Cast}, {522, 2088}, {MissingKernel{"F8F143 { scale_exponent: 0 } Amp(Left) -> F16 Amp(Left)"}}}},
      {"a rearrangement the model cannot price", rows_f16(), unresolved(),
       PathSummary{{Redistribute}, {saturated_floor, max}, {MissingCostModel{}}}},
      {"a supported pack without an estimate keeps no assumption", unresolved(), unresolved_amp,
       PathSummary{
           {Pack}, {std::max(no_estimate, saturated_kernel), std::max(no_estimate, saturated_kernel)}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<Transform> t = edge(c.a, c.b, false);
    if (!c.expected) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((PathSummary{{t->kind}, t->cycles, t->assumptions}), *c.expected);
  }
}

TEST(LayoutPredicates, EquivalentAndWordUnpack) {
  const TensorType unit_rows = typed({4, 32}, tensor::F16{}, tensor::Layout::row_sharded(4));
  const TensorType unit_rows_amp = ordered(unit_rows, Amp{AmpOrder::Left});
  const TensorType narrow_amp =
      ordered(typed({4, 24}, tensor::F16{}, tensor::Layout::row_sharded(4)), Amp{AmpOrder::Left});
  const TensorType narrow_rows = typed({4, 24}, tensor::F16{}, tensor::Layout::row_sharded(4));
  const TensorType narrow_f8_amp =
      ordered(typed({4, 30}, tensor::F8F143{}, tensor::Layout::row_sharded(4)), Amp{AmpOrder::Left});
  const TensorType narrow_f8_rows = typed({4, 30}, tensor::F8F143{}, tensor::Layout::row_sharded(4));
  struct Case {
    const char* label;
    TensorType a;
    TensorType b;
    bool equivalent;
    bool word_unpack;
  };
  const std::vector<Case> cases = {
      {"unit rows of whole vectors, AMP to rows", unit_rows_amp, unit_rows, true, true},
      {"unit rows of whole vectors, rows to AMP", unit_rows, unit_rows_amp, true, false},
      // 16 rows per shard are not unit rows
      {"whole-row shards", ordered(rows_f16(), Amp{AmpOrder::Left}), rows_f16(), false, true},
      // 24 F16 columns: 1.5 vectors, but 12 whole words
      {"rows of whole words only", narrow_amp, narrow_rows, false, true},
      // 30 F8F143 columns are no whole number of 4-element words
      {"8-bit rows of partial words", narrow_f8_amp, narrow_f8_rows, false, false},
      {"different precisions", unit_rows_amp, typed({4, 32}, tensor::F32{}, tensor::Layout::row_sharded(4)),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(equivalent(c.a, c.b), c.equivalent);
    EXPECT_EQ(word_unpack(c.a, c.b), c.word_unpack);
  }
}

TEST(ConversionCache, ReturnsTheEnumeratedPathsOncePerPair) {
  const SearchLimits limits;
  ConversionCache cache(4, limits);
  const auto first = cache.get(narrow_f16(), narrow_f8_blocks());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, *enumerate_conversions(narrow_f16(), narrow_f8_blocks(), 4, limits));
  const auto again = cache.get(narrow_f16(), narrow_f8_blocks());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(cache.size(), 1U);

  // The reverse pair is another entry; a failed enumeration is returned and not remembered.
  EXPECT_TRUE(cache.get(narrow_f8_blocks(), narrow_f16()).has_value());
  EXPECT_FALSE(cache.get(rows_f16(), narrow_f16()).has_value());
  EXPECT_EQ(cache.size(), 2U);
}

}  // namespace
}  // namespace ostrand::planner::optimistic
