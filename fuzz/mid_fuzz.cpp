// Mid-level program validation and estimation: a small program decoded from the bytes (values with
// their layouts and owner maps, rearrangements, products, kernels, reductions and nested repeats) is
// validated and estimated. Validation and estimation must agree: refresh_estimates fails exactly
// with validation's error, and a stored estimate is the one analyze_observed gives, with memory
// peaks that are consistent with each other.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode.hpp"
#include "estimate/mid.hpp"
#include "mid/program.hpp"
#include "mid/validate.hpp"
#include "require.hpp"
#include "util/saturating.hpp"

namespace {

using namespace ostrand;
using mid::MidOperation;
using mid::MidProgram;
using mid::MidValueId;

// ProgramDecoder turns the shared Decoder's bytes into a mid-level program, drawing in call order,
// so one input always gives the same program. The well-formed path keeps the program it is
// building in program_ so that fresh and type_of can add and look up values. The arbitrary path
// keeps only value_count_, so that value() can pick identifiers that are mostly in range.
class ProgramDecoder {
 public:
  // Only a reference is held. Every draw here advances the same byte stream the caller goes on
  // reading, so the Decoder must outlive this object.
  explicit ProgramDecoder(fuzz::Decoder& in) : in_(in) {}

  // Mostly a well-formed program, built operation by operation from the values available so far,
  // so that estimation is reached; otherwise any program, so that validation is exercised.
  MidProgram program() { return in_.choice(4) != 0 ? well_formed() : arbitrary(); }

 private:
  MidProgram well_formed() {
    MidProgram p;
    // The device has 1 to 8 tiles, which keeps the tile range that tensor_type draws from
    // non-empty and small.
    p.device_tiles = static_cast<std::uint16_t>(in_.range<int>(1, 8));
    // fresh, fresh_like and type_of go through this pointer to the local program, so they are
    // called only while well_formed runs.
    program_ = &p;
    // Holds the values an operation may read: the inputs first, then each operation's outputs as
    // it is built. Every operand is therefore defined before it is used.
    std::vector<MidValueId> available;
    const std::size_t inputs = in_.range<std::size_t>(1, 3);
    for (std::size_t i = 0; i < inputs; ++i) {
      const MidValueId v = fresh(tensor_type(p.device_tiles));
      p.inputs.push_back(mid::MidInput{"in", v, in_.flag()});
      available.push_back(v);
    }
    // built_operations appends each operation's outputs to available, so the outputs drawn below
    // can be any input or any top-level result.
    p.operations = built_operations(available, 0);
    // There are 0 to 2 outputs, and the same value may be listed twice.
    const std::size_t outputs = in_.choice(3);
    for (std::size_t i = 0; i < outputs; ++i) p.outputs.push_back(available[in_.choice(available.size())]);
    return p;
  }

  // Registers a new value in the program being built, with a drawn owner map and a drawn number,
  // and returns its identifier.
  MidValueId fresh(tensor::TensorType type) {
    return program_->add_value(std::move(type), owners(), in_.number<std::uint32_t>());
  }

  // The shape is always the one given. One time in three the model's format is replaced by a
  // freshly drawn type, and one time in four the precision is drawn again.
  MidValueId fresh_like(const tensor::TensorType& model, graph::TensorShape shape) {
    tensor::TensorType t = in_.choice(3) == 0 ? tensor_type(program_->device_tiles) : model;
    t.shape = std::move(shape);
    if (in_.choice(4) == 0) t.format.precision = in_.precision();
    return fresh(std::move(t));
  }

  // Indexes the program's values by the identifier's number. It is only given identifiers taken
  // from available or body_available, which fresh created.
  const tensor::TensorType& type_of(MidValueId v) const { return program_->values[v.number].tensor; }

  // available is never empty here. well_formed adds at least one input, and a repeat body gets at
  // least one argument (carried is at least 1).
  MidValueId pick(const std::vector<MidValueId>& available) {
    return available[in_.choice(available.size())];
  }

