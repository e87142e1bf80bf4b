#include "tunnel_client/client.hpp"

#include <set>

#include <gtest/gtest.h>

namespace zephlin::tunnel_client {
namespace {

using namespace std::chrono_literals;

// Each wait lies in the upper half of its step; the steps double from 0.5 s and stay at 30 s.
TEST(ReconnectDelaysTest, DoubleUpToTheMaximumWithJitterInTheUpperHalf) {
  ReconnectDelays delays(ReconnectBackoff{});
  const std::vector<Clock::duration> steps = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (auto step : steps) {
    EXPECT_EQ(delays.Step(), step);
    const auto wait = delays.Next();
    EXPECT_GE(wait, step / 2) << std::chrono::duration<double>(step).count();
    EXPECT_LE(wait, step) << std::chrono::duration<double>(step).count();
  }
  delays.Reset();
  EXPECT_EQ(delays.Step(), 500ms);
}

// Clients dropped together do not all come back at the same instant.
TEST(ReconnectDelaysTest, WaitsOfOneStepDiffer) {
  std::set<Clock::rep> seen;
  for (int i = 0; i < 20; ++i) seen.insert(ReconnectDelays(ReconnectBackoff{}).Next().count());
  EXPECT_GT(seen.size(), 1u);
}

TEST(ReconnectRequestTest, OnlyTheServersDropAllSessionsCloseAsksForIt) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error::New("websocket: close 1000 (normal): Closing the connection to issue client reconnect"), true},
      {Error::New("websocket: close 1006 (abnormal closure): unexpected EOF"), false},
      {Error::New("dial tcp 127.0.0.1:1: connect: Connection refused"), false},
      {Error::New("websocket: close 1000 (normal)"), false},
      {Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReconnectRequest(c.err), c.want) << c.err.Text();
}

}  // namespace
}  // namespace zephlin::tunnel_client
