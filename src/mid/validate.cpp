/*
 * Checks a mid-level program's invariants and returns the first fault found. validate first checks
 * each value's identifier, canonical index, tile count and owner map against the device, then
 * walks the top-level region. validate_region walks operations in order and tracks which values
 * the region can read. It recurses into repeat bodies, sharing the program-wide sets of defined
 * values and work sites. KindRules then checks each operation's arity, precisions, shapes and axes
 * for its kind.
 */
#include "mid/validate.hpp"

#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/overloaded.hpp"
#include "util/saturating.hpp"

namespace ostrand::mid {

namespace {

using tensor::TensorAxis;

// Structural faults become Invalid errors carrying only their formatted message; layout_fault
// wraps device-fit faults instead.
std::unexpected<MidValidationError> invalid(std::string message) {
  return std::unexpected(MidValidationError(validation_error::Invalid{std::move(message)}));
}

std::unexpected<MidValidationError> layout_fault(tensor::LayoutError error) {
  return std::unexpected(MidValidationError(validation_error::Layout{std::move(error)}));
}

// Reused for several faults: an argument or output that is out of range or already defined, and a
// value whose id or canonical index is wrong.
std::unexpected<MidValidationError> multiply_defined(MidValueId id) {
  return invalid(fmt::format("invalid or multiply defined value {}", debug(id)));
}

// Whether an axis reference names an axis of a tensor of rank `rank`. Linear never does here.
bool valid_axis(const TensorAxis& axis, std::size_t rank) {
  // For rank 3 this accepts FromStart 0 to 2 and FromEnd 1 to 3; FromEnd 0 and every Linear axis
  // fail.
  return std::visit(Overloaded{
                        [&](const tensor::FromStart& a) { return a.index < rank; },
                        [&](const tensor::FromEnd& a) { return a.index >= 1 && a.index <= rank; },
                        [](const tensor::Linear&) { return false; },
                    },
                    axis);
}

bool aliases_in_range(const Aliases& aliases, const MidOperation& op) {
  for (const auto& [output, input] : aliases) {
    if (output >= op.outputs.size() || input >= op.inputs.size()) return false;
  }
  return true;
}

// Per-kind checks on one operation. It holds references to the program and the operation, so it
// must not outlive either, and each rule returns only pass or fail.
class KindRules {
 public:
  KindRules(const MidProgram& program, const MidOperation& op) : program_(program), op_(op) {}

  [[nodiscard]] bool rearrange(const Rearrange&) const {
    return op_.inputs.size() == 1 && op_.outputs.size() == 1 && precision(input(0)) == precision(output(0));
  }

  [[nodiscard]] bool product(const Product& p) const {
    // Extra inputs beyond the first two pass, and the windows and limits are not checked here.
    if (op_.inputs.size() < 2 || op_.outputs.size() != 1) return false;
    if (p.inner_block == 0 || p.output_column_block == 0) return false;
    if (!valid_axis(p.left_axis, rank(input(0))) || !valid_axis(p.right_axis, rank(input(1))) ||
        !valid_axis(p.output_axis, rank(output(0)))) {
      return false;
    }
    return aliases_in_range(p.aliases, op_);
  }

  [[nodiscard]] bool kernel(const Kernel& k) const {
    // Operands pair with the first inputs, so the input count must cover them; inputs past the
    // operands are not checked.
    if (op_.outputs.empty() || op_.inputs.size() < k.operands.size()) return false;
    for (std::size_t i = 0; i < k.operands.size(); ++i) {
      if (!operand(k.operands[i], input(i))) return false;
    }
    if (k.spec.is<kernels::PackedGemm>()) return false;
    if (const auto* cast = k.spec.get_if<kernels::Cast>()) {
      // A cast must turn one operand into one output of the same shape, with the precisions the
      // spec names.
      if (k.operands.size() != 1 || op_.inputs.empty() || op_.outputs.size() != 1) return false;
      if (precision(input(0)) != cast->from || precision(output(0)) != cast->to) return false;
      if (input(0).tensor.shape != output(0).tensor.shape) return false;
    }
    return aliases_in_range(k.aliases, op_);
  }