  // For rank 3 this gives FromEnd 1 to 3 or FromStart 0 to 2. For rank 0 it returns FromStart{0},
  // which names no axis.
  tensor::TensorAxis valid_axis(std::size_t rank) {
    if (rank == 0) return tensor::FromStart{0};
    if (in_.flag()) return tensor::FromEnd{static_cast<std::uint16_t>(in_.range<std::size_t>(1, rank))};
    return tensor::FromStart{static_cast<std::uint16_t>(in_.choice(rank))};
  }

  std::vector<MidOperation> built_operations(std::vector<MidValueId>& available, int depth) {
    // The top level has 0 to 6 operations and a repeat body has 0 to 3.
    std::vector<MidOperation> list(in_.choice(depth == 0 ? 7 : 4));
    std::uint32_t site = 0;
    for (MidOperation& op : list) {
      op = built_operation(available, depth);
      // Only the tagged operations take a site number, counted 0, 1, 2 within this list, with a
      // source of operation 0 or 1.
      if (in_.flag()) {
        op.source = graph::OperationId{static_cast<std::uint32_t>(in_.choice(2))};
        op.site = mid::LocalSite("site", {site++});
      }
      // Later operations in the same list may read these outputs, including the outputs of a
      // repeat.
      for (const MidValueId v : op.outputs) available.push_back(v);
    }
    return list;
  }

