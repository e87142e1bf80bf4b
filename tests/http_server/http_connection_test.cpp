#include "http_server/http_connection.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http_server_fixture.hpp"

namespace zephlin::http_server {
namespace {

using testing::RawClient;

// Connections of a real server: the request checks as a client meets them, keep-alive,
// streamed responses, 100 Continue and take-over.
class HttpConnectionTest : public HttpServerFixture {};

// Requests whose framing two HTTP parsers could read differently are refused before any
// handler sees them, and the connection is closed.
TEST_F(HttpConnectionTest, RefusesAmbiguousOrMalformedRequests) {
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
TEST_F(HttpConnectionTest, ServesWellFormedFramings) {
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
TEST_F(HttpConnectionTest, PipelinedRequestsAreServedOneAtATime) {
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

TEST_F(HttpConnectionTest, StreamedResponsesAreFramedForTheClient) {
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
TEST_F(HttpConnectionTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  StartEcho();
  RawClient client(port_);
  client.Send("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  char buf[25];
  asio::read(client.Socket(), asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("data");
  EXPECT_EQ(client.Read().body(), "data");
}

TEST_F(HttpConnectionTest, HijackHandsTheConnectionOverWithBufferedBytes) {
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

}  // namespace
}  // namespace zephlin::http_server
