#pragma once
// Counts the test program's heap allocations, to show which executor and handler operations
// allocate. Replaces the global operator new: include it in one file of a test program only.

#include <atomic>
#include <cstdlib>
#include <new>

namespace zephlin::testing {
inline std::atomic<long> g_allocations{0};
inline long Allocations() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace zephlin::testing

// Kept out of line, as the library's allocator is: inlined, the compiler pairs the callers'
// operator new with the free() inside operator delete and reports them as mismatched.
[[gnu::noinline]] void* operator new(std::size_t n) {
  zephlin::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