  MidOperation built_operation(std::vector<MidValueId>& available, int depth) {
    MidOperation op;
    const MidValueId first = pick(available);
    // This is a copy, not a reference, because the fresh calls below add values to the program
    // while this type is still read.
    const tensor::TensorType input = type_of(first);
    // A repeat (the default branch) is offered only at depths 0 and 1, so repeats nest at most two
    // deep.
    switch (in_.choice(depth < 2 ? 5 : 4)) {
      case 0: {
        // A copy into another layout of the same precision.
        op.inputs = {first};
        // Shape and precision are forced to the input's, so only the layout can differ from it.
        tensor::TensorType t = in_.flag() ? tensor_type(program_->device_tiles) : input;
        t.shape = input.shape;
        t.format.precision = input.format.precision;
        op.outputs = {fresh(std::move(t))};
        mid::Rearrange r;
        // The offsets are either empty or all zero with one entry set to 0 to 7.
        if (in_.flag()) r.offsets.assign(input.shape.rank(), 0);
        if (!r.offsets.empty()) r.offsets[in_.choice(r.offsets.size())] = in_.number<std::uint32_t>() % 8;
        r.redistribute = in_.flag();
        r.alias = in_.flag();
        op.kind = r;
        return op;
      }
      case 1: {
        // An element-wise or per-tile kernel over one to three operands.
        op.inputs = {first};
        // With 0 to 2 extra operands, the kernel reads 1 to 3 values, and repeats are allowed.
        const std::size_t extra = in_.choice(3);
        for (std::size_t i = 0; i < extra; ++i) op.inputs.push_back(pick(available));
        mid::Kernel k;
        k.spec = spec();
        // PackedGemm is never emitted on this path; it is replaced by Add.
        if (k.spec.is<mid::kernels::PackedGemm>()) k.spec = mid::kernels::Add{};
        graph::TensorShape shape = input.shape;
        tensor::TensorType out = input;
        // A cast keeps only its first operand, takes its source precision from that operand, and
        // gives the result the cast's target precision.
        if (const auto* cast = k.spec.get_if<mid::kernels::Cast>()) {
          op.inputs.resize(1);
          k.spec = mid::kernels::Cast{input.format.precision, cast->to};
          out.format.precision = cast->to;
        } else if (in_.choice(3) == 0) {
          out = tensor_type(program_->device_tiles);
          out.shape = shape;
        }
        const MidValueId result = fresh(std::move(out));
        op.outputs = {result};
        for (std::size_t i = 0; i < op.inputs.size(); ++i) {
          const tensor::TensorType& operand = type_of(op.inputs[i]);
          // Broadcast is offered only to operands whose rank does not exceed the result's. All
          // others get a window, which one time in three restricts one axis.
          if (operand.shape.rank() <= shape.rank() && in_.flag()) {
            k.operands.push_back(mid::indexing::Broadcast{0});
          } else {
            mid::OperandWindow w;
            if (operand.shape.rank() > 0 && in_.choice(3) == 0) {
              const auto axis = static_cast<std::uint16_t>(in_.choice(operand.shape.rank()));
              const std::uint32_t extent = operand.shape[axis];
              // The range is never empty. For extent 5, start is 0 to 4 and end is start+1 to 5.
              // For extent 0 or 1, start is 0 and end is 1.
              const std::uint32_t start = extent > 1 ? in_.range<std::uint32_t>(0, extent - 1) : 0;
              w.ranges.push_back(mid::AxisRange{
                  axis, start, in_.range<std::uint32_t>(start + 1, std::max(extent, start + 1))});
            }
            k.operands.push_back(mid::indexing::Windowed{w});
          }
        }
        // One time in four, output 0 is aliased to one of the kernel's inputs.
        if (in_.choice(4) == 0) k.aliases.emplace_back(0, in_.choice(op.inputs.size()));
        op.kind = mid::Compute{k};
        return op;
      }
      case 2: {
        // A matrix product of two operands.
        const MidValueId second = pick(available);
        op.inputs = {first, second};
        const tensor::TensorType right = type_of(second);
        graph::Extents extents = input.shape.extents;
        // The result takes the left operand's extents with the last one replaced by the right
        // operand's last, so [4, 8] by [8, 16] gives [4, 16]. If either operand has rank 0, the
        // left extents are kept as they are.
        if (!extents.empty() && right.shape.rank() > 0) extents.back() = right.shape.extents.back();
        op.outputs = {fresh_like(input, graph::TensorShape(std::move(extents)))};
        mid::Product p;
        p.left_axis = valid_axis(input.shape.rank());
        p.right_axis = valid_axis(right.shape.rank());
        // The output axis is drawn from the rank of the result that fresh_like actually created.
        p.output_axis = valid_axis(type_of(op.outputs[0]).shape.rank());
        // Both block sizes are 8, 16, 32 or 64.
        p.inner_block = std::uint32_t{8} << in_.choice(4);
        p.output_column_block = std::uint32_t{8} << in_.choice(4);
        p.inner_limit = limit();
        p.column_limit = limit();
        // Half the time the product multiplies at the left input's precision.
        p.multiply = in_.flag() ? input.format.precision : in_.precision();
        p.accumulate = accumulation();
        p.accumulate_into_output = in_.flag();
        // The alias index is 0 or 1, one of the two operands.
        if (in_.choice(4) == 0) p.aliases.emplace_back(0, in_.choice(2));
        op.kind = mid::Compute{p};
        return op;
      }
      case 3: {
        // A sum over one axis.
        op.inputs = {first};
        // The summed axis is removed, so [4, 6, 8] over axis 1 gives [4, 8]. A rank-0 input keeps
        // its empty extents and reports axis 0.
        const std::size_t axis = input.shape.rank() == 0 ? 0 : in_.choice(input.shape.rank());
        graph::Extents extents = input.shape.extents;
        if (!extents.empty()) extents.erase(extents.begin() + static_cast<std::ptrdiff_t>(axis));
        tensor::TensorType out = input;
        out.shape = graph::TensorShape(std::move(extents));
        if (in_.flag())
          out.format.layout = tensor::Layout{tensor::RowMajor{}, tensor::TensorTiling{1, 1, {}}};
        op.outputs = {fresh(std::move(out))};
        op.kind = mid::Compute{mid::Reduce{staging(), static_cast<std::uint16_t>(axis)}};
        return op;
      }
      default: {
        // A counted loop: carried values, invariant values and iterated lists.
        mid::Repeat r;
        // Half the time the count is 1 to 3; otherwise it is any number, including 0 and the
        // type's maximum.
        r.count = in_.flag() ? static_cast<std::uint32_t>(in_.range(1, 3)) : in_.number<std::uint32_t>();
        r.carried = in_.range<std::size_t>(1, 2);
        r.invariant = in_.choice(2);
        // The inputs are ordered with the carried values first, then the invariant ones. The body
        // arguments below follow the same order.
        for (std::size_t i = 0; i < r.carried + r.invariant; ++i) op.inputs.push_back(pick(available));
        // Iterated lists appear only when the count is 1 to 3. Each list has exactly count
        // entries, so list.front() below always exists.
        const std::size_t iterated = r.count >= 1 && r.count <= 3 ? in_.choice(2) : 0;
        for (std::size_t i = 0; i < iterated; ++i) {
          std::vector<MidValueId> list;
          for (std::uint32_t c = 0; c < r.count; ++c) list.push_back(pick(available));
          r.iterated.push_back(std::move(list));
        }
        std::vector<MidValueId> body_available;
        for (const MidValueId v : op.inputs) {
          // Each body argument is a new value with the type of its outer input. The body reads
          // only these arguments and its own results, never outer values.
          r.body->arguments.push_back(fresh(type_of(v)));
          body_available.push_back(r.body->arguments.back());
        }
        for (const auto& list : r.iterated) {
          r.body->arguments.push_back(fresh(type_of(list.front())));
          body_available.push_back(r.body->arguments.back());
        }
        // Body operations see only body_available, one level deeper, and their outputs are
        // appended to it.
        r.body->operations = built_operations(body_available, depth + 1);
        for (std::size_t i = 0; i < r.carried; ++i) {
          // Yield the last value of the body that has the carried value's type, else the argument.
          MidValueId yield = r.body->arguments[i];
          for (const MidValueId v : body_available) {
            if (type_of(v) == type_of(op.inputs[i])) yield = v;
          }
          r.body->yields.push_back(yield);
          // The repeat has one output per carried value, with the carried value's type.
          op.outputs.push_back(fresh(type_of(op.inputs[i])));
        }
        op.kind = r;
        return op;
      }
    }
  }