  [[nodiscard]] bool reduce(const Reduce& r) const {
    if (op_.inputs.size() != 1 || op_.outputs.size() != 1) return false;
    const auto& in = input(0).tensor.shape;
    if (r.axis >= in.rank() || precision(input(0)) != precision(output(0))) return false;
    // Example: input extents [4, 8, 16] with axis 1 give expected [4, 16]; a rank-1 input gives an
    // empty list, so the output must have no extents.
    graph::Extents expected;
    for (std::size_t j = 0; j < in.rank(); ++j) {
      if (j != r.axis) expected.push_back(in[j]);
    }
    return output(0).tensor.shape.extents == expected;
  }

  // Everything of a repeat but its body, which the caller validates first.
  [[nodiscard]] bool repeat(const Repeat& r) const {
    if (r.count == 0) return false;
    // Example: carried 2, invariant 1, one iterated input and count 4 need 3 inputs, 2 outputs, 2
    // body yields, 4 body arguments and 4 ids in the iterated list. A failed checked_add fails the
    // rule.
    const auto inputs = checked_add<std::size_t>(r.carried, r.invariant);
    if (op_.outputs.size() != r.carried || !inputs || op_.inputs.size() != *inputs) return false;
    if (r.body->yields.size() != op_.outputs.size()) return false;
    if (r.body->arguments.size() != op_.inputs.size() + r.iterated.size()) return false;
    for (const auto& sequence : r.iterated) {
      if (sequence.size() != r.count) return false;
    }
    return true;
  }

 private:
  // Broadcast aligns trailing axes. For operand [1, 16] against output [4, 8, 16], lead is 1, the
  // 1 matches 8 and 16 equals 16, so it passes. A Windowed range needs an in-range axis and start
  // below end.
  [[nodiscard]] bool operand(const OperandIndexing& indexing, const MidValue& in) const {
    const auto& shape = in.tensor.shape;
    return std::visit(Overloaded{
                          [&](const indexing::Broadcast& b) {
                            if (b.output >= op_.outputs.size()) return false;
                            const auto& out = output(b.output).tensor.shape;
                            if (shape.rank() > out.rank()) return false;
                            const std::size_t lead = out.rank() - shape.rank();
                            for (std::size_t j = 0; j < shape.rank(); ++j) {
                              if (shape[j] != 1 && shape[j] != out[lead + j]) return false;
                            }
                            return true;
                          },
                          [&](const indexing::Windowed& w) {
                            for (const AxisRange& range : w.window.ranges) {
                              if (range.axis >= shape.rank() || range.start >= range.end) return false;
                            }
                            return true;
                          },
                      },
                      indexing);
  }

  // Both go through MidProgram::value, which checks the identifier range.
  [[nodiscard]] const MidValue& input(std::size_t i) const { return program_.value(op_.inputs[i]); }
  [[nodiscard]] const MidValue& output(std::size_t i) const { return program_.value(op_.outputs[i]); }
  [[nodiscard]] static std::size_t rank(const MidValue& v) { return v.tensor.shape.rank(); }
  [[nodiscard]] static const tensor::Precision& precision(const MidValue& v) {
    return v.tensor.format.precision;
  }

