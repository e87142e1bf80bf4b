#include "http_server/http_server.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http_server_fixture.hpp"
#include "net/io_runner.hpp"
#include "support/wait.hpp"

namespace zephlin::http_server {
namespace {

using asio::ip::tcp;
using testing::RawClient;

using HttpServerTest = HttpServerFixture;

// Shutdown closes idle connections at once, lets a request in progress finish (its answer
// says the connection closes), and only then returns.
TEST_F(HttpServerTest, ShutdownClosesIdleAndWaitsForActiveRequests) {
  std::promise<void> entered;
  Start([&](Response& w, Request& r) -> asio::awaitable<void> {
    // Only /active sets the promise: the idle request runs the same handler, and a promise can be
    // set just once.
    if (r.path == "/active") entered.set_value();
    std::string body;
    char buf[64];
    for (;;) {
      auto [n, err] = co_await r.ReadBody(asio::buffer(buf));
      if (err || n == 0) break;
      body.append(buf, n);
    }
    w.Write(body);
  });
  RawClient idle(port_);
  idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(idle.Read().result_int(), 200);
  RawClient active(port_);
  // Three of the six announced bytes go out, so the handler waits in ReadBody until "f!!"
  // completes the body.
  active.Send("POST /active HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nhal");
  entered.get_future().get();

  auto server = server_;
  auto done = asio::co_spawn(runner_.Executor(), server->Shutdown(), asio::use_future);
  EXPECT_TRUE(idle.Closed());
  // A zero wait only polls: with the active request unfinished, Shutdown must still be pending.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // No new connections once shut down.
  active.Send("f!!");
  auto resp = active.Read();
  EXPECT_EQ(resp.body(), "half!!");
  EXPECT_EQ(resp[http::field::connection], "close");
  EXPECT_TRUE(active.Closed());
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(serving_.get().Is(ErrServerClosed()));
  EXPECT_EQ(server->ConnectionCount(), 0u);
  error_code ec;
  asio::io_context ioc;
  tcp::socket late(ioc);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_TRUE(ec);
  // The serving result has been taken and a future gives it only once, so TearDown must find no
  // server here.
  server_.reset();
}

// With its constructor's executor shared up to one connection, the first connection runs
// there and the next on the connection executor; once both are gone, a new one that was
// accepted for the connection executor moves back to the shared one and is served there.
TEST(HttpServerPlacement, SharesTheConstructorExecutorAtLightLoad) {
  IoRunner shared(1), other(1);
  auto server = std::make_shared<HttpServer>(shared.Executor(), [&](Response& w, Request&) -> asio::awaitable<void> {
    w.Write(shared.Executor().running_in_this_thread() ? "shared" : "other");
    co_return;
  });
  server->SetConnectionExecutors({other.Executor()});
  server->ShareConstructorExecutor(1);
  ASSERT_FALSE(server->Listen("127.0.0.1", 0));
  auto serving = asio::co_spawn(shared.Executor(), server->Serve(), asio::use_future);
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  {
    RawClient first(server->Port());
    EXPECT_EQ(first.Exchange(get).body(), "shared");
    RawClient second(server->Port());
    EXPECT_EQ(second.Exchange(get).body(), "other");
    EXPECT_EQ(first.Exchange(get).body(), "shared");
  }
  ASSERT_TRUE(testing::Eventually([&] { return server->OpenConnections() == 0; }));
  RawClient third(server->Port());
  EXPECT_EQ(third.Exchange(get).body(), "shared");
  EXPECT_EQ(third.Exchange(get).body(), "shared");
  asio::co_spawn(shared.Executor(), server->Shutdown(), asio::use_future).get();
  EXPECT_TRUE(serving.get().Is(ErrServerClosed()));
}

TEST(HttpServerListen, ReportsABindFailure) {
  IoRunner runner(1);
  auto a = std::make_shared<HttpServer>(runner.Executor(), nullptr);
  ASSERT_FALSE(a->Listen("127.0.0.1", 0));
  auto b = std::make_shared<HttpServer>(runner.Executor(), nullptr);
  auto err = b->Listen("127.0.0.1", a->Port());
  ASSERT_TRUE(err);
  // Searching back from position 0 can match only at the start, which leaves the system's wording
  // after "bind: " open.
  EXPECT_EQ(err.Text().rfind("listen tcp 127.0.0.1:" + std::to_string(a->Port()) + ": bind: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace zephlin::http_server
