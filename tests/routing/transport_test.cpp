#include "routing/transport.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "net/tls_stream.hpp"
#include "routing/router.hpp"
#include "support/http_upstream.hpp"
#include "support/io_pool.hpp"
#include "support/mux_fixture.hpp"
#include "support/test_tls.hpp"
#include "support/test_util.hpp"
#include "support/gate.hpp"
#include "support/wait.hpp"

namespace zephlin::routing {
namespace {

using test::HttpUpstream;
using test::MakeRequest;
using test::Tuple;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
using testing::kMaxWait;
// 50 MiB each way through the parser and the pattern checksums takes far longer than any other
// exchange here, most of all in the sanitizer builds.
constexpr auto kLargeBodyMaxWait = std::chrono::seconds(120);

std::string HeaderOf(const IncomingResponse& r, std::string_view name) {
  auto it = r.head.find(name);
  return it == r.head.end() ? std::string() : std::string(it->value());
}

// Runs one exchange and reads the body whole; returns the status, body text and any error.
struct Got {
  unsigned status = 0;
  std::string body;
  Error err;
  IncomingResponse response;
};
asio::awaitable<Got> Fetch(Transport& t, OutgoingRequest& req) {
  Got g;
  auto r = co_await t.RoundTrip(req);
  if (r.err) {
    g.err = r.err;
    co_return g;
  }
  g.status = r.response.head.result_int();
  std::string buf(4096, '\0');
  for (;;) {
    auto [n, err] = co_await r.response.body->Read(asio::buffer(buf));
    g.body.append(buf.data(), n);
    if (err) {
      if (!err.Is(errors::Eof())) g.err = err;
      break;
    }
  }
  g.response = std::move(r.response);
  co_return g;
}

class TransportTest : public ::testing::Test {
 protected:
  asio::io_context io_;
};

TEST_F(TransportTest, KeepAliveReusesOneConnection) {
  HttpUpstream up(io_, test::KeepAliveHello);
  Transport t(up.DirectDialer(io_.get_executor()), "ignored:1", std::nullopt);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    for (const char* path : {"/a", "/b", "/c"}) {
      auto req = MakeRequest(http::verb::get, path);
      auto g = co_await Fetch(t, req);
      EXPECT_FALSE(g.err) << g.err.Text();
      EXPECT_EQ(g.body, std::string("hello ") + path);
    }
    EXPECT_EQ(up.Accepts(), 1);
    EXPECT_EQ(t.DialCount(), 1u);
    EXPECT_EQ(t.IdleCount(), 1u);
  });
}

TEST_F(TransportTest, KeepsAtMostTwoIdleConnections) {
  HttpUpstream up(io_, test::KeepAliveHello);
  Transport t(up.DirectDialer(io_.get_executor()), "ignored:1", std::nullopt, 2);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    // Three responses held open at once need three connections.
    std::vector<OutgoingRequest> reqs;
    for (int i = 0; i < 3; ++i) reqs.push_back(MakeRequest(http::verb::get, "/" + std::to_string(i)));
    std::vector<RoundTripResult> open;
    for (auto& r : reqs) open.push_back(co_await t.RoundTrip(r));
    EXPECT_EQ(up.Accepts(), 3);
    for (auto& r : open) {
      EXPECT_FALSE(r.err) << r.err.Text();
      if (r.err) co_return;
      auto [sum, err] = co_await test::Drain(*r.response.body);
      EXPECT_TRUE(err.Is(errors::Eof())) << err.Text();
    }
    EXPECT_EQ(t.IdleCount(), 2u);
    // The next two requests ride the pooled ones.
    for (int i = 0; i < 2; ++i) {
      auto req = MakeRequest(http::verb::get, "/again");
      auto g = co_await Fetch(t, req);
      EXPECT_FALSE(g.err) << g.err.Text();
    }
    EXPECT_EQ(up.Accepts(), 3);
  });
}

