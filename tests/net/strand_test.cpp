#include "net/strand.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "net/io_runner.hpp"
#include "support/allocation_counter.hpp"

namespace zephlin {
namespace {

namespace asio = boost::asio;

// What Asio does with a handler's executor at every completion: copies it and makes the
// work-tracking variant of it.
long AllocationsPerUse(const asio::any_io_executor& ex) {
  long before = testing::Allocations();
  for (int i = 0; i < 100; ++i) {
    asio::any_io_executor copy = ex;
    auto tracked = asio::prefer(copy, asio::execution::outstanding_work.tracked);
    (void)tracked;
  }
  // Integer division gives whole allocations per round: 200 in total yields 2, but fewer than 100
  // yields 0.
  return (testing::Allocations() - before) / 100;
}

TEST(StrandTest, StrandOverAnIoContextCopiesWithoutAllocating) {
  asio::io_context io;
  asio::any_io_executor erased = io.get_executor();
  auto strand = MakeStrand(erased);
  // target returns non-null only for the exact stored type, so this proves the erased executor was
  // unwrapped.
  EXPECT_NE(strand.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  EXPECT_EQ(AllocationsPerUse(strand), 0);
  // The reason for the helper: the same strand made over the type-erased executor.
  EXPECT_GT(AllocationsPerUse(asio::make_strand(erased)), 0);
  EXPECT_EQ(InnerExecutor(strand), erased) << "its inner executor is the io_context's";
}

TEST(StrandTest, HandlersOfOneStrandNeverOverlapAcrossThreads) {
  asio::io_context io;
  auto strand = MakeStrand(io.get_executor());
  std::atomic<int> inside{0}, overlaps{0};
  // A plain int on purpose: only the strand guards it, so overlapping increments could leave it
  // below 2000.
  int count = 0;
  for (int i = 0; i < 2000; ++i) {
    asio::post(strand, [&] {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      ++count;
      inside.fetch_sub(1);
    });
  }
  std::vector<std::thread> threads;
  // All handlers are queued before run starts, so each run returns once the work is done, without
  // a stop.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(count, 2000);
}

TEST(StrandTest, StrandOverAStrandStaysNestedInIt) {
  asio::io_context io;
  auto outer = MakeStrand(io.get_executor());
  auto inner = MakeStrand(outer);
  EXPECT_NE(inner.target<asio::strand<asio::any_io_executor>>(), nullptr);
  EXPECT_EQ(InnerExecutor(inner), outer);
}

// Only a context that one thread runs goes without strands: one run by several keeps them.
TEST(StrandTest, OnlyAOneThreadContextGoesWithoutStrands) {
  IoRunner one(1), two(2);
  const asio::any_io_executor oneEx = one.Executor(), twoEx = two.Executor();
  EXPECT_EQ(MakeStrand(oneEx), oneEx);
  EXPECT_EQ(MakeStrand(oneEx).target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  EXPECT_NE(MakeStrand(twoEx).target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  asio::io_context unmarked(1);
  EXPECT_NE(MakeStrand(unmarked.get_executor()).target<asio::strand<asio::io_context::executor_type>>(), nullptr);
}

}  // namespace
}  // namespace zephlin