  MidProgram arbitrary() {
    MidProgram p;
    // Half the time the device has 1 to 8 tiles; otherwise any count, including 0.
    p.device_tiles =
        in_.flag() ? static_cast<std::uint16_t>(in_.range<int>(1, 8)) : in_.number<std::uint16_t>();
    const std::size_t values = in_.choice(9);
    for (std::size_t i = 0; i < values; ++i)
      p.add_value(tensor_type(p.device_tiles), owners(), in_.number<std::uint32_t>());
    // Occasionally a value whose identity is broken.
    if (!p.values.empty() && in_.choice(8) == 0) {
      mid::MidValue& v = p.values[in_.choice(p.values.size())];
      (in_.flag() ? v.id : v.canonical) = MidValueId{in_.number<std::uint32_t>()};
    }
    // This is set before the operation and output lists are drawn, so that value() picks among
    // this program's values.
    value_count_ = static_cast<std::uint32_t>(p.values.size());
    const std::size_t inputs = in_.choice(4);
    for (std::size_t i = 0; i < inputs; ++i) p.inputs.push_back(mid::MidInput{"in", value(), in_.flag()});
    p.operations = operations(0);
    p.outputs = value_list(3);
    return p;
  }

  // Mostly a value of the program, sometimes one past the end or any number.
  MidValueId value() {
    // With 4 values, seven draws in eight give an identifier from 0 to 3.
    if (value_count_ != 0 && in_.choice(8) != 0)
      return MidValueId{static_cast<std::uint32_t>(in_.choice(value_count_))};
    return MidValueId{in_.number<std::uint32_t>()};
  }