// Reads the request body (checksummed) and answers with `size` pattern bytes, chunked or with
// a length, naming the checksum of what it received.
test::ConnHandler BigEcho(std::uint64_t size, bool chunked) {
  return [size, chunked](tcp::socket& s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    auto r = co_await test::ReadOneRequest(s, buf);
    if (!r.ok) co_return;
    http::response<http::buffer_body> res(http::status::ok, 11);
    res.set("X-Request-Body", r.body.Text());
    if (chunked) {
      res.chunked(true);
    } else {
      res.content_length(size);
    }
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr(res);
    auto [hec, hn] = co_await http::async_write_header(s, sr, Tuple());
    if (hec) co_return;
    std::string chunk(100000, '\0');
    for (std::uint64_t off = 0; off < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - off));
      test::FillPattern(chunk.data(), n, off);
      off += n;
      res.body().data = chunk.data();
      res.body().size = n;
      res.body().more = true;
      auto [ec, w] = co_await http::async_write(s, sr, Tuple());
      if (ec && ec != http::error::need_buffer) co_return;
    }
    res.body().data = nullptr;
    res.body().more = false;
    co_await http::async_write(s, sr, Tuple());
  };
}

TEST_F(TransportTest, LargeBodiesStreamBothWays) {
  constexpr std::uint64_t kSize = 50ull << 20;
  struct Case {
    const char* name;
    bool requestLength;
    bool responseChunked;
  };
  for (Case c : {Case{"chunked both ways", false, true}, Case{"lengths both ways", true, false}}) {
    asio::io_context io;
    HttpUpstream up(io, BigEcho(kSize, c.responseChunked));
    Transport t(up.DirectDialer(io.get_executor()), "ignored:1", std::nullopt);
    test::RunOn(io, kLargeBodyMaxWait, [&]() -> asio::awaitable<void> {
      auto req = MakeRequest(http::verb::post, "/upload");
      test::PatternSource src(kSize);
      req.body = &src;
      if (c.requestLength) req.contentLength = kSize;
      auto r = co_await t.RoundTrip(req);
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
      if (r.err) co_return;
      EXPECT_EQ(HeaderOf(r.response, "X-Request-Body"), test::PatternChecksum(kSize)) << c.name;
      EXPECT_EQ(r.response.unknownLength, c.responseChunked) << c.name;
      auto [sum, err] = co_await test::Drain(*r.response.body);
      EXPECT_TRUE(err.Is(errors::Eof())) << c.name << ": " << err.Text();
      EXPECT_EQ(sum.Text(), test::PatternChecksum(kSize)) << c.name;
    });
  }
}

TEST_F(TransportTest, BrokenResponsesAreErrors) {
  struct Case {
    const char* name;
    std::string raw;        // what the upstream writes before closing
    bool headFails;         // RoundTrip itself fails (else the body read fails)
    std::string wantError;  // prefix of the error text
  };
  const std::vector<Case> cases = {
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'),
       false, "unexpected EOF"},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(100, 'x'),
       false, "unexpected EOF"},
      {"malformed status line", "HTTP/1.1 2x0 OK\r\n\r\n", true, "malformed HTTP response"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", true, "malformed HTTP response"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", true, "malformed HTTP response"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::string raw = c.raw;
    HttpUpstream up(io, [raw](tcp::socket& s) -> asio::awaitable<void> {
      beast::flat_buffer buf;
      auto r = co_await test::ReadOneRequest(s, buf);
      if (r.ok) co_await test::WriteRaw(s, raw);
    });
    Transport t(up.DirectDialer(io.get_executor()), "ignored:1", std::nullopt);
    test::RunOn(io, kMaxWait, [&]() -> asio::awaitable<void> {
      auto req = MakeRequest(http::verb::get, "/");
      auto r = co_await t.RoundTrip(req);
      if (c.headFails) {
        EXPECT_EQ(r.err.Text().rfind(c.wantError, 0), 0u) << c.name << ": " << r.err.Text();
      } else {
        EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
        if (r.err) co_return;
        auto [sum, err] = co_await test::Drain(*r.response.body);
        EXPECT_EQ(err.Text().rfind(c.wantError, 0), 0u) << c.name << ": " << err.Text();
        EXPECT_FALSE(err.Is(errors::Eof())) << c.name;
      }
      // Nothing broken is pooled: the next request dials again.
      EXPECT_EQ(t.IdleCount(), 0u) << c.name;
      auto again = MakeRequest(http::verb::get, "/");
      co_await t.RoundTrip(again);
      EXPECT_EQ(up.Accepts(), 2) << c.name;
    });
  }
}

// Answers the first request and then closes, while announcing keep-alive.
asio::awaitable<void> AnswerOnceThenClose(tcp::socket& s) {
  beast::flat_buffer buf;
  auto r = co_await test::ReadOneRequest(s, buf);
  if (!r.ok) co_return;
  co_await test::WriteRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // Wait for the next request to arrive, then drop it unanswered: a stale keep-alive.
  auto next = co_await test::ReadOneRequest(s, buf, false);
}

