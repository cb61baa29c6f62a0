/*
 * Turns one operator plan, for concrete input and output types, into a finished fragment by adding
 * mid-level operations to a FragmentBuilder. build_fragment chooses a lowering by the plan's
 * dispatch. Views and slices become a single rearrangement of input 0. Local dispatches
 * materialize each operand, run one per-tile kernel and then cast to the output precision. Row
 * groups and GEMM are handed to lower_row_groups and lower_gemm, and attention yields nothing.
 * Each lowering returns the id of its final value, or nothing when the plan does not fit the
 * types, and only a value reaches finish.
 */
#include "planner/lowering.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <variant>

#include "estimate/mid.hpp"
#include "planner/gemm.hpp"
#include "planner/layernorm.hpp"
#include "tensor/resolved.hpp"
#include "util/check.hpp"
#include "util/overloaded.hpp"

namespace ostrand::planner {

using tensor::AxisTiling;
using tensor::Layout;
using tensor::TensorType;

// --- Lowering plans --------------------------------------------------------------------------

namespace {

// A view or a slice: one rearrangement of input 0, no data movement of its own. Every family is
// named, so that a new one is decided on here rather than silently left without a lowering.
std::optional<MidValueId> lower_view(FragmentBuilder& builder, const OperatorFamily& family,
                                     const TensorType& output) {
  // Input 0 is the value being rearranged, so a program with no inputs has nothing to view.
  if (builder.program().inputs.empty()) return std::nullopt;
  const MidValueId input{0};
  using Result = std::optional<mid::Rearrange>;
  Result rearrange = std::visit(Overloaded{
                                    [](const family::View& v) -> Result {
                                      mid::Rearrange r;
                                      r.view = v.view;
                                      return r;
                                    },
                                    [&](const family::Slice& s) -> Result {
                                      // A slice on an axis at or past the input's rank has no
                                      // offset to set. For example, rank 2 with axis 2 yields
                                      // nothing instead of indexing past the offsets vector.
                                      const std::size_t rank = builder.type(input).shape.rank();
                                      if (s.slice.axis >= rank) return std::nullopt;
                                      mid::Rearrange r;
                                      // Offsets are zero on every axis except the sliced one,
                                      // which starts at the slice start. For example, rank 3, axis
                                      // 1 and start 8 give {0, 8, 0}.
                                      r.offsets.assign(rank, 0);
                                      r.offsets[s.slice.axis] = s.slice.start;
                                      return r;
                                    },
                                    // Families that compute something have no view lowering.
                                    [](const family::Gemm&) -> Result { return std::nullopt; },
                                    [](const family::Gelu&) -> Result { return std::nullopt; },
                                    [](const family::LayerNorm&) -> Result { return std::nullopt; },
                                    [](const family::Add&) -> Result { return std::nullopt; },
                                    [](const family::FlashAttention&) -> Result { return std::nullopt; },
                                },
                                static_cast<const OperatorFamily::variant&>(family));
  if (!rearrange) return std::nullopt;
  // A view produces one value, the first of those emit returns.
  return builder.emit("view", {input}, output, mid::MidOperationKind{std::move(*rearrange)}).front();
}

// How an element-wise family runs as one per-tile kernel.
struct LocalKernel {
  // The kernel spec handed to builder.kernel for the compute step.
  mid::TileKernelSpec spec;
  // Operands broadcast to the output on its tiles; otherwise read whole where they lie.
  bool broadcast = true;
  // The kernel writes F32 rather than the output's precision.
  bool writes_f32 = false;
};

// The per-tile kernel of a family, or nothing for the families that are not element-wise. Every
// family is named, so that a new one is decided on here.
std::optional<LocalKernel> local_kernel(const OperatorFamily& family) {
  return std::visit(Overloaded{
                        [](const family::Gelu&) -> std::optional<LocalKernel> {
                          // Gelu, layer norm and add broadcast their operands onto the output
                          // tiles and write the output precision directly.
                          return LocalKernel{mid::kernels::Gelu{}, true, false};
                        },
                        [](const family::LayerNorm&) -> std::optional<LocalKernel> {
                          return LocalKernel{mid::kernels::LayerNorm{}, true, false};
                        },
                        [](const family::Add&) -> std::optional<LocalKernel> {
                          return LocalKernel{mid::kernels::Add{}, true, false};
                        },
                        [](const family::FlashAttention& f) -> std::optional<LocalKernel> {
                          // Attention reads its operands where they lie (windowed indexing) and
                          // writes F32, which the final cast in lower_local brings back to the
                          // output precision.
                          return LocalKernel{mid::kernels::FlashAttention{.causal = f.options.causal,
                                                                          .scale = f.options.scale,
                                                                          .accumulate = f.accumulate},
                                             false, true};
                        },
                        [](const family::Gemm&) -> std::optional<LocalKernel> { return std::nullopt; },
                        [](const family::View&) -> std::optional<LocalKernel> { return std::nullopt; },
                        [](const family::Slice&) -> std::optional<LocalKernel> { return std::nullopt; },
                    },
                    static_cast<const OperatorFamily::variant&>(family));
}

// An element-wise plan: every operand on the output's tiles, one kernel, then the output precision.
std::optional<MidValueId> lower_local(FragmentBuilder& builder, const OperatorPlan& plan,
                                      const TensorType& output) {
  const auto local = local_kernel(plan.family);
  if (!local) return std::nullopt;
  const std::size_t count = builder.program().inputs.size();
  std::vector<MidValueId> operands;
  operands.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const MidValueId input{static_cast<std::uint32_t>(i)};
    // Each operand keeps its own shape and format. Under broadcast it takes a tiling derived from
    // the output so that its shards line up with the output's, and one operand that cannot be
    // tiled this way makes the whole plan unlowerable.
    TensorType target = builder.type(input);
    if (local->broadcast) {
      auto tiling = tensor::broadcast_operand_tiling(target.shape, output);
      if (!tiling) return std::nullopt;
      target.format.layout.tiling = std::move(*tiling);
    }
    // Each operand is materialized at its own site, indexed by its position, into the target type.
    operands.push_back(builder.materialize(mid::LocalSite("operand").at(static_cast<std::uint32_t>(i)), input,
                                           target, {}, true));
  }

