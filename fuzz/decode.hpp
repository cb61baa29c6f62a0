#pragma once
// Turns fuzzer bytes into the library's values. Numbers lean towards the small and the boundary
// values where the interesting branches are (0, 1, powers of two, the largest value of the type),
// and otherwise take any value, so that both well-formed and degenerate inputs come up often.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "graph/ids.hpp"
#include "tensor/format.hpp"
#include "tensor/layout.hpp"

namespace ostrand::fuzz {

class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

  [[nodiscard]] bool empty() { return in_.remaining_bytes() == 0; }
  [[nodiscard]] bool flag() { return in_.ConsumeBool(); }
  // A choice among `count` alternatives, 0 to count - 1.
  [[nodiscard]] std::size_t choice(std::size_t count) {
    return count == 0 ? 0 : in_.ConsumeIntegralInRange<std::size_t>(0, count - 1);
  }
  // Any value in [low, high].
  template <class T>
  [[nodiscard]] T range(T low, T high) {
    return in_.ConsumeIntegralInRange<T>(low, high);
  }

  // A value of type T, mostly small or on a boundary.
  template <class T>
  [[nodiscard]] T number() {
    constexpr T top = std::numeric_limits<T>::max();
    switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1:
      case 2:
        return in_.ConsumeIntegralInRange<T>(0, static_cast<T>(top < 8 ? top : 8));
      case 3:
        return in_.ConsumeIntegralInRange<T>(0, static_cast<T>(top < 300 ? top : 300));
      case 4: {
        // A power of two, possibly off by one.
        const unsigned shift = in_.ConsumeIntegralInRange<unsigned>(0, sizeof(T) * 8 - 1);
        const T power = static_cast<T>(T{1} << shift);
        switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
          case 0:
            return power;
          case 1:
            return static_cast<T>(power - 1);
          default:
            return static_cast<T>(power + 1);
        }
      }
      case 5:
        return static_cast<T>(top - in_.ConsumeIntegralInRange<T>(0, 2));
      default:
        return in_.ConsumeIntegral<T>();
    }
  }

  // A nonzero value mostly in [1, high], sometimes anything.
  template <class T>
  [[nodiscard]] T positive(T high) {
    if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) return number<T>();
    return in_.ConsumeIntegralInRange<T>(1, high);
  }

  // A shape of rank 0 to `max_rank` whose extents stay below `max_extent` most of the time.
  [[nodiscard]] graph::TensorShape shape(std::size_t max_rank, std::uint32_t max_extent) {
    graph::Extents extents;
    const std::size_t rank = choice(max_rank + 1);
    for (std::size_t i = 0; i < rank; ++i) extents.push_back(positive<std::uint32_t>(max_extent));
    return graph::TensorShape(std::move(extents));
  }

  [[nodiscard]] tensor::Precision precision() {
    switch (choice(3)) {
      case 0:
        return tensor::F8F143{in_.ConsumeIntegral<std::int8_t>()};
      case 1:
        return tensor::F16{};
      default:
        return tensor::F32{};
    }
  }

  [[nodiscard]] tensor::ElementOrder order() {
    switch (choice(3)) {
      case 0:
        return tensor::RowMajor{};
      case 1: {
        tensor::BlockMajorOrder order;
        order.kind = flag() ? tensor::BlockMajorKind::Matrix : tensor::BlockMajorKind::TransposedMatrix;
        order.row_block = number<std::uint16_t>();
        order.column_block = flag() ? 16 : number<std::uint16_t>();
        return tensor::BlockMajor{order};
      }
      default:
        return tensor::Amp{static_cast<tensor::AmpOrder>(choice(5))};
    }
  }

  [[nodiscard]] tensor::TensorAxis axis() {
    switch (choice(5)) {
      case 0:
      case 1:
        return tensor::FromStart{static_cast<std::uint16_t>(flag() ? choice(6) : number<std::uint16_t>())};
      case 2:
      case 3:
        return tensor::FromEnd{static_cast<std::uint16_t>(flag() ? choice(6) : number<std::uint16_t>())};
      default:
        return tensor::Linear{};
    }
  }

  [[nodiscard]] tensor::AxisTiling axis_tiling(std::uint16_t max_partitions) {
    tensor::AxisTiling t;
    t.axis = axis();
    t.partitions = positive<std::uint16_t>(max_partitions);
    t.padding_groups = flag() ? 1 : positive<std::uint16_t>(4);
    t.block_size = flag() ? 1 : positive<std::uint32_t>(64);
    t.padding_multiple = flag() ? t.block_size : positive<std::uint32_t>(64);
    t.shard_padding_multiple = flag() ? 1 : positive<std::uint32_t>(64);
    t.padding = flag() ? tensor::Padding::Zero : tensor::Padding::Reject;
    if (flag()) t.tile_stride = number<std::uint16_t>();
    return t;
  }

  // A layout whose tile count is usually replicas times the partitions, so that it often
  // resolves, and sometimes anything.
  [[nodiscard]] tensor::Layout layout(std::uint16_t max_partitions) {
    tensor::Layout layout;
    layout.order = order();
    layout.memory_class = flag() ? tensor::MemoryClass::Ipu21Interleaved : tensor::MemoryClass::Ipu21Standard;
    tensor::TensorTiling& tiling = layout.tiling;
    tiling.replicas = flag() ? 1 : positive<std::uint16_t>(4);
    const std::size_t axes = choice(4);
    std::uint64_t product = tiling.replicas;
    for (std::size_t i = 0; i < axes; ++i) {
      tiling.axes.push_back(axis_tiling(max_partitions));
      product *= tiling.axes.back().partitions;
    }
    tiling.tile_count =
        flag() && product <= 0xFFFF ? static_cast<std::uint16_t>(product) : number<std::uint16_t>();
    return layout;
  }

  [[nodiscard]] FuzzedDataProvider& raw() { return in_; }

 private:
  FuzzedDataProvider in_;
};

}  // namespace ostrand::fuzz
