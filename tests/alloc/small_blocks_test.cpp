// The program's operator new and delete: every block holds what was asked for, whichever way it
// was freed and on whichever thread, and the cache gives back what exceeds its bounds.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Block {
  unsigned char* p;
  std::size_t n;
};

unsigned char Mark(std::size_t i) { return static_cast<unsigned char>(i * 131 + 7); }

// Blocks of `count` for every size in sizes, each filled whole with its own mark.
std::vector<Block> AllocateAll(const std::vector<std::size_t>& sizes, int count) {
  std::vector<Block> blocks;
  for (std::size_t n : sizes) {
    for (int k = 0; k < count; ++k) {
      auto* p = static_cast<unsigned char*>(::operator new(n));
      EXPECT_GE(malloc_usable_size(p), n) << "a block of " << n << " bytes";
      blocks.push_back({p, n});
    }
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i].p, Mark(i), blocks[i].n);
  return blocks;
}

// Every block still holds its own mark: none was handed out twice or overlaps another.
void ExpectIntact(const std::vector<Block>& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t j = 0; j < blocks[i].n; ++j) {
      ASSERT_EQ(blocks[i].p[j], Mark(i)) << "block " << i << " of " << blocks[i].n << " bytes";
    }
  }
}

// Half of them freed with their size, half without, as compiled code does either.
void FreeAll(std::vector<Block>& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 2) {
      ::operator delete(blocks[i].p, blocks[i].n);
    } else {
      ::operator delete(blocks[i].p);
    }
  }
  blocks.clear();
}

std::vector<std::size_t> Sizes() {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 4200; ++n) sizes.push_back(n);
  for (std::size_t n : {65536, 200000}) sizes.push_back(n);
  return sizes;
}

TEST(SmallBlocks, EveryBlockHoldsWhatWasAskedForAcrossReuse) {
  const auto sizes = Sizes();
  auto blocks = AllocateAll(sizes, 3);
  ExpectIntact(blocks);
  FreeAll(blocks);
  // Now from the cache, in the opposite order of sizes, so that a block kept under the wrong
  // size would be handed to a larger request.
  std::vector<std::size_t> reversed(sizes.rbegin(), sizes.rend());
  blocks = AllocateAll(reversed, 3);
  ExpectIntact(blocks);
  FreeAll(blocks);
}

TEST(SmallBlocks, BlocksFreedOnAnotherThreadServeThatThreadAndLeaveWithIt) {
  const std::vector<std::size_t> sizes = {1, 24, 25, 100, 500, 1000, 1100, 4000};
  auto blocks = AllocateAll(sizes, 50);
  std::thread other([&] {
    FreeAll(blocks);
    auto again = AllocateAll(sizes, 60);
    ExpectIntact(again);
    FreeAll(again);
    // The thread ends with its cache full: it goes back to malloc.
  });
  other.join();
  auto here = AllocateAll(sizes, 50);
  ExpectIntact(here);
  FreeAll(here);
}

TEST(SmallBlocks, WhatTheCacheCannotKeepGoesBackToMalloc) {
  std::thread worker([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 20000; ++i) blocks.push_back(::operator new(64));
    const auto inUse = mallinfo2().uordblks;
    for (void* p : blocks) ::operator delete(p, 64);
    // A few hundred blocks of 64 bytes may stay cached; the rest are malloc's again.
    EXPECT_GE(inUse - mallinfo2().uordblks, std::size_t{64} * (20000 - 1000));
  });
  worker.join();
}

}  // namespace
