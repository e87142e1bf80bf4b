#include "http_server/http_connection.hpp"

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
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

using testing::Eventually;
using testing::kMaxWait;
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
  // The status tells the kinds of refusal apart. "chunked, gzip" gets 400 because nothing marks
  // where the body ends; "gzip, chunked" has a clear end but a coding that is not supported, hence
  // 501. In the last row the field value alone has kMaxHeaderBytes bytes, so the request line and
  // the field names push the head over the limit.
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
    // A refusal closes the connection, so each row needs one of its own.
    RawClient client(port_);
    client.Send(c.request);
    auto resp = client.Read();
    EXPECT_EQ(resp.result_int(), c.status);
    EXPECT_TRUE(client.Closed());
  }
  // Looked at after all the rows: a single refused request that got as far as the handler would
  // show here.
  EXPECT_TRUE(SeenRequests().empty());
}

// The size limits next to the head: an over-long target gets 414 as soon as the limit is
// passed, the request line unfinished; too many field lines get 431. At the limit both pass.
TEST_F(HttpConnectionTest, TargetAndFieldCountLimits) {
  ConnectionLimits limits;
  limits.maxTargetBytes = 64;
  limits.maxHeaderFields = 5;
  StartEcho(limits);
  // Builds n field lines in all, with Host as the first: fields(5) is Host and X-F1 to X-F4, which
  // fills the limit of 5, and fields(6) goes one over.
  auto fields = [](int n) {
    std::string out = "Host: a\r\n";
    for (int i = 1; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  };
  // The slash and 63 letters make exactly the 64 bytes allowed.
  const std::string at = "/" + std::string(63, 't');
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"target at the limit", "GET " + at + " HTTP/1.1\r\n" + fields(5) + "\r\n", 200},
      {"target one byte over", "GET " + at + "x HTTP/1.1\r\n" + fields(1) + "\r\n", 414},
      {"absolute target over", "GET http://a" + at + " HTTP/1.1\r\n" + fields(1) + "\r\n", 414},
      // Nothing more is sent: the answer cannot wait for the end of the line.
      {"request line never ends", "GET " + at + std::string(1000, 'y'), 414},
      {"one field too many", "GET / HTTP/1.1\r\n" + fields(6) + "\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.Send(c.request);
    auto resp = client.Read();
    EXPECT_EQ(resp.result_int(), c.status);
    if (c.status == 414) { EXPECT_EQ(resp.body(), "414 URI Too Long"); }
    // Only refusals close the connection. After the 200 it stays open for another request, so
    // waiting for its end would be wrong there.
    if (c.status != 200) { EXPECT_TRUE(client.Closed()); }
  }
  // Just the row at the limits got through to the handler.
  EXPECT_EQ(SeenRequests().size(), 1u);
}

// Clients that send nothing, half a head, a head one byte at a time, or stay idle after a
// request are closed at the limits; a head begun is answered 408. A healthy client is served
// beside each of them.
TEST_F(HttpConnectionTest, SlowAndIdleClientsAreClosedAtTheLimits) {
  ConnectionLimits limits;
  // Short limits keep the test quick; they apply to each of the rows below.
  limits.headTimeout = std::chrono::seconds(1);
  limits.idleTimeout = std::chrono::seconds(1);
  StartEcho(limits);
  enum Kind { kSilent, kHalfHead, kDrip, kIdleAfterRequest, kIdleThenSlowHead };
  struct Case {
    const char* name;
    Kind kind;
    bool answered408;
  };
  const Case cases[] = {
      {"sends nothing", kSilent, false},
      {"half a head", kHalfHead, true},
      {"a head one byte at a time", kDrip, true},
      {"idle after a request", kIdleAfterRequest, false},
      {"half a head after a request", kIdleThenSlowHead, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    // The answer is read in full first, so what follows happens on a kept-alive connection: either
    // nothing more is sent, or a second head is begun and left unfinished.
    if (c.kind == kIdleAfterRequest || c.kind == kIdleThenSlowHead) {
      EXPECT_EQ(client.Exchange("GET /first HTTP/1.1\r\nHost: a\r\n\r\n").result_int(), 200);
    }
    if (c.kind == kHalfHead || c.kind == kIdleThenSlowHead) client.Send("GET /slow HTTP/1.1\r\nHost: a\r\nX-A:");
    if (c.kind == kDrip) {
      // One byte whenever the server has said nothing for a while, until it answers or closes.
      const std::string head = "GET /drip HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(1 << 16, 'd');
      std::size_t i = 0;
      // Bounds the loop in case the server never reacts, so that the test cannot drip for the
      // whole length of the head.
      const auto giveUp = std::chrono::steady_clock::now() + kMaxWait;
      for (; i < head.size() && std::chrono::steady_clock::now() < giveUp; ++i) {
        pollfd p{client.Socket().native_handle(), POLLIN, 0};
        // Zero means 20 ms of silence, after which the next byte goes out. At that pace the 65536
        // filler bytes alone would take over 20 minutes, and no gap ever comes near the limit of
        // one second. A timeout restarted by each byte would therefore never fire; it has to run
        // over the head as a whole.
        if (::poll(&p, 1, 20) != 0) break;
        error_code ec;
        asio::write(client.Socket(), asio::buffer(head.data() + i, 1), ec);
        // The server may close between the poll and the write. A failed write is then the end that
        // the loop is waiting for.
        if (ec) break;
      }
      EXPECT_LT(i, head.size()) << "the server waited for the whole head";
    }
    {
      // Served while the slow client is still connected. The block closes this connection again
      // before the slow client's output is read.
      RawClient healthy(port_);
      EXPECT_EQ(healthy.Exchange("GET /healthy HTTP/1.1\r\nHost: a\r\n\r\n").result_int(), 200);
    }
    std::string all = client.ReadAll();
    if (c.kind == kIdleAfterRequest || c.kind == kSilent) { EXPECT_EQ(all, ""); }
    // rfind from position 0 matches only at the very start. Comparing the result with answered408
    // checks both directions: those who began a head get the 408, and the others do not.
    EXPECT_EQ(all.rfind("HTTP/1.1 408 Request Timeout\r\n", 0) == 0, c.answered408) << all;
  }
  // A client can see the close before the server has finished dropping the connection, so the
  // count is polled instead of read once.
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
}

// A head begun on a kept-alive connection gets the head limit, not what is left of a longer
// idle limit.
TEST_F(HttpConnectionTest, AHeadBegunWhileIdleGetsTheHeadLimit) {
  ConnectionLimits limits;
  limits.headTimeout = std::chrono::seconds(1);
  limits.idleTimeout = std::chrono::seconds(300);
  StartEcho(limits);
  RawClient client(port_);
  EXPECT_EQ(client.Exchange("GET /first HTTP/1.1\r\nHost: a\r\n\r\n").result_int(), 200);
  // Past the first request's head limit: the connection's timer now waits for the idle limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  client.Send("GET /slow HTTP/1.1\r\nHost: a\r\nX-A:");
  pollfd p{client.Socket().native_handle(), POLLIN, 0};
  const int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait).count());
  ASSERT_EQ(::poll(&p, 1, waitMs), 1) << "no answer long after the head limit";
  EXPECT_EQ(client.ReadAll().rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u);
}

