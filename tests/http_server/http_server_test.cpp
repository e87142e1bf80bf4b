#include "http_server/http_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "net/io_runner.hpp"
#include "support/server_support.hpp"

namespace zephlin::http_server {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;

using testing::RawClient;

struct Seen {
  std::string method, target, body, host;
  Error bodyErr;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Handler h) {
    server_ = std::make_shared<HttpServer>(runner_.Executor(), std::move(h));
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    port_ = server_->Port();
    serving_ = asio::co_spawn(runner_.Executor(), server_->Serve(), asio::use_future);
  }
  // A handler that records each request, reads its whole body and echoes it.
  void StartEcho() {
    Start([this](Response& w, Request& r) -> asio::awaitable<void> {
      Seen s{std::string(r.head.method_string()), std::string(r.head.target()), "", r.Host(), {}};
      char buf[8192];
      for (;;) {
        auto [n, err] = co_await r.ReadBody(asio::buffer(buf));
        if (err) {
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
    });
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

  IoRunner runner_{2};
  std::shared_ptr<HttpServer> server_;
  std::future<Error> serving_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Requests whose framing two HTTP parsers could read differently are refused before any
// handler sees them, and the connection is closed.
TEST_F(HttpServerTest, RefusesAmbiguousOrMalformedRequests) {
  StartEcho();
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"transfer-encoding with content-length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"last coding not chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked on two lines",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"obs-fold with tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
      {"duplicate host", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"missing host on 1.1", "GET / HTTP/1.1\r\nX-A: b\r\n\r\n", 400},
      {"bare LF in chunk extension",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;a\nb\r\nhello\r\n0\r\n\r\n", 400},
      {"bare LF in header", "GET / HTTP/1.1\nHost: a\r\n\r\n", 400},
      {"bogus content-length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5x\r\n\r\nhello", 400},
      {"conflicting content-lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400},
      {"bogus chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
      {"malformed request line", "GET/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"unknown major version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"unsupported coding before chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"header block over 1 MiB",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.Send(c.request);
    auto resp = client.Read();
    EXPECT_EQ(resp.result_int(), c.status);
    EXPECT_TRUE(client.Closed());
  }
  EXPECT_TRUE(SeenRequests().empty());
}

// Well-formed requests next to the refused ones: each reaches the handler once, bodies whole.
TEST_F(HttpServerTest, ServesWellFormedFramings) {
  StartEcho();
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"content-length", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked with extension", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\n\r\n",
       "hello!"},
      {"chunked in capitals", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "hi"},
      {"HTTP/1.0 without host", "GET /a HTTP/1.0\r\n\r\n", ""},
      {"leading empty line", "\r\nGET /a HTTP/1.1\r\nHost: a\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.Send(c.request);
    auto resp = client.Read();
    EXPECT_EQ(resp.result_int(), 200);
    EXPECT_EQ(resp.body(), c.body);
  }
  EXPECT_EQ(SeenRequests().size(), cases.size());
}

// Two requests written at once are answered in order, the second read only after the first
// was answered.
TEST_F(HttpServerTest, PipelinedRequestsAreServedOneAtATime) {
  std::atomic<int> inFlight{0}, maxInFlight{0};
  Start([&](Response& w, Request& r) -> asio::awaitable<void> {
    int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    char buf[64];
    std::string body;
    for (;;) {
      auto [n, err] = co_await r.ReadBody(asio::buffer(buf));
      if (err || n == 0) break;
      body.append(buf, n);
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    --inFlight;
    w.Write(std::string(r.head.target()) + ":" + body);
  });
  RawClient client(port_);
  client.Send(
      "POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
      "GET /two HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "/one:abc");
  EXPECT_EQ(client.Read().body(), "/two:");
  auto last = client.Read();
  EXPECT_EQ(last.body(), "/three:");
  EXPECT_EQ(last[http::field::connection], "close");
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(maxInFlight.load(), 1);
}

TEST_F(HttpServerTest, StreamedResponsesAreFramedForTheClient) {
  Start([](Response& w, Request& r) -> asio::awaitable<void> {
    std::optional<std::uint64_t> len;
    if (r.path == "/length") len = 10;
    if (auto err = co_await w.StartStream(200, len)) co_return;
    co_await w.WriteStream(asio::buffer("01234", 5));
    co_await w.WriteStream(asio::buffer("56789", 5));
    co_await w.EndStream();
  });
  {
    RawClient client(port_);
    client.Send("GET /chunked HTTP/1.1\r\nHost: a\r\n\r\n");
    auto resp = client.Read();
    EXPECT_TRUE(resp.chunked());
    EXPECT_EQ(resp.body(), "0123456789");
    client.Send("GET /length HTTP/1.1\r\nHost: a\r\n\r\n");
    resp = client.Read();
    EXPECT_EQ(resp[http::field::content_length], "10");
    EXPECT_EQ(resp.body(), "0123456789");
    client.Send("HEAD /length HTTP/1.1\r\nHost: a\r\n\r\n");
    resp = client.Read(true);
    EXPECT_EQ(resp[http::field::content_length], "10");
    // The connection is still usable: no body bytes were sent for HEAD.
    client.Send("GET /length HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.Read().body(), "0123456789");
  }
  {
    // An HTTP/1.0 client cannot read chunks: the body ends with the connection.
    RawClient client(port_);
    client.Send("GET /chunked HTTP/1.0\r\n\r\n");
    auto all = client.ReadAll();
    EXPECT_NE(all.find("\r\n\r\n0123456789"), std::string::npos) << all;
    EXPECT_EQ(all.find("chunked"), std::string::npos) << all;
  }
}

// A client waiting for 100 Continue gets it when the handler starts reading the body.
TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  StartEcho();
  RawClient client(port_);
  client.Send("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  char buf[25];
  asio::read(client.Socket(), asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("data");
  EXPECT_EQ(client.Read().body(), "data");
}

TEST_F(HttpServerTest, HijackHandsTheConnectionOverWithBufferedBytes) {
  Start([](Response& w, Request& r) -> asio::awaitable<void> {
    std::shared_ptr<ByteStream> s;
    std::string buffered;
    if (w.Hijack(s, buffered)) co_return;
    std::string reply = "raw:" + buffered;
    StreamRef ref(s);
    co_await asio::async_write(ref, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    s->Close();
  });
  RawClient client(port_);
  client.Send("GET /up HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nearly-bytes");
  EXPECT_EQ(client.ReadAll(), "raw:early-bytes");
}

// Shutdown closes idle connections at once, lets a request in progress finish (its answer
// says the connection closes), and only then returns.
TEST_F(HttpServerTest, ShutdownClosesIdleAndWaitsForActiveRequests) {
  std::promise<void> entered;
  Start([&](Response& w, Request& r) -> asio::awaitable<void> {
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
  active.Send("POST /active HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nhal");
  entered.get_future().get();

  auto server = server_;
  auto done = asio::co_spawn(runner_.Executor(), server->Shutdown(), asio::use_future);
  EXPECT_TRUE(idle.Closed());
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
  server_.reset();
}

TEST(HttpServerListen, ReportsABindFailure) {
  IoRunner runner(1);
  auto a = std::make_shared<HttpServer>(runner.Executor(), nullptr);
  ASSERT_FALSE(a->Listen("127.0.0.1", 0));
  auto b = std::make_shared<HttpServer>(runner.Executor(), nullptr);
  auto err = b->Listen("127.0.0.1", a->Port());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("listen tcp 127.0.0.1:" + std::to_string(a->Port()) + ": bind: ", 0), 0u) << err.Text();
}

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "/"},          {"/", "/"},           {"//", "/"},          {"a/b", "/a/b"},
      {"/a//b", "/a/b"},  {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},    {"/../..", "/"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},  {"/internal", "/internal"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// The path router: exact and subtree patterns, redirects to clean paths with the query kept,
// and 404 for what matches nothing.
TEST_F(HttpServerTest, PathRouterTable) {
  auto mux = std::make_shared<ServeMux>();
  auto named = [](std::string name) {
    return [name](Response& w, Request& r) -> asio::awaitable<void> {
      w.Write(name + " " + r.path);
      co_return;
    };
  };
  mux->Handle("/tunnel", named("tunnel"));
  mux->Handle("/internal/", named("internal"));
  auto rootless = std::make_shared<ServeMux>();
  rootless->Handle("/tunnel", named("tunnel"));
  Start([mux, rootless](Response& w, Request& r) -> asio::awaitable<void> {
    if (r.Host() == "rootless") {
      co_await rootless->Serve(w, r);
    } else {
      co_await mux->Serve(w, r);
    }
  });
  mux->Handle("/", named("root"));
  struct Case {
    const char* name;
    std::string requestLine;
    std::string host;
    unsigned status;
    std::string location;  // for 301
    std::string body;      // for others
  };
  const std::vector<Case> cases = {
      {"exact tunnel", "GET /tunnel HTTP/1.1", "h", 200, "", "tunnel /tunnel"},
      {"tunnel is exact only", "GET /tunnel/x HTTP/1.1", "h", 200, "", "root /tunnel/x"},
      {"internal subtree", "GET /internal/domains HTTP/1.1", "h", 200, "", "internal /internal/domains"},
      {"internal without slash", "GET /internal HTTP/1.1", "h", 301, "/internal/", ""},
      {"internal without slash keeps query", "GET /internal?a=1&b HTTP/1.1", "h", 301, "/internal/?a=1&b", ""},
      {"repeated slashes", "GET /a//b?q=1 HTTP/1.1", "h", 301, "/a/b?q=1", ""},
      {"dot segment", "GET /a/./b HTTP/1.1", "h", 301, "/a/b", ""},
      {"dot-dot into tunnel", "GET /x/../tunnel HTTP/1.1", "h", 301, "/tunnel", ""},
      {"escaped dot-dot", "GET /x/%2e%2e/tunnel HTTP/1.1", "h", 301, "/tunnel", ""},
      {"absolute URL without path", "GET http://h HTTP/1.1", "h", 301, "/", ""},
      {"absolute URL with path", "GET http://h/internal/x HTTP/1.1", "other", 200, "", "internal /internal/x"},
      {"escaped path decoded", "GET /a%20b HTTP/1.1", "h", 200, "", "root /a b"},
      {"everything else", "GET /some/where HTTP/1.1", "h", 200, "", "root /some/where"},
      {"no match", "GET /nothing HTTP/1.1", "rootless", 404, "", "404 page not found"},
  };
  RawClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.Send(c.requestLine + "\r\nHost: " + c.host + "\r\n\r\n");
    auto resp = client.Read();
    EXPECT_EQ(resp.result_int(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(resp[http::field::location], c.location);
      EXPECT_NE(resp.body().find("Moved Permanently"), std::string::npos);
    } else {
      EXPECT_EQ(resp.body(), c.body);
    }
  }
}

}  // namespace
}  // namespace zephlin::http_server
