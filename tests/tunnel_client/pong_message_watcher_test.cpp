#include "tunnel_client/pong_message_watcher.hpp"

#include <condition_variable>
#include <deque>

#include <gtest/gtest.h>

#include "support/http_harness.hpp"
#include "support/wait.hpp"

namespace zephlin::tunnel_client {
namespace {

using namespace std::chrono_literals;
using testing::IoPool;
using testing::LogCapture;
using testing::kMaxWait;

// Records each late-pong report with the time it came and the last-pong time it was given.
class Reports {
 public:
  void Add(Clock::time_point lastPong) {
    std::lock_guard lock(mu_);
    items_.push_back({Clock::now(), lastPong});
    cv_.notify_all();
  }
  struct Item {
    Clock::time_point at;
    Clock::time_point lastPong;
  };
  std::optional<Item> Next(std::chrono::steady_clock::duration maxWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, maxWait, [&] { return !items_.empty(); })) return std::nullopt;
    auto item = items_.front();
    items_.pop_front();
    return item;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
};

TEST(PongMessageWatcherTest, OnTimeMeansWithinTheWarningDuration) {
  IoPool pool(1);
  auto fresh = PongMessageWatcher::New(pool.Ex(), Context::Background(), nullptr);
  EXPECT_TRUE(fresh->IsPongReceivedOnTime());
  auto strict = PongMessageWatcher::New(pool.Ex(), Context::Background(), nullptr, {5s, 0s});
  EXPECT_FALSE(strict->IsPongReceivedOnTime());
}

TEST(PongMessageWatcherTest, WarnsWhileThePongIsLateAndStopsWhenItComes) {
  IoPool pool(2);
  Reports reports;
  const auto interval = 20ms, late = 100ms;
  auto w = PongMessageWatcher::New(pool.Ex(), Context::Background(),
                                   [&](Clock::time_point t) { reports.Add(t); }, {interval, late});
  const auto created = w->PongReceiveTime();
  w->OnWrite(kOpBinary);
  EXPECT_FALSE(w->IsRunning());
  w->OnWrite(kOpPing);
  ASSERT_TRUE(w->IsRunning());

  // Never a pong: the first report comes once the warning duration has passed since the
  // watcher was made, and carries that time.
  auto first = reports.Next(kMaxWait);
  ASSERT_TRUE(first);
  EXPECT_GE(first->at - created, late);
  EXPECT_EQ(first->lastPong, created);
  auto second = reports.Next(kMaxWait);
  ASSERT_TRUE(second);
  EXPECT_GT(second->at, first->at);

  // A pong puts the reports off until it is late again, and they then carry its time.
  w->OnRead(kOpPong);
  const auto pongAt = w->PongReceiveTime();
  EXPECT_GT(pongAt, created);
  reports.Clear();
  auto after = reports.Next(kMaxWait);
  ASSERT_TRUE(after);
  if (after->lastPong != pongAt) {
    // A check already under way when the pong came may report the old time once.
    after = reports.Next(kMaxWait);
    ASSERT_TRUE(after);
  }
  EXPECT_EQ(after->lastPong, pongAt);
  EXPECT_GE(after->at - pongAt, late);
  w->StopPongWatch();
}

TEST(PongMessageWatcherTest, OnlyTheFirstPingStartsTheWatch) {
  IoPool pool(4);
  Reports reports;
  auto w = PongMessageWatcher::New(pool.Ex(), Context::Background(),
                                   [&](Clock::time_point t) { reports.Add(t); }, {10ms, 0ms});
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) writers.emplace_back([&] { w->OnWrite(kOpPing); });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(reports.Next(kMaxWait));
  w->StopPongWatch();
  // A stopped watch is not restarted: isRunning stays set, so later pings start nothing.
  reports.Clear();
  w->OnWrite(kOpPing);
  EXPECT_TRUE(w->IsRunning());
  EXPECT_LE(reports.Next(100ms).has_value() + reports.Next(100ms).has_value(), 1)
      << "at most the check under way at the stop may still report";
}

TEST(PongMessageWatcherTest, CancellingTheParentContextEndsTheWatch) {
  IoPool pool(2);
  Reports reports;
  auto parent = Context::Background();
  auto w = PongMessageWatcher::New(pool.Ex(), parent, [&](Clock::time_point t) { reports.Add(t); }, {10ms, 0ms});
  w->OnWrite(kOpPing);
  ASSERT_TRUE(reports.Next(kMaxWait));
  parent->Cancel();
  reports.Clear();
  EXPECT_LE(reports.Next(100ms).has_value() + reports.Next(100ms).has_value(), 1)
      << "at most the check under way at the cancel may still report";
}

TEST(PongMessageWatcherTest, WarningRecordRoundsToWholeSeconds) {
  LogCapture logs;
  struct Case {
    Clock::duration since;
    const char* text;
  };
  for (const Case& c : {Case{30s, "Did not receive Pong message in 30 seconds"},
                        Case{34600ms, "Did not receive Pong message in 35 seconds"},
                        Case{35400ms, "Did not receive Pong message in 35 seconds"},
                        Case{0s, "Did not receive Pong message in 0 seconds"}}) {
    LogPongNotReceived(Clock::now() - c.since);
    EXPECT_NE(logs.WaitFor({"\"level\":\"error\"", std::string("\"msg\":\"") + c.text + "\""}, kMaxWait), "")
        << c.text;
  }
}

}  // namespace
}  // namespace zephlin::tunnel_client
