/*
 * Validates, compares and prints owner maps by their embedded tile list rather than by the shared
 * pointer.
 */
#include "tensor/owners.hpp"

namespace ostrand::tensor {

std::expected<void, LayoutError> OwnerMap::validate(std::uint16_t logical_owners,
                                                    std::uint16_t device_tiles) const {
  const auto invalid = std::unexpected(layout_error::InvalidOwnerEmbedding{logical_owners, device_tiles});
  // Once this passes, tile() maps every owner below logical_owners: n covers them, the offset is
  // below n, and each embedded entry is a distinct device tile.
  if (embedding && embedding->size() > max_embedding) return invalid;
  const std::size_t n = embedding ? embedding->size() : device_tiles;
  if (logical_owners == 0 || device_tiles == 0 || device_tiles < logical_owners || n < logical_owners ||
      offset >= n) {
    return invalid;
  }
  if (embedding) {
    std::vector<bool> used(device_tiles, false);
    for (const std::uint16_t t : *embedding) {
      if (t >= device_tiles || used[t]) return invalid;
      used[t] = true;
    }
  }
  return {};
}

bool operator==(const OwnerMap& a, const OwnerMap& b) {
  // Equal when the offsets match and the embeddings are both absent, the same pointer, or equal
  // lists.
  if (a.offset != b.offset || (a.embedding == nullptr) != (b.embedding == nullptr)) return false;
  return a.embedding == nullptr || a.embedding == b.embedding || *a.embedding == *b.embedding;
}

void debug_write(DebugWriter& w, const OwnerMap& v) {
  auto record = w.record("OwnerMap");
  if (v.embedding) {
    record.field("embedding", std::optional(*v.embedding));
  } else {
    record.field("embedding", std::optional<std::vector<std::uint16_t>>());
  }
  record.field("offset", v.offset);
}

}  // namespace ostrand::tensor
