// The program's operator new and delete: small blocks freed on a thread are kept for the next
// allocations of that size on the same thread instead of going back to malloc.
//
// A proxied request allocates some sixty small objects (header fields, strings, handlers, and
// coroutine frames of one or two KiB, which Asio hands here) and frees them within the same
// request, dozens of requests at a time per io thread. glibc keeps seven freed blocks per size
// for a thread, and none over 1 KiB; past that, allocation and release go through its locked
// bins, which cost several times as much. This cache keeps blocks of up to 4 KiB, kPerSize
// of a size and kBudget bytes per thread; what does not fit goes to free() as before. Blocks are those malloc made: a block may be freed on another thread than
// the one that made it, and whatever leaves the cache leaves through free().
//
// Not built into sanitizer or fuzzing builds, whose allocators must see every allocation.

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

constexpr std::size_t kAlign = 16;               // malloc's alignment, and its size steps
constexpr std::size_t kMaxCachedRequest = 4096;  // the largest request served from the cache
constexpr std::size_t kSizes = (kMaxCachedRequest + 8 + kAlign - 1) / kAlign + 1;
constexpr unsigned kPerSize = 256;
constexpr std::size_t kBudget = 1 << 20;  // bytes kept per thread

// The size malloc gives a request, in steps of kAlign: its chunk (the request and one word of
// header, rounded up, 32 bytes at the least) over kAlign.
constexpr std::size_t StepOfRequest(std::size_t n) {
  const std::size_t chunk = (n + 8 + kAlign - 1) & ~(kAlign - 1);
  return (chunk < 32 ? 32 : chunk) / kAlign;
}

// The step of a block freed with its size; 0 (unknown, asked of malloc) past the cached sizes.
constexpr std::size_t StepOfFreed(std::size_t n) { return n <= kMaxCachedRequest ? StepOfRequest(n) : 0; }

struct FreeBlock {
  FreeBlock* next;
};

// Set once the thread's cache is gone (its thread is ending): from then on blocks go straight
// to malloc and free. Trivial, so that it can be read after the cache's destruction.
thread_local bool t_cacheGone = false;

struct Cache {
  FreeBlock* heads[kSizes] = {};
  unsigned counts[kSizes] = {};
  std::size_t bytes = 0;

  ~Cache() {
    t_cacheGone = true;
    for (auto& head : heads) {
      while (head) std::free(std::exchange(head, head->next));
    }
  }
};

thread_local Cache t_cache;

void* Allocate(std::size_t n) {
  if (n <= kMaxCachedRequest && !t_cacheGone) {
    Cache& c = t_cache;
    const std::size_t step = StepOfRequest(n);
    if (FreeBlock* b = c.heads[step]) {
      c.heads[step] = b->next;
      --c.counts[step];
      c.bytes -= step * kAlign;
      return b;
    }
  }
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

// step: the block's size in kAlign steps when the caller knows its size, else 0.
void Release(void* p, std::size_t step) {
  if (!p) return;
  if (t_cacheGone) {
    std::free(p);
    return;
  }
  if (step == 0) step = (malloc_usable_size(p) + 8) / kAlign;
  Cache& c = t_cache;
  if (step < kSizes && c.counts[step] < kPerSize && c.bytes + step * kAlign <= kBudget) {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = c.heads[step];
    c.heads[step] = b;
    ++c.counts[step];
    c.bytes += step * kAlign;
    return;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Release(p, 0); }
void operator delete[](void* p) noexcept { Release(p, 0); }
void operator delete(void* p, std::size_t n) noexcept { Release(p, StepOfFreed(n)); }
void operator delete[](void* p, std::size_t n) noexcept { Release(p, StepOfFreed(n)); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