  std::vector<MidValueId> value_list(std::size_t max) {
    // The list holds 0 to max identifiers, and duplicates are possible.
    std::vector<MidValueId> list(in_.choice(max + 1));
    for (MidValueId& v : list) v = value();
    return list;
  }

  graph::TensorShape shape() {
    // The rank is 1 to 3. Each extent is half the time a power of two from 1 to 128, otherwise
    // mostly 1 to 96.
    graph::Extents extents(in_.range<std::size_t>(1, 3));
    for (std::uint32_t& e : extents)
      e = in_.flag() ? std::uint32_t{1} << in_.range(0, 7) : in_.positive<std::uint32_t>(96);
    return graph::TensorShape(std::move(extents));
  }

  tensor::TensorType tensor_type(std::uint16_t device_tiles) {
    tensor::TensorType t;
    t.shape = shape();
    t.format.precision = in_.precision();
    // Layouts use 1 to min(device_tiles, 8) tiles, and 1 to 8 when device_tiles is 0 or above 8.
    // For example, device_tiles 3 gives 1 to 3 tiles.
    const auto tiles = static_cast<std::uint16_t>(
        in_.range<int>(1, device_tiles > 8 || device_tiles == 0 ? 8 : device_tiles));
    switch (in_.choice(5)) {
      case 0:
        t.format.layout = tensor::Layout::row_sharded(tiles);
        break;
      case 1:
        t.format.layout = tensor::Layout{tensor::RowMajor{}, tensor::TensorTiling{1, 1, {}}};
        break;
      case 2:
        t.format.layout = tensor::Layout::amp_output_grid(16, tiles, tiles, 1, in_.flag());
        break;
      case 3:
        t.format.layout = tensor::Layout::block_major_matrix_storage(16, 16, 1, tiles, 1,
                                                                     tensor::MemoryClass::Ipu21Standard);
        break;
      default:
        // The decoder's free-form layout, with up to 4 partitions per axis, may not resolve on
        // this shape.
        t.format.layout = in_.layout(4);
        break;
    }
    // The order and memory class are each overridden one time in four, whichever layout was chosen
    // above.
    if (in_.choice(4) == 0) t.format.layout.order = in_.order();
    if (in_.choice(4) == 0) t.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
    return t;
  }

  tensor::OwnerMap owners() {
    tensor::OwnerMap map;
    // Three times in four the map is left default. Otherwise it gets an offset of 0 to 9 and maybe
    // an embedding of up to 9 tiles, each 0 to 9.
    if (in_.choice(4) != 0) return map;
    if (in_.flag()) {
      std::vector<std::uint16_t> embedding(in_.choice(10));
      for (std::uint16_t& tile : embedding) tile = static_cast<std::uint16_t>(in_.choice(10));
      map.embedding = std::make_shared<const std::vector<std::uint16_t>>(std::move(embedding));
    }
    map.offset = static_cast<std::uint16_t>(in_.choice(10));
    return map;
  }

  // There are up to 2 ranges on axes 0 to 3, with bounds of any value and no link to an operand's
  // shape.
  mid::OperandWindow window() {
    mid::OperandWindow w;
    const std::size_t ranges = in_.choice(3);
    for (std::size_t i = 0; i < ranges; ++i) {
      w.ranges.push_back(mid::AxisRange{static_cast<std::uint16_t>(in_.choice(4)),
                                        in_.number<std::uint32_t>(), in_.number<std::uint32_t>()});
    }
    return w;
  }

  mid::Aliases aliases() {
    // There are 0 to 2 output and input index pairs, each index 0 to 2, unrelated to the
    // operation's actual operand counts.
    mid::Aliases list(in_.choice(3));
    for (auto& [output, input] : list) {
      output = in_.choice(3);
      input = in_.choice(3);
    }
    return list;
  }

  // The limit is absent half the time.
  std::optional<std::uint32_t> limit() {
    if (in_.flag()) return std::nullopt;
    return in_.number<std::uint32_t>();
  }