TEST_F(TransportTest, StalePooledConnectionIsReplayedOnlyWithoutBody) {
  HttpUpstream up(io_, AnswerOnceThenClose);
  Transport t(up.DirectDialer(io_.get_executor()), "ignored:1", std::nullopt);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    auto first = MakeRequest(http::verb::get, "/");
    auto g = co_await Fetch(t, first);
    EXPECT_FALSE(g.err) << g.err.Text();
    EXPECT_EQ(t.IdleCount(), 1u);

    // A GET on the stale connection is replayed once on a fresh one.
    auto get = MakeRequest(http::verb::get, "/");
    g = co_await Fetch(t, get);
    EXPECT_FALSE(g.err) << g.err.Text();
    EXPECT_EQ(g.body, "ok");
    EXPECT_EQ(up.Accepts(), 2);

    // A request with a body is not replayed: its body is gone.
    auto post = MakeRequest(http::verb::post, "/");
    test::PatternSource src(10);
    post.body = &src;
    post.contentLength = 10;
    g = co_await Fetch(t, post);
    EXPECT_TRUE(g.err);
    EXPECT_EQ(up.Accepts(), 2);
  });
}

// Polls cond on the running coroutine's executor (the upstream shares it) until it holds or
// kMaxWait passes.
template <class Cond>
asio::awaitable<bool> WaitUntil(Cond cond) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  const auto until = Clock::now() + kMaxWait;
  while (!cond()) {
    if (Clock::now() >= until) co_return false;
    wait.expires_after(std::chrono::milliseconds(1));
    co_await wait.async_wait(asio::use_awaitable);
  }
  co_return true;
}

using test::Gate;

// An idle pooled connection is watched: when the upstream closes it, or sends bytes nobody
// asked for, it leaves the pool at once, and the next request of any method goes out on a
// fresh connection instead of failing on the dead one.
TEST_F(TransportTest, IdleConnectionThatEndsOrSpeaksLeavesThePool) {
  struct Case {
    const char* name;
    std::string afterAnswer;  // what the upstream sends once the test kicks it ("": it closes)
  };
  const std::vector<Case> cases = {
      {"upstream closes the idle connection", ""},
      {"upstream sends unsolicited bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto kick = std::make_shared<Gate>(io.get_executor());
    auto first = std::make_shared<std::atomic<bool>>(true);
    std::string after = c.afterAnswer;
    HttpUpstream up(io, [kick, first, after](tcp::socket& s) -> asio::awaitable<void> {
      beast::flat_buffer buf;
      const bool held = first->exchange(false);
      for (;;) {
        auto r = co_await test::ReadOneRequest(s, buf);
        if (!r.ok) co_return;
        co_await test::WriteRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size) +
                                       "\r\n\r\n" + std::string(r.body.size, 'b'));
        if (!held) continue;
        // The first connection: wait for the kick, then end or speak out of turn.
        co_await kick->Wait();
        if (after.empty()) co_return;
        co_await test::WriteRaw(s, after);
      }
    });
    Transport t(up.DirectDialer(io.get_executor()), "ignored:1", std::nullopt);
    test::RunOn(io, kMaxWait, [&]() -> asio::awaitable<void> {
      auto get = MakeRequest(http::verb::get, "/");
      auto g = co_await Fetch(t, get);
      EXPECT_FALSE(g.err) << c.name << ": " << g.err.Text();
      EXPECT_EQ(t.IdleCount(), 1u) << c.name;
      kick->Open();
      EXPECT_TRUE(co_await WaitUntil([&] { return t.IdleCount() == 0; })) << c.name;
      // A POST is never replayed once written, so it must not go out on the dead connection.
      auto post = MakeRequest(http::verb::post, "/form");
      test::PatternSource src(10);
      post.body = &src;
      post.contentLength = 10;
      g = co_await Fetch(t, post);
      EXPECT_FALSE(g.err) << c.name << ": " << g.err.Text();
      EXPECT_EQ(g.status, 200u) << c.name;
      EXPECT_EQ(g.body, std::string(10, 'b')) << c.name;
      EXPECT_EQ(up.Accepts(), 2) << c.name;
    });
  }
}

