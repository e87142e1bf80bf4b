/*
 * Checks the shape of the ids from NewUuidHex() and that concurrent callers do not get the same
 * one.
 */
#include "net/uuid.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zephlin {
namespace {

TEST(NewUuidHex, IsAVersion4UuidInLowercaseHex) {
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUuidHex();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // The dashed form is 8-4-4-4-12; without dashes the version digit falls at 12 and the variant
    // digit at 16.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
  }
}

// Each thread draws from a generator of its own: no two threads (nor two calls) repeat an id.
TEST(NewUuidHex, NeverRepeatsAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own ids[t] and the outer vector is never resized, so no lock
    // is needed.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NewUuidHex());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zephlin
