/*
 * Implements the fragment builder, which lowers one plan into a mid-level program by appending
 * values and operations in execution order. Each emitting method creates its output values before
 * appending the operation that defines them, and compute and kernel both go through emit, adding
 * storage aliases on the way. materialize and cast return the given value unchanged when nothing
 * needs doing, so callers may use them freely. finish consumes the builder: it names the single
 * output, sizes the device from the widest tiling and runs estimation.
 */
#include "planner/fragments.hpp"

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

FragmentBuilder::FragmentBuilder(std::span<const TensorType> inputs) {
  for (const TensorType& input : inputs) {
    // Inputs are added in order, so the program's inputs list values in the same order as the
    // input types; none is named or retained here.
    const MidValueId id = value(input);
    program_.inputs.push_back(mid::MidInput{.name = {}, .value = id, .retained = false});
  }
}

MidValueId FragmentBuilder::value(TensorType type) {
  return program_.add_value(std::move(type));
}

std::vector<MidValueId> FragmentBuilder::emit(Site site, std::vector<MidValueId> inputs,
                                              std::span<const TensorType> outputs,
                                              mid::MidOperationKind kind) {
  std::vector<MidValueId> defined;
  defined.reserve(outputs.size());
  // The outputs get new values before the operation is appended, so the operation can list the ids
  // it defines.
  for (const TensorType& output : outputs) defined.push_back(value(output));
  program_.operations.push_back(mid::MidOperation{.inputs = std::move(inputs),
                                                  .outputs = defined,
                                                  .site = std::move(site.local),
                                                  .kind = std::move(kind),
                                                  .source = std::nullopt});
  return defined;
}

std::vector<MidValueId> FragmentBuilder::emit(Site site, std::vector<MidValueId> inputs,
                                              const TensorType& output, mid::MidOperationKind kind) {
  // Views the single output as a one-element span so both overloads share one body.
  return emit(std::move(site), std::move(inputs), std::span<const TensorType>(&output, 1), std::move(kind));
}

std::vector<MidValueId> FragmentBuilder::compute(Site site, std::vector<MidValueId> inputs,
                                                 std::span<const ComputeOutput> outputs,
                                                 mid::Compute compute) {
  std::vector<TensorType> types;
  types.reserve(outputs.size());
  for (std::size_t position = 0; position < outputs.size(); ++position) {
    const ComputeOutput& output = outputs[position];
    types.push_back(output.type);
    if (!output.reuse) continue;
    // The reused value is appended after all current inputs, so its input position is the present
    // size: with inputs {a, b} and output 0 reusing c, the alias is (0, 2) and the inputs become
    // {a, b, c}. Building the pair before the push_back keeps that index right.
    const std::pair<std::size_t, std::size_t> alias{position, inputs.size()};
    // Only products and kernels carry alias lists; a reduction asking to reuse storage fails the
    // check.
    std::visit(Overloaded{
                   [&](mid::Product& p) { p.aliases.push_back(alias); },
                   [&](mid::Kernel& k) { k.aliases.push_back(alias); },
                   [](mid::Reduce&) { OSTRAND_CHECK(false, "a reduction never reuses storage"); },
               },
               static_cast<mid::Compute::variant&>(compute));
    inputs.push_back(*output.reuse);
  }
  return emit(std::move(site), std::move(inputs), types, mid::MidOperationKind{std::move(compute)});
}

MidValueId FragmentBuilder::kernel(Site site, std::vector<MidValueId> inputs, TensorType output,
                                   mid::TileKernelSpec spec, std::optional<MidValueId> reuse,
                                   std::vector<mid::OperandIndexing> operands) {
  const ComputeOutput out{std::move(output), reuse};
  // Aliases start empty because compute fills them from `reuse`.
  mid::Kernel kernel{.operands = std::move(operands), .aliases = {}, .spec = std::move(spec)};
  return compute(std::move(site), std::move(inputs), std::span<const ComputeOutput>(&out, 1),
                 mid::Compute{std::move(kernel)})
      .front();
}

namespace {

// Whether `value` already is `target` as far as storage goes: the same precision, element order,
// memory class and placement of every element on the tiles.
bool has_target_form(const TensorType& value, const TensorType& target) {
  // Full type equality is the cheap path; otherwise only the storage-relevant parts are compared,
  // so formats differing in other fields still count as the target form.
  if (value == target) return true;
  const tensor::TensorFormat& a = value.format;
  const tensor::TensorFormat& b = target.format;
  return a.precision == b.precision && a.layout.order == b.layout.order &&
         a.layout.memory_class == b.layout.memory_class && tensor::same_distribution(value, target);
}

}  // namespace

MidValueId FragmentBuilder::materialize(Site site, MidValueId value, const TensorType& target,
                                        std::vector<std::uint32_t> offsets, bool redistribute) {
  // An empty offsets list counts as no offset, since all_of over nothing is true.
  const bool no_offset = std::ranges::all_of(offsets, [](std::uint32_t o) { return o == 0; });
  if (no_offset && has_target_form(type(value), target)) return value;
  // Otherwise one rearrangement copies the value into the target type, passing the offsets and the
  // redistribute flag through unchanged.
  mid::Rearrange rearrange{.offsets = std::move(offsets),
                           .view = std::nullopt,
                           .redistribute = redistribute,
                           .reserved = false,
                           .alias = false};
  return emit(std::move(site), {value}, target, mid::MidOperationKind{std::move(rearrange)}).front();
}

MidValueId FragmentBuilder::cast(Site site, MidValueId value, const tensor::Precision& precision) {
  const TensorType& from = type(value);
  if (from.format.precision == precision) return value;
  // The cast keeps shape and layout and changes only the precision.
  TensorType to = from;
  to.format.precision = precision;
  mid::TileKernelSpec spec{mid::kernels::Cast{.from = from.format.precision, .to = precision}};
  // The single operand is indexed by Broadcast{0}, and the result takes no existing storage.
  return kernel(std::move(site), {value}, std::move(to), std::move(spec), std::nullopt,
                {mid::OperandIndexing{mid::indexing::Broadcast{0}}});
}

const TensorType& FragmentBuilder::type(MidValueId value) const {
  return program_.value(value).tensor;
}

Fragment FragmentBuilder::finish(MidValueId result) && {
  // The output is set first; an empty program still yields nothing even though the output was
  // named.
  program_.outputs = {result};
  if (program_.values.empty()) return std::nullopt;
  // The device needs as many tiles as the widest value: values tiled over 4 and 16 tiles give 16
  // device tiles.
  std::uint16_t tiles = 0;
  for (const mid::MidValue& v : program_.values)
    tiles = std::max(tiles, v.tensor.format.layout.tiling.tile_count);
  program_.device_tiles = tiles;
  // A failed estimate drops the whole fragment.
  if (!estimate::refresh_estimates(program_)) return std::nullopt;
  // Moving program_ out is why finish needs an rvalue builder; the builder must not be used
  // afterwards.
  return std::make_shared<const mid::MidProgram>(std::move(program_));
}

}  // namespace ostrand::planner