  const MidProgram& program_;
  const MidOperation& op_;
};

// Checks one region of `program`. `defined` and `sites` are shared by every region of one run and
// updated in place; the values the region may read are its arguments and its own results.
std::expected<void, MidValidationError> validate_region(const MidProgram& program,
                                                        std::span<const MidValueId> arguments,
                                                        std::span<const MidOperation> operations,
                                                        std::span<const MidValueId> yields,
                                                        std::set<MidValueId>& defined,
                                                        std::set<WorkSite>& sites);

}  // namespace

// Every value is checked before any region is walked, so a fault in the value list is reported
// before any fault in the operations.
std::expected<void, MidValidationError> validate(const MidProgram& program) {
  const std::size_t count = program.values.size();
  for (std::size_t i = 0; i < count; ++i) {
    const MidValue& value = program.values[i];
    // The canonical index only has to be in range, and the error names the stored id, which may
    // differ from the position i.
    if (value.id.number != i || value.canonical.number >= count) return multiply_defined(value.id);
    const std::uint16_t tiles = value.tensor.format.layout.tiling.tile_count;
    if (tiles == 0) return layout_fault(tensor::layout_error::EmptyTileGroup{});
    // Example: a value tiled over 8 tiles on a 4-tile device fails with TileCountExceedsGraph{8,
    // 4}.
    if (program.device_tiles < tiles) {
      return layout_fault(tensor::layout_error::TileCountExceedsGraph{tiles, program.device_tiles});
    }
    if (auto embedded = value.owners.validate(tiles, program.device_tiles); !embedded) {
      return layout_fault(embedded.error());
    }
  }
  std::vector<MidValueId> arguments;
  arguments.reserve(program.inputs.size());
  for (const MidInput& input : program.inputs) arguments.push_back(input.value);
  // Both sets start empty and are shared by every nested region, so a value is defined once and a
  // work site appears once in the whole program.
  std::set<MidValueId> defined;
  std::set<WorkSite> sites;
  return validate_region(program, arguments, program.operations, program.outputs, defined, sites);
}

namespace {

std::expected<void, MidValidationError> validate_region(const MidProgram& program,
                                                        std::span<const MidValueId> arguments,
                                                        std::span<const MidOperation> operations,
                                                        std::span<const MidValueId> yields,
                                                        std::set<MidValueId>& defined,
                                                        std::set<WorkSite>& sites) {
  const std::size_t count = program.values.size();
  // Readable values are local to each region: a repeat body sees only its own arguments and
  // results, not the enclosing region's values.
  std::set<MidValueId> available;
  for (const MidValueId argument : arguments) {
    // Each argument must be a new value, so passing an already defined outer value directly as a
    // body argument fails.
    if (argument.number >= count || !defined.insert(argument).second) return multiply_defined(argument);
    available.insert(argument);
  }

  for (const MidOperation& op : operations) {
    // Only operations with both a source and a site are tracked; a pair seen anywhere earlier,
    // even inside another body, is ambiguous.
    if (op.source && op.site && !sites.insert(WorkSite{*op.source, *op.site}).second) {
      return invalid(fmt::format("ambiguous work site {}", debug(WorkSite{*op.source, *op.site})));
    }

    const Repeat* repeat = op.kind.get_if<Repeat>();
    const auto unavailable = [&](MidValueId id) {
      return invalid(fmt::format("operation {} reads unavailable value {}", debug(op.source), debug(id)));
    };
    for (const MidValueId id : op.inputs) {
      if (!available.contains(id)) return unavailable(id);
    }
    if (repeat != nullptr) {
      // Iterated values are read in the enclosing region, so each entry must already be available
      // here.
      for (const auto& sequence : repeat->iterated) {
        for (const MidValueId id : sequence) {
          if (!available.contains(id)) return unavailable(id);
        }
      }
    }

    // Outputs are marked defined before the body is checked, so the body cannot define them again.
    for (const MidValueId id : op.outputs) {
      if (id.number >= count || !defined.insert(id).second) return multiply_defined(id);
    }

    // The body is checked before the repeat's own counts, and its first fault is returned
    // unchanged.
    if (repeat != nullptr) {
      const MidRegion& body = *repeat->body;
      auto body_valid =
          validate_region(program, body.arguments, body.operations, body.yields, defined, sites);
      if (!body_valid) return body_valid;
    }

    const KindRules rules(program, op);
    const bool valid =
        std::visit(Overloaded{
                       [&](const Rearrange& r) { return rules.rearrange(r); },
                       [&](const Compute& c) {
                         return std::visit(Overloaded{
                                               [&](const Product& p) { return rules.product(p); },
                                               [&](const Kernel& k) { return rules.kernel(k); },
                                               [&](const Reduce& r) { return rules.reduce(r); },
                                           },
                                           c);
                       },
                       [&](const Repeat& r) { return rules.repeat(r); },
                   },
                   op.kind);
    // All kind-rule failures share this message, which names only the operation's source, not the
    // rule that failed.
    if (!valid) return invalid(fmt::format("invalid executable operation {}", debug(op.source)));

    // Outputs become readable only after the checks, so an operation cannot read its own outputs;
    // only later operations can.
    available.insert(op.outputs.begin(), op.outputs.end());
  }

  for (const MidValueId id : yields) {
    // A yield may be an argument or any result of this region's operations; an outer value must
    // arrive as an argument.
    if (!available.contains(id)) return invalid(fmt::format("region yields unavailable value {}", debug(id)));
  }
  return {};
}

}  // namespace

}  // namespace ostrand::mid