  mid::AccumulationPrecision accumulation() {
    return in_.flag() ? mid::AccumulationPrecision::F16 : mid::AccumulationPrecision::F32;
  }

  mid::ReductionStaging staging() {
    switch (in_.choice(3)) {
      case 0:
        return mid::Complete{};
      case 1:
        return mid::Streamed{};
      default:
        return mid::Batched{in_.number<std::uint16_t>()};
    }
  }

  // Draws one of 16 kernel kinds, with numeric fields of any value. It is shared by both paths.
  mid::TileKernelSpec spec() {
    namespace k = mid::kernels;
    switch (in_.choice(16)) {
      case 0:
        return k::Sized{in_.number<std::uint32_t>(), in_.number<std::uint32_t>(), in_.number<std::uint8_t>()};
      case 1:
        return k::PackedGemm{in_.number<std::uint32_t>(),
                             in_.number<std::uint32_t>(),
                             in_.precision(),
                             accumulation(),
                             in_.flag(),
                             in_.number<std::uint8_t>()};
      case 2:
        return k::Gelu{};
      case 3:
        return k::BiasGelu{};
      case 4:
        return k::AddLayerNorm{};
      case 5:
        return k::LayerNorm{};
      case 6:
        return k::LayerNormMoments{};
      case 7:
        return k::AddLayerNormMoments{};
      case 8:
        return k::LayerNormApply{in_.number<std::uint16_t>()};
      case 9:
        return k::SplitApply{in_.number<std::uint16_t>()};
      case 10:
        return k::Add{};
      case 11: {
        graph::AttentionScale scale = graph::InverseSqrtQueryWidth{};
        if (in_.flag()) scale = graph::ValueBits{in_.number<std::uint32_t>()};
        return k::FlashAttention{in_.flag(), scale, accumulation()};
      }
      case 12:
        return k::SoftmaxOutput{in_.number<std::uint32_t>(), in_.number<std::uint32_t>(),
                                in_.number<std::uint32_t>()};
      case 13:
        return k::AttentionMerge{in_.number<std::uint32_t>(), in_.number<std::uint32_t>(), in_.flag(),
                                 in_.flag()};
      case 14:
        // Source and target precisions are drawn independently and may be equal.
        return k::Cast{in_.precision(), in_.precision()};
      default:
        return k::Repack{in_.layout(4), in_.layout(4)};
    }
  }

  // Unlike the well-formed path, every field here is drawn independently of the operation's
  // operands.
  mid::Compute compute() {
    switch (in_.choice(3)) {
      case 0: {
        mid::Product p;
        p.left = window();
        p.right = window();
        p.aliases = aliases();
        p.inner_limit = limit();
        p.column_limit = limit();
        p.left_axis = in_.axis();
        p.right_axis = in_.axis();
        p.output_axis = in_.axis();
        p.inner_block = in_.flag() ? 16 : in_.number<std::uint32_t>();
        p.output_column_block = in_.flag() ? 16 : in_.number<std::uint32_t>();
        p.multiply = in_.precision();
        p.accumulate = accumulation();
        p.accumulate_into_output = in_.flag();
        return p;
      }
      case 1: {
        mid::Kernel k;
        k.operands.resize(in_.choice(4));
        for (mid::OperandIndexing& operand : k.operands) {
          if (in_.flag()) {
            operand = mid::indexing::Broadcast{in_.choice(3)};
          } else {
            operand = mid::indexing::Windowed{window()};
          }
        }
        k.aliases = aliases();
        k.spec = spec();
        return k;
      }
      default:
        return mid::Reduce{staging(), static_cast<std::uint16_t>(in_.choice(4))};
    }
  }