// Interim answers are skipped, but only so many: an upstream that never stops sending them
// fails the request instead of holding it for ever.
TEST_F(TransportTest, InterimResponsesAreBounded) {
  struct Case {
    const char* name;
    int interim;            // 1xx answers before the final one (-1: without end)
    std::string wantError;  // empty: the final answer arrives
  };
  const std::vector<Case> cases = {
      {"a few early hints", 3, ""},
      {"endless 1xx", -1, "upstream sent too many 1xx informational responses"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const int interim = c.interim;
    HttpUpstream up(io, [interim](tcp::socket& s) -> asio::awaitable<void> {
      beast::flat_buffer buf;
      auto r = co_await test::ReadOneRequest(s, buf);
      if (!r.ok) co_return;
      for (int i = 0; interim < 0 || i < interim; ++i) {
        if (co_await test::WriteRaw(s, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n")) co_return;
      }
      co_await test::WriteRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine");
    });
    Transport t(up.DirectDialer(io.get_executor()), "ignored:1", std::nullopt);
    test::RunOn(io, kMaxWait, [&]() -> asio::awaitable<void> {
      auto req = MakeRequest(http::verb::get, "/");
      auto g = co_await Fetch(t, req);
      if (c.wantError.empty()) {
        EXPECT_FALSE(g.err) << c.name << ": " << g.err.Text();
        EXPECT_EQ(g.body, "fine") << c.name;
      } else {
        EXPECT_EQ(g.err.Text(), c.wantError) << c.name;
      }
    });
  }
}

// The idle limit is the transport's setting.
TEST_F(TransportTest, IdleLimitIsASetting) {
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    asio::io_context io;
    HttpUpstream up(io, test::KeepAliveHello);
    Transport t(up.DirectDialer(io.get_executor()), "ignored:1", std::nullopt, limit);
    test::RunOn(io, kMaxWait, [&]() -> asio::awaitable<void> {
      std::vector<OutgoingRequest> reqs;
      for (int i = 0; i < 4; ++i) reqs.push_back(MakeRequest(http::verb::get, "/" + std::to_string(i)));
      std::vector<RoundTripResult> open;
      for (auto& r : reqs) open.push_back(co_await t.RoundTrip(r));
      for (auto& r : open) {
        if (r.err) co_return;
        co_await test::Drain(*r.response.body);
      }
      EXPECT_EQ(t.IdleCount(), limit);
      // Released: the pooled connections close and nothing is pooled any more.
      t.Release();
      EXPECT_EQ(t.IdleCount(), 0u);
      auto again = MakeRequest(http::verb::get, "/again");
      auto g = co_await Fetch(t, again);
      EXPECT_FALSE(g.err) << g.err.Text();
      EXPECT_EQ(t.IdleCount(), 0u);
    });
  }
}

TEST_F(TransportTest, ExpectContinue) {
  struct Case {
    const char* name;
    const char* upstreamFirst;  // written right after the head arrives ("" waits for the body)
    unsigned wantStatus;
    bool bodyReachesUpstream;
  };
  const std::vector<Case> cases = {
      {"100 then the body", "HTTP/1.1 100 Continue\r\n\r\n", 200, true},
      {"final answer without the body", "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", 417, false},
      {"upstream ignores the expectation", "", 200, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::string first = c.upstreamFirst;
    auto bodySeen = std::make_shared<std::atomic<bool>>(false);
    HttpUpstream up(io, [first, bodySeen](tcp::socket& s) -> asio::awaitable<void> {
      beast::flat_buffer buf;
      http::request_parser<http::string_body> p;
      auto [ec, n] = co_await http::async_read_header(s, buf, p, Tuple());
      if (ec) co_return;
      if (!first.empty()) co_await test::WriteRaw(s, first);
      if (first.find("417") != std::string::npos) co_return;
      auto [bec, bn] = co_await http::async_read(s, buf, p, Tuple());
      if (bec) co_return;
      bodySeen->store(p.get().body() == "0123456789");
      co_await test::WriteRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    Transport t(up.DirectDialer(io.get_executor()), "ignored:1", std::nullopt);
    test::RunOn(io, kMaxWait, [&]() -> asio::awaitable<void> {
      struct Fixed final : BodySource {
        bool done = false;
        asio::awaitable<std::pair<std::size_t, Error>> Read(asio::mutable_buffer b) override {
          if (done) co_return std::pair{std::size_t{0}, Error()};
          done = true;
          std::memcpy(b.data(), "0123456789", 10);
          co_return std::pair{std::size_t{10}, Error()};
        }
      } src;
      auto req = MakeRequest(http::verb::put, "/");
      req.head.set(http::field::expect, "100-continue");
      req.body = &src;
      req.contentLength = 10;
      auto g = co_await Fetch(t, req);
      EXPECT_FALSE(g.err) << c.name << ": " << g.err.Text();
      EXPECT_EQ(g.status, c.wantStatus) << c.name;
      EXPECT_EQ(bodySeen->load(), c.bodyReachesUpstream) << c.name;
      EXPECT_EQ(src.done, c.bodyReachesUpstream) << c.name;
    });
  }
}

TEST_F(TransportTest, DialErrorsComeBackUnchanged) {
  const Error dialErr = Error::New("failed to find Session for client abc");
  Transport t([dialErr](std::string, std::string, Deadline) -> asio::awaitable<DialResult> {
    co_return DialResult{nullptr, dialErr};
  }, "127.0.0.1:1", std::nullopt);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    auto req = MakeRequest(http::verb::get, "/");
    auto r = co_await t.RoundTrip(req);
    EXPECT_TRUE(r.err.Is(dialErr)) << r.err.Text();
    auto d = co_await t.DialBackend();
    EXPECT_TRUE(d.err.Is(dialErr)) << d.err.Text();
  });
}

// Through the tunnel the dial returns once CONNECT is out; the client's refusal to reach the
// upstream may close the virtual connection before the request is written. The round trip
// then fails with the client's dial error, as it does when the refusal comes after the write.
TEST_F(TransportTest, RequestWrittenAfterTheFarEndRefusedGetsItsReason) {
  testing::IoPool pool;
  auto pair = mux::testing::MakeSessionPair(pool);
  auto server = pair.server;
  Transport t([server](std::string, std::string address, Deadline deadline) -> asio::awaitable<DialResult> {
    auto r = co_await server->Dial("tcp", address, deadline);
    if (r.err) co_return r;
    asio::steady_timer wait(co_await asio::this_coro::executor);
    const auto until = Clock::now() + kMaxWait;
    while (!r.conn->CloseReason() && Clock::now() < until) {
      wait.expires_after(std::chrono::milliseconds(1));
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return r;
  }, "127.0.0.1:1", std::nullopt);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    for (auto method : {http::verb::get, http::verb::post}) {
      auto req = MakeRequest(method, "/");
      auto r = co_await t.RoundTrip(req);
      EXPECT_NE(r.err.Text().find("127.0.0.1:1"), std::string::npos) << r.err.Text();
    }
  });
}

// An https upstream with a certificate for 127.0.0.1 made for this test.
class HttpsTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new test::TestCert(test::MakeSelfSignedCert("upstream", "IP:127.0.0.1,DNS:localhost"));
  }
  static test::TestCert* cert_;
};
test::TestCert* HttpsTransportTest::cert_ = nullptr;