  // The kernel may write in place into the first reusable input, in the plan's listed order, whose
  // materialized type equals the output exactly. Indices past the operand count are skipped, and
  // with no match reuse stays empty.
  std::optional<MidValueId> reuse;
  if (plan.reusable_inputs) {
    for (const std::uint16_t index : *plan.reusable_inputs) {
      if (index < operands.size() && builder.type(operands[index]) == output) {
        reuse = operands[index];
        break;
      }
    }
  }

  // The kernel's result type is the output type, except for precision when the kernel writes F32.
  TensorType kernel_output = output;
  if (local->writes_f32) kernel_output.format.precision = tensor::F32{};
  std::vector<mid::OperandIndexing> indexing;
  // Each operand gets one indexing entry: Broadcast{0} for broadcast kernels and Windowed
  // otherwise.
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (local->broadcast) {
      indexing.emplace_back(mid::indexing::Broadcast{0});
    } else {
      indexing.emplace_back(mid::indexing::Windowed{});
    }
  }
  const MidValueId r =
      builder.kernel("compute", operands, std::move(kernel_output), local->spec, reuse, std::move(indexing));
  // The cast is emitted on every path, so an F32 kernel result always ends at the output
  // precision.
  return builder.cast("output.cast", r, output.format.precision);
}

}  // namespace

Fragment build_fragment(const OperatorPlan& plan, std::span<const TensorType> inputs,
                        const TensorType& output) {
  // The builder starts from the input types in operand order, which the lowerings address as
  // MidValueId{0}, {1} and so on.
  FragmentBuilder builder(inputs);
  const std::optional<MidValueId> result =
      std::visit(Overloaded{
                     [&](const dispatch::View&) { return lower_view(builder, plan.family, output); },
                     [&](const dispatch::Local&) { return lower_local(builder, plan, output); },
                     [&](const dispatch::RowGroups& d) -> std::optional<MidValueId> {
                       // Row-group dispatch pairs only with layer normalisation; any other family
                       // yields no fragment.
                       if (!std::holds_alternative<family::LayerNorm>(plan.family)) return std::nullopt;
                       return lower_row_groups(builder, d.groups, output);
                     },
                     [&](const dispatch::Gemm& d) -> std::optional<MidValueId> {
                       // GEMM dispatch needs the GEMM family, whose options lower_gemm receives
                       // alongside the dispatch.
                       const auto* gemm = std::get_if<family::Gemm>(&plan.family);
                       if (gemm == nullptr) return std::nullopt;
                       return lower_gemm(builder, plan, *gemm, d, output);
                     },
                     // Attention plans have no lowering yet: they yield no fragment.
                     [&](const dispatch::Attention&) -> std::optional<MidValueId> { return std::nullopt; },
                 },
                 static_cast<const OperatorDispatch::variant&>(plan.dispatch));
  if (!result) return std::nullopt;
  // finish consumes the builder and is reached only when a lowering produced a final value.
  return std::move(builder).finish(*result);
}

}  // namespace ostrand::planner
