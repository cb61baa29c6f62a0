#include "heap_peak.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace ostrand::bench {
namespace {

std::atomic<std::uint64_t> current{0};
std::atomic<std::uint64_t> peak{0};
std::atomic<std::uint64_t> base{0};

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::uint64_t now =
      current.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  current.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void reset_heap_peak() {
  const std::uint64_t now = current.load(std::memory_order_relaxed);
  base.store(now, std::memory_order_relaxed);
  peak.store(now, std::memory_order_relaxed);
}

std::uint64_t heap_peak_bytes() {
  return peak.load(std::memory_order_relaxed) - base.load(std::memory_order_relaxed);
}

}  // namespace ostrand::bench

// Aligned allocations are rare here (no over-aligned types are allocated on the planning paths) and
// keep the library's own functions.
void* operator new(std::size_t size) {
  return ostrand::bench::allocate(size);
}
void* operator new[](std::size_t size) {
  return ostrand::bench::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ostrand::bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ostrand::bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  ostrand::bench::release(p);
}
void operator delete[](void* p) noexcept {
  ostrand::bench::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  ostrand::bench::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  ostrand::bench::release(p);
}