TEST_F(HttpsTransportTest, TrustComesFromTheHeaderOrIsSwitchedOff) {
  struct Case {
    const char* name;
    bool sendCa;
    bool verify;
    std::string wantError;  // prefix; empty: reached
  };
  const std::vector<Case> cases = {
      {"self-signed without the CA", false, true, "tls: failed to verify certificate"},
      {"self-signed with the CA header", true, true, ""},
      {"certificate check off", false, false, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    HttpUpstream up(io, test::TlsHello(test::MakeServerTlsContext(*cert_)));
    TlsConfig tls;
    tls.ctx = RootCAs(c.sendCa ? test::Base64(cert_->der) : "");
    tls.serverName = "127.0.0.1";
    tls.verify = c.verify;
    Transport t(up.DirectDialer(io.get_executor()), up.Address(), tls);
    EXPECT_EQ(t.Scheme(), "https");
    test::RunOn(io, kMaxWait, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto req = MakeRequest(http::verb::get, "/");
        auto g = co_await Fetch(t, req);
        if (c.wantError.empty()) {
          EXPECT_FALSE(g.err) << c.name << ": " << g.err.Text();
          EXPECT_EQ(g.body, "secure") << c.name;
        } else {
          EXPECT_EQ(g.err.Text().rfind(c.wantError, 0), 0u) << c.name << ": " << g.err.Text();
        }
      }
      if (c.wantError.empty()) { EXPECT_EQ(up.Accepts(), 1) << c.name; }  // kept alive over TLS
    });
  }
}

}  // namespace
}  // namespace zephlin::routing