// Well-formed requests next to the refused ones: each reaches the handler once, bodies whole.
TEST_F(HttpConnectionTest, ServesWellFormedFramings) {
  StartEcho();
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  // The chunks of 5 and 1 bytes join to "hello!", and the extension x=y leaves no trace in the
  // body. The rows without a body expect an empty echo, and the HTTP/1.0 row shows that Host is
  // required only from 1.1 on.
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
  // Equal counts mean that no request was dropped and none was handled twice.
  EXPECT_EQ(SeenRequests().size(), cases.size());
}

// Two requests written at once are answered in order, the second read only after the first
// was answered.
TEST_F(HttpConnectionTest, PipelinedRequestsAreServedOneAtATime) {
  // Atomic because the handler may run on another thread than the test body, which reads the
  // maximum at the end.
  std::atomic<int> inFlight{0}, maxInFlight{0};
  Start([&](Response& w, Request& r) -> asio::awaitable<void> {
    int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    char buf[64];
    std::string body;
    for (;;) {
      auto [n, err] = co_await r.ReadBody(asio::buffer(buf));
      // Zero bytes mark the end of the body, so a request without one leaves the loop at once with
      // an empty string.
      if (err || n == 0) break;
      body.append(buf, n);
    }
    // Keeps the request in the handler for 20 ms. A server that began the next one early would
    // then have two inside, and maxInFlight would reach 2.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    // Lowered before the answer is written, so the next request cannot be counted together with
    // this one.
    --inFlight;
    w.Write(std::string(r.head.target()) + ":" + body);
  });
  RawClient client(port_);
  // All three go out in one write, so the later two are already on their way while the first is
  // handled. Only the last asks for the close, so the first two answers must leave the connection
  // open.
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
    // Left empty, the length is unknown and the framing depends on the client: chunks for
    // HTTP/1.1, the end of the connection for HTTP/1.0. For /length the promised 10 is the sum of
    // the two writes of 5.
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
    // true tells the reader that no body follows. The answer to HEAD still announces 10 bytes, and
    // a reader that believed it would wait for them.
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
    // The digits must come straight after the empty line that ends the head. A chunk size in
    // between would break the match.
    EXPECT_NE(all.find("\r\n\r\n0123456789"), std::string::npos) << all;
    EXPECT_EQ(all.find("chunked"), std::string::npos) << all;
  }
}

// A client waiting for 100 Continue gets it when the handler starts reading the body.
TEST_F(HttpConnectionTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  StartEcho();
  RawClient client(port_);
  client.Send("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // 25 is the length of the interim response with its closing empty line, so this read stops
  // before the final response. The body is sent only after it: a server that waited for the data
  // before sending 100 would leave both sides waiting.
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
    // Takes the stream out of the server's hands and also gives what was read beyond the head.
    // Those bytes will not come from the socket again, so a handler that ignored buffered would
    // lose them.
    if (w.Hijack(s, buffered)) co_return;
    std::string reply = "raw:" + buffered;
    StreamRef ref(s);
    // as_tuple returns a write error as a value instead of throwing it, so the Close below runs in
    // either case.
    co_await asio::async_write(ref, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    // The handler owns the connection now and has to end it; ReadAll on the other side reads until
    // that happens.
    s->Close();
  });
  RawClient client(port_);
  // The extra bytes follow the head in the same write, so they can reach the server together with
  // it, before the handler takes over.
  client.Send("GET /up HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nearly-bytes");
  EXPECT_EQ(client.ReadAll(), "raw:early-bytes");
}

}  // namespace
}  // namespace zephlin::http_server
