/*
 * Debug printing for the explicit attention scale and the operation kinds that carry options or a
 * loop: each writer passes the type's single field to DebugWriter::tuple under the type's own
 * name.
 */
#include "graph/operation.hpp"

namespace ostrand::graph {

void debug_write(DebugWriter& w, const ValueBits& v) {
  w.tuple("ValueBits", v.bits);
}

namespace op {
void debug_write(DebugWriter& w, const Gemm& v) {
  w.tuple("Gemm", v.options);
}
void debug_write(DebugWriter& w, const View& v) {
  w.tuple("View", v.view);
}
void debug_write(DebugWriter& w, const Slice& v) {
  w.tuple("Slice", v.slice);
}
void debug_write(DebugWriter& w, const FlashAttention& v) {
  w.tuple("FlashAttention", v.options);
}
void debug_write(DebugWriter& w, const Repeat& v) {
  w.tuple("Repeat", v.repeat);
}
}  // namespace op

}  // namespace ostrand::graph
