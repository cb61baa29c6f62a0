#include "heap_peak.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace ostrand::bench {
namespace {

// Read on every allocation, written only at a start and a finish, so it stays in every core's cache.
std::atomic<bool> counting{false};
// Bytes allocated less bytes released since the start; below zero when the measured code releases
// what it was given.
std::atomic<std::int64_t> current{0};
std::atomic<std::int64_t> peak{0};

std::int64_t usable_size(void* p) {
  return static_cast<std::int64_t>(malloc_usable_size(p));
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (!counting.load(std::memory_order_relaxed)) return p;
  const std::int64_t now = current.fetch_add(usable_size(p), std::memory_order_relaxed) + usable_size(p);
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) current.fetch_sub(usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void start_heap_count() {
  current.store(0, std::memory_order_relaxed);
  peak.store(0, std::memory_order_relaxed);
  counting.store(true, std::memory_order_relaxed);
}

std::uint64_t finish_heap_count() {
  counting.store(false, std::memory_order_relaxed);
  return static_cast<std::uint64_t>(peak.load(std::memory_order_relaxed));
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
