/*
 * Start binds the server and leaves its serving coroutine running on the runner, while the test
 * body talks to it from its own thread through port_. Handlers run on the runner too, so what they
 * record reaches the test under mu_. TearDown shuts the server down, collects the serving result
 * and stops the runner last, because both coroutines need it to finish.
 */
#pragma once
// A real HttpServer on a loopback port with a handler of the test's choosing, shut down at the
// end of each test.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http_server/http_server.hpp"
#include "net/io_runner.hpp"
#include "support/server_support.hpp"

namespace zephlin::http_server {

struct Seen {
  std::string method, target, body, host;
  Error bodyErr;
};

class HttpServerFixture : public ::testing::Test {
 protected:
  void Start(Handler h, const ConnectionLimits& limits = {}) {
    server_ = std::make_shared<HttpServer>(runner_.Executor(), std::move(h));
    server_->SetLimits(limits);
    // Port 0 lets the system pick a free port, so the real number can be read only after Listen
    // has succeeded.
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    port_ = server_->Port();
    serving_ = asio::co_spawn(runner_.Executor(), server_->Serve(), asio::use_future);
  }
  // A handler that records each request, reads its whole body and echoes it.
  void StartEcho(const ConnectionLimits& limits = {}) {
    Start([this](Response& w, Request& r) -> asio::awaitable<void> {
      Seen s{std::string(r.head.method_string()), std::string(r.head.target()), "", r.Host(), {}};
      char buf[8192];
      for (;;) {
        auto [n, err] = co_await r.ReadBody(asio::buffer(buf));
        if (err) {
          // A read error ends the body but not the handler: what arrived before it is still
          // recorded and echoed.
          s.bodyErr = err;
          break;
        }
        if (n == 0) break;
        s.body.append(buf, n);
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      w.Header().set("X-Path", r.path);
      w.Write(s.body);
    }, limits);
  }
  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void TearDown() override {
    if (server_) {
      asio::co_spawn(runner_.Executor(), server_->Shutdown(), asio::use_future).get();
      EXPECT_TRUE(serving_.get().Is(ErrServerClosed()));
    }
    runner_.Stop();
  }

  // Declared first and so destroyed last, after the server built on its executor.
  IoRunner runner_{2};
  std::shared_ptr<HttpServer> server_;
  std::future<Error> serving_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace zephlin::http_server
