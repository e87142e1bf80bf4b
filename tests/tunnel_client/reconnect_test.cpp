#include "tunnel_client/client.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "mux/session_manager.hpp"
#include "support/io_pool.hpp"
#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "support/server_support.hpp"
#include "support/wait.hpp"

namespace zephlin::tunnel_client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IoPool;
using testing::kMaxWait;
using testing::LogCapture;
using testing::RefusingPort;
using testing::RunningServer;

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

// A reconnecting client on the pool, stopped by its context at the end of the test.
class ReconnectingClient {
 public:
  ReconnectingClient(IoPool& pool, const std::string& url, ReconnectBackoff backoff) {
    c_.URL = url;
    c_.UpstreamMap = {{"", "http://127.0.0.1:9"}};
    c_.Reconnect = true;
    c_.Backoff = backoff;
    c_.StopContext = Context::Background();
    done_ = pool.Start(c_.ConnectAsync());
  }
  ~ReconnectingClient() { Stop(); }
  Error Stop() {
    if (!done_.valid()) return Error();
    c_.StopContext->Cancel();
    return IoPool::Wait(std::move(done_));
  }

 private:
  Client c_;
  std::future<Error> done_;
};

std::size_t Count(LogCapture& logs, const std::string& text) { return logs.With(text).size(); }

// The sessions a server's session manager filed and removed.
class FiledSessions final : public mux::SessionListener {
 public:
  void SessionAdded(const std::string&, std::int64_t) override {
    std::lock_guard lock(mu_);
    ++added_;
  }
  void SessionRemoved(const std::string&, std::int64_t) override {
    std::lock_guard lock(mu_);
    ++removed_;
  }
  int Added() const {
    std::lock_guard lock(mu_);
    return added_;
  }
  int Open() const {
    std::lock_guard lock(mu_);
    return added_ - removed_;
  }

 private:
  mutable std::mutex mu_;
  int added_ = 0;
  int removed_ = 0;
};

// Each failed attempt is followed by a logged wait no longer than its step (10, 20, 40, 40 ms
// ...), numbered and with its reason; stopping the client ends the loop.
TEST(ClientReconnectTest, FailedAttemptsWaitAndLogTheirReason) {
  LogCapture logs;
  IoPool pool;
  RefusingPort port;
  ReconnectingClient client(pool, "ws://" + port.Address(), ReconnectBackoff{10ms, 40ms, 1min});
  ASSERT_TRUE(Eventually([&] { return Count(logs, "Tunnel ended; reconnecting in") >= 5; }));
  EXPECT_TRUE(client.Stop().Is(errors::Canceled()));
  const auto records = logs.With("Tunnel ended; reconnecting in");
  const double bounds[] = {0.010, 0.020, 0.040, 0.040, 0.040};
  for (std::size_t i = 0; i < std::size(bounds); ++i) {
    SCOPED_TRACE(records[i]);
    EXPECT_NE(records[i].find("\"attempt\":" + std::to_string(i + 2)), std::string::npos);
    EXPECT_NE(records[i].find("\"error\":\"dial tcp " + port.Address() + ": connect: Connection refused\""),
              std::string::npos);
    const auto at = records[i].find("reconnecting in ") + std::strlen("reconnecting in ");
    EXPECT_LE(std::stod(records[i].substr(at)), bounds[i] + 0.005);  // two decimals, rounded
  }
  EXPECT_EQ(Count(logs, "Client shutting down"), 1u);
}

// The server's drop of all sessions brings the client back at once; a second drop right after
// the first is waited out like any other end.
TEST(ClientReconnectTest, DropAllSessionsIsHonouredAtOnceButNotTwiceInARow) {
  LogCapture logs;
  IoPool pool;
  RunningServer server(pool.Ex(), [](auto&) {});
  // The client can log its tunnel before the server has filed its end, and only filed sessions
  // are dropped: count what the server filed.
  auto filed = std::make_shared<FiledSessions>();
  server.Get().Multiplexer()->Sessions().AddListener(filed);
  ReconnectingClient client(pool, "ws://127.0.0.1:" + std::to_string(server.ControlPort()),
                            ReconnectBackoff{20ms, 40ms, 1min});
  auto connected = [&](int n) { return Eventually([&] { return filed->Added() >= n && filed->Open() == 1; }); };
  ASSERT_TRUE(connected(1));
  server.Get().Multiplexer()->CloseAllSessions();
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(Count(logs, "Tunnel closed by the server for a reconnect; reconnecting now"), 1u);
  EXPECT_EQ(Count(logs, "Tunnel ended; reconnecting in"), 0u);
  server.Get().Multiplexer()->CloseAllSessions();
  ASSERT_TRUE(connected(3));
  EXPECT_EQ(Count(logs, "Tunnel closed by the server for a reconnect; reconnecting now"), 1u);
  const auto waited = logs.With("Tunnel ended; reconnecting in");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_NE(waited[0].find("Closing the connection to issue client reconnect"), std::string::npos);
  EXPECT_TRUE(client.Stop().Is(errors::Canceled()));
}

}  // namespace
}  // namespace zephlin::tunnel_client