  mid::MidOperationKind kind(int depth) {
    // At depth 2 a repeat is no longer offered, which bounds the nesting.
    switch (in_.choice(depth < 2 ? 3 : 2)) {
      case 0: {
        mid::Rearrange r;
        r.offsets.resize(in_.choice(4));
        for (std::uint32_t& o : r.offsets) o = in_.number<std::uint32_t>();
        if (in_.flag()) {
          r.view =
              graph::AxisFactorView{in_.choice(4), in_.choice(4), in_.number<std::uint32_t>(), in_.flag()};
        }
        r.redistribute = in_.flag();
        r.reserved = in_.flag();
        r.alias = in_.flag();
        return r;
      }
      case 1:
        return compute();
      default: {
        mid::Repeat r;
        // The count is half the time 0 to 3, otherwise any number. The carried and invariant
        // counts need not match the input list.
        r.count = in_.flag() ? static_cast<std::uint32_t>(in_.choice(4)) : in_.number<std::uint32_t>();
        r.carried = in_.choice(3);
        r.invariant = in_.choice(3);
        r.iterated.resize(in_.choice(3));
        for (auto& list : r.iterated) list = value_list(4);
        r.body->arguments = value_list(5);
        r.body->operations = operations(depth + 1);
        r.body->yields = value_list(3);
        return r;
      }
    }
  }

  std::vector<MidOperation> operations(int depth) {
    std::vector<MidOperation> list(in_.choice(depth == 0 ? 7 : 4));
    for (MidOperation& op : list) {
      // The input and output lists are drawn before the kind and have no link to it.
      op.inputs = value_list(3);
      op.outputs = value_list(2);
      if (in_.flag()) op.source = graph::OperationId{static_cast<std::uint32_t>(in_.choice(3))};
      if (in_.flag()) op.site = mid::LocalSite("site", {static_cast<std::uint32_t>(in_.choice(3))});
      op.kind = kind(depth);
    }
    return list;
  }

  fuzz::Decoder& in_;
  std::uint32_t value_count_ = 0;
  MidProgram* program_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Decoder in(data, size);
  // The decoder is a temporary that only borrows in. The debug text of the program is attached to
  // every failed check.
  const MidProgram program = ProgramDecoder(in).program();
  const std::string where = debug(program);

  const auto valid = mid::validate(program);
  // The free function and the member validate must give the same result.
  REQUIRE(valid == program.validate(), where);
  if (!valid) (void)mid::display(valid.error());

  // Estimation runs on a copy, so the untouched program stays available for comparison.
  MidProgram refreshed = program;
  const auto refresh = estimate::refresh_estimates(refreshed);
  if (!valid) {
    // An invalid program must make refresh fail with Invalid wrapping exactly validation's error,
    // and must leave the copy unchanged.
    REQUIRE(!refresh &&
                refresh.error() == estimate::RefreshError{estimate::refresh_error::Invalid{valid.error()}},
            where);
    REQUIRE(refreshed == program, where);
    return 0;
  }
  // Only top-level operations are costed one by one; nested bodies are not.
  for (const MidOperation& op : program.operations) (void)estimate::operation_cost(op, program.values);
  const auto observed = estimate::analyze_observed(program);
  // Estimation may fail on a valid program. When refresh fails, analyze_observed must fail too,
  // and the copy must be left unchanged.
  if (!refresh) {
    REQUIRE(!observed && refreshed == program, where);
    return 0;
  }
  // On success, the estimates stored by refresh must equal analyze_observed's result.
  REQUIRE(observed && refreshed.estimates == observed, where);
  const mid::MemoryPeaks& m = observed->memory;
  // The total peak lies between the larger of the two class peaks and their saturating sum. With
  // standard 100 and interleaved 40, total must be in [100, 140].
  REQUIRE(m.total <= sat_add(m.standard, m.interleaved), where + "\n" + debug(*observed));
  REQUIRE(m.total >= m.standard && m.total >= m.interleaved, where + "\n" + debug(*observed));
  // No single standard allocation may exceed the standard peak.
  REQUIRE(m.maximum_standard_allocation <= m.standard, where + "\n" + debug(*observed));
  return 0;
}
