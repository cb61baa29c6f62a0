/*
 * Tests the TileKernelSpec variant and its kernel alternatives. Each alternative must sit at a
 * fixed slot index in declaration order, and static_asserts pin the widths of chosen payload
 * fields. Equality, the absl hash and debug() must all take both the slot and the payload into
 * account. debug() must print each alternative as its name, followed by its fields when it has
 * any.
 */
#include "mid/kernel_spec.hpp"

#include <string>
#include <vector>

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

namespace ostrand::mid {
namespace {

using tensor::F16;
using tensor::F32;
using tensor::F8F143;
using tensor::Layout;

// The list must follow the variant's slot order, so inserting a kernel anywhere but the end shifts
// every later slot and fails here.
TEST(TileKernelSpec, SlotsFollowTheFixedOrder) {
  const std::vector<TileKernelSpec> in_order = {
      kernels::Sized{},
      kernels::PackedGemm{},
      kernels::Gelu{},
      kernels::BiasGelu{},
      kernels::AddLayerNorm{},
      kernels::LayerNorm{},
      kernels::LayerNormMoments{},
      kernels::AddLayerNormMoments{},
      kernels::LayerNormApply{},
      kernels::SplitApply{},
      kernels::Add{},
      kernels::FlashAttention{},
      kernels::SoftmaxOutput{},
      kernels::AttentionMerge{},
      kernels::Cast{},
      kernels::Repack{},
  };
  // slot() is the zero-based position in the variant; for example, Gelu is third in the list and
  // must report slot 2.
  for (std::size_t slot = 0; slot < in_order.size(); ++slot) EXPECT_EQ(in_order[slot].slot(), slot);
}

// Payload fields keep their documented widths; checked when this file compiles.
static_assert(sizeof(kernels::Sized::first) == 4 && sizeof(kernels::Sized::options) == 1);
// A field whose type grows or shrinks (for example, an enum widened beyond one byte) stops this
// file from compiling.
static_assert(sizeof(kernels::PackedGemm::accumulate) == 1 && sizeof(kernels::PackedGemm::options) == 1);
static_assert(sizeof(kernels::LayerNormApply::parts) == 2 && sizeof(kernels::SplitApply::parts) == 2);
// The SoftmaxOutput and AttentionMerge widths are pinned at four bytes each.
static_assert(sizeof(kernels::SoftmaxOutput::key_block) == 4 &&
              sizeof(kernels::AttentionMerge::value_width) == 4);

// Equal specs need the same slot and an equal payload; the cases vary one of the two at a time.
TEST(TileKernelSpec, EqualityComparesSlotThenPayload) {
  EXPECT_EQ(TileKernelSpec(kernels::Gelu{}), TileKernelSpec(kernels::Gelu{}));
  EXPECT_NE(TileKernelSpec(kernels::Gelu{}), TileKernelSpec(kernels::BiasGelu{}));
  // Same payload in two slots is still two kernels.
  EXPECT_NE(TileKernelSpec(kernels::LayerNormApply{2}), TileKernelSpec(kernels::SplitApply{2}));
  // Same slot with payloads 2 and 3 differs only in the payload, and that alone makes the specs
  // unequal.
  EXPECT_NE(TileKernelSpec(kernels::LayerNormApply{2}), TileKernelSpec(kernels::LayerNormApply{3}));
  // An 8-bit precision's exponent is part of it; F16 has none to differ in.
  EXPECT_NE(TileKernelSpec(kernels::Cast{F16{}, F8F143{1}}), TileKernelSpec(kernels::Cast{F16{}, F8F143{2}}));
  EXPECT_EQ(TileKernelSpec(kernels::Cast{F16{}, F8F143{1}}), TileKernelSpec(kernels::Cast{F16{}, F8F143{1}}));
  // F32 carries no payload, so two casts between the same precisions compare equal.
  EXPECT_EQ(TileKernelSpec(kernels::Cast{F16{}, F32{}}), TileKernelSpec(kernels::Cast{F16{}, F32{}}));
}

// The list pairs specs that differ in one place only: Sized's last field, PackedGemm's precision
// and accumulation, the two FlashAttention scales, and AttentionMerge's swapped flags. The hash is
// checked against equality across every pair.
TEST(TileKernelSpec, HashAgreesWithEquality) {
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({
      TileKernelSpec(kernels::Sized{1, 2, 3}),
      TileKernelSpec(kernels::Sized{1, 2, 4}),
      TileKernelSpec(kernels::PackedGemm{16, 32, F16{}, AccumulationPrecision::F32, false, 0}),
      TileKernelSpec(kernels::PackedGemm{16, 32, F8F143{-3}, AccumulationPrecision::F16, true, 0}),
      TileKernelSpec(kernels::Gelu{}),
      TileKernelSpec(kernels::AddLayerNormMoments{}),
      TileKernelSpec(kernels::LayerNormApply{2}),
      TileKernelSpec(kernels::SplitApply{2}),
      TileKernelSpec(kernels::FlashAttention{true, graph::ValueBits{7}, AccumulationPrecision::F32}),
      TileKernelSpec(
          kernels::FlashAttention{true, graph::InverseSqrtQueryWidth{}, AccumulationPrecision::F32}),
      TileKernelSpec(kernels::SoftmaxOutput{64, 100, 128}),
      TileKernelSpec(kernels::AttentionMerge{64, 64, true, false}),
      TileKernelSpec(kernels::AttentionMerge{64, 64, false, true}),
      TileKernelSpec(kernels::Cast{F16{}, F8F143{1}}),
      TileKernelSpec(kernels::Cast{F16{}, F8F143{2}}),
      TileKernelSpec(kernels::Repack{Layout::row_sharded(4), Layout::row_sharded(8)}),
  }));
}

// Each case pairs a spec with the exact text debug() must produce.
TEST(TileKernelSpec, DebugTexts) {
  struct Case {
    TileKernelSpec spec;
    std::string text;
  };
  // A kernel without a payload prints its bare name, such as "Gelu". Other kernels print their
  // fields in declaration order, and a nested precision prints its own braces.
  const std::vector<Case> cases = {
      {kernels::Sized{1, 2, 3}, "Sized { first: 1, second: 2, options: 3 }"},
      {kernels::PackedGemm{16, 32, F8F143{-2}, AccumulationPrecision::F16, true, 0},
       "PackedGemm { inner: 16, columns: 32, multiply: F8F143 { scale_exponent: -2 }, accumulate: F16, "
       "accumulate_into_output: true, options: 0 }"},
      {kernels::Gelu{}, "Gelu"},
      {kernels::AddLayerNormMoments{}, "AddLayerNormMoments"},
      {kernels::LayerNormApply{4}, "LayerNormApply { parts: 4 }"},
      {kernels::SplitApply{2}, "SplitApply { parts: 2 }"},
      {kernels::FlashAttention{true, graph::InverseSqrtQueryWidth{}, AccumulationPrecision::F32},
       "FlashAttention { causal: true, scale: InverseSqrtQueryWidth, accumulate: F32 }"},
      {kernels::SoftmaxOutput{64, 100, 128},
       "SoftmaxOutput { query_width: 64, real_keys: 100, key_block: 128 }"},
      {kernels::AttentionMerge{64, 32, true, false},
       "AttentionMerge { output_width: 64, value_width: 32, first_key_block: true, final_key_block: false }"},
      {kernels::Cast{F16{}, F32{}}, "Cast { from: F16, to: F32 }"},
  };
  for (const Case& c : cases) {
    // The expected text labels any failure, so a mismatch shows which case broke.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug(c.spec), c.text);
  }
}

}  // namespace
}  // namespace ostrand::mid
