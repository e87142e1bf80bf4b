/*
 * Drives the tunnel server from its public data port and checks both what comes back and what
 * arrived behind the tunnel. A blocking client on the test's thread sends raw bytes; the server
 * picks a tunnel by Host, the tunnel client dials the upstream, and the upstream's handler records
 * the request head before it answers by path. Server, tunnel client and upstream share one runner
 * in this process, so they run on while the test blocks. Held-back answers hang on gates that a
 * test puts into the shared state before its request and opens later. Teardown drops the client
 * first, waits until its session is gone, then drops the server.
 */
#include "tunnel_server/server.hpp"

#include <fstream>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "support/server_support.hpp"
#include "support/rss.hpp"
#include "support/gate.hpp"
#include "support/wait.hpp"


namespace zephlin::tunnel_server {
namespace {

using namespace testing;
// Makes an awaited operation return its error code in a tuple with its results, so that a failed
// read, write or handshake is an ordinary branch instead of an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 100 shifted left by 20 is 104857600 bytes, both the length /download announces and the length
// the upload test sends.
constexpr std::uint64_t k100MiB = 100ull << 20;

using test::Gate;

// What the upstream saw and what it can be made to do.
struct UpstreamState {
  // Guards the list of heads only. The gates are read without it, so a test sets them before it
  // sends the request whose handler waits on them.
  std::mutex mu;
  // One head per request, in the order the handlers ran. It grows over a whole test, also across
  // several tunnels, so a test that counts requests takes the difference.
  std::vector<http::request_header<>> seen;
  // Also holds back the whole body of /late-body. Both paths dereference it unchecked, so it has
  // to be set before either is requested.
  std::shared_ptr<Gate> sseGate;  // the second event waits for it to open
  std::shared_ptr<Gate> silentGate;  // /silent answers once it opens
  std::size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Returns a copy, which stays valid while handlers append further heads. At least one request
  // must have been recorded, as back() on an empty vector is undefined.
  http::request_header<> Last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
};

// Takes the state as a shared pointer by value, so the coroutine's frame keeps it alive through
// each suspension. An unknown path falls through to the plain "hello" at the end.
asio::awaitable<void> UpstreamHandler(std::shared_ptr<UpstreamState> st, Response& w, Request& r) {
  {
    // Recording comes before any answer, so a test that has read a response is sure to find its
    // head. The inner block lets go of the mutex before the first co_await; held across one, it
    // could be unlocked on another thread.
    std::lock_guard lock(st->mu);
    st->seen.push_back(r.head);
  }
  if (r.path == "/ws") {
    std::shared_ptr<ByteStream> s;
    std::string buffered;
    // From here on the handler speaks on the raw stream itself and no longer answers through w. A
    // non-empty error means there is no stream to speak on.
    if (w.Hijack(s, buffered)) co_return;
    mux::WebSocket ws{StreamRef(s)};
    // The HTTP server has already taken the request head off the stream, so the handshake is given
    // the parsed head instead of reading one.
    http::request<http::empty_body> req{r.head};
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return;
    for (;;) {
      beast::flat_buffer buf;
      auto [rec, n] = co_await ws.async_read(buf, kTuple);
      // The peer's close arrives as a read error too, so this is also the normal way out of the
      // loop.
      if (rec) break;
      // Sends the echo as the kind of message that came in, text or binary; without it a binary
      // message could go back marked as text.
      ws.binary(ws.got_binary());
      auto [wec, wn] = co_await ws.async_write(buf.data(), kTuple);
      if (wec) break;
    }
    s->Close();
    co_return;
  }
  if (r.path == "/upload") {
    std::vector<char> buf(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      // Counts the bytes and reuses one 64 KiB buffer. The upstream lives in the process whose
      // memory the large-body test measures, so keeping the body here would break that test's
      // limit.
      auto [n, err] = co_await r.ReadBody(asio::buffer(buf));
      // An error ends the count just as the end of the body does, and the answer then carries the
      // bytes received so far.
      if (err || n == 0) break;
      total += n;
    }
    w.Write(std::to_string(total));
    co_return;
  }
  if (r.path == "/download" || r.path == "/endless") {
    std::vector<char> buf(64 * 1024, 'z');
    const bool endless = r.path == "/endless";
    // /endless announces no length because it has none; /download announces its exact size, which
    // the test compares with the Content-Length it gets.
    if (co_await w.StartStream(200, endless ? std::nullopt : std::optional<std::uint64_t>(k100MiB))) co_return;
    // 64 KiB divides 100 MiB evenly: 1600 writes end exactly at the announced length. A buffer
    // size that does not divide it would overshoot.
    for (std::uint64_t sent = 0; endless || sent < k100MiB; sent += buf.size()) {
      // A failed write is the only way out for /endless, so that handler lives until its
      // connection is given up.
      if (co_await w.WriteStream(asio::buffer(buf))) co_return;
    }
    co_await w.EndStream();
    co_return;
  }
  if (r.path == "/silent") {
    // Nothing is sent before this wait, not even a head, so the proxy is left with a request that
    // has no answer at all.
    co_await st->silentGate->Wait();
    w.Write("late");
    co_return;
  }
  if (r.path == "/late-body") {
    // The announced 5 bytes are those of "hello". The head goes out here, ahead of the gate, so a
    // reader can see it while the body is still missing.
    if (co_await w.StartStream(200, 5)) co_return;
    co_await st->sseGate->Wait();
    co_await w.WriteStream(asio::buffer(std::string_view("hello")));
    co_await w.EndStream();
    co_return;
  }
  if (r.path == "/sse") {
    // Has to be set before StartStream, which sends the head.
    w.Header().set(http::field::content_type, "text/event-stream");
    if (co_await w.StartStream(200, std::nullopt)) co_return;
    co_await w.WriteStream(asio::buffer(std::string_view("data: one\n\n")));
    co_await st->sseGate->Wait();
    co_await w.WriteStream(asio::buffer(std::string_view("data: two\n\n")));
    co_await w.EndStream();
    co_return;
  }
  // Two headers the proxy has its own dealings with: the first is dropped or kept depending on the
  // wrapping, the second meets a value the proxy has already set.
  w.Header().set("Access-Control-Allow-Origin", "*");
  w.Header().set("target-dns-name", "from-upstream");
  w.Write("hello");
}

// Holds one tunnel at a time. Tests that need a different set of routes fill server_ and client_
// themselves instead of calling Start, and TearDown copes with either, as with a missing client or
// server.
class ProxyTest : public ::testing::Test {
 protected:
  // A tunnel server with one client serving app.example and the default route from the
  // upstream, plus dead.example pointing at a closed port.
  void Start(bool disableWrap = false) {
    server_ = std::make_unique<RunningServer>(runner_.Executor(), [&](Server& s) { s.DisableWrapTransport = disableWrap; });
    client_ = std::make_unique<TunnelClient>(runner_.Executor(), server_->ControlPort(), "client-one",
                                             std::vector<std::string>{"app.example=http://" + upstream_.Address(),
                                                                      "=http://" + upstream_.Address(),
                                                                      "dead.example=http://127.0.0.1:1"});
    ASSERT_TRUE(client_->Connected());
    // The server files the session just after it answers the upgrade.
    ASSERT_TRUE(Eventually([&] { return server_->Get().Multiplexer()->HasSession("client-one"); }));
  }
  // Tests also call this in the middle of a loop, and the framework then calls it once more. The
  // second call does nothing: resetting empty pointers has no effect, and without a server there
  // is no session to wait for.
  void TearDown() override {
    client_.reset();
    // The server's side of the tunnel ends on the client's close; the io threads must still run
    // then, or its receive loop, waiting inside its own stream, is never let go.
    if (server_) { EXPECT_TRUE(Eventually([&] { return !server_->Get().Multiplexer()->HasSession("client-one"); })); }
    server_.reset();
  }
  // Needs a server, so it is called only after Start or after a test has set server_ itself.
  std::uint16_t Port() { return server_->DataPort(); }

  // Declared first and therefore destroyed last, after the upstream, server and client that run on
  // its executor.
  IoRunner runner_{4};
  LogCapture logs_;
  // Must stand before upstream_, whose initializer copies this pointer into the handler.
  std::shared_ptr<UpstreamState> state_ = std::make_shared<UpstreamState>();
  Upstream upstream_{runner_.Executor(), [st = state_](Response& w, Request& r) { return UpstreamHandler(st, w, r); }};
  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<TunnelClient> client_;
};

// No client connects here, so no host has a tunnel.
TEST_F(ProxyTest, NoRouteIs503WithTheMarkingHeaders) {
  server_ = std::make_unique<RunningServer>(runner_.Executor(), [](Server&) {});
  RawClient raw(Port());
  auto resp = raw.Exchange("GET /x HTTP/1.1\r\nHost: nobody.example\r\ntarget-dns-name: t.example\r\n\r\n");
  EXPECT_EQ(resp.result_int(), 503);
  EXPECT_EQ(resp.body(), "");
  EXPECT_EQ(resp["target-dns-name"], "t.example");
  // Indexing gives an empty string for an absent header as well, so the lookup is what shows that
  // original-host is present with an empty value.
  ASSERT_NE(resp.find("original-host"), resp.end());
  EXPECT_EQ(resp["original-host"], "");
  // This header tells that a tunnel was found, not that the service answered: it is missing here,
  // yet "true" on the 500 for an unreachable upstream.
  EXPECT_EQ(resp.find("upstream-alive"), resp.end());
  EXPECT_TRUE(logs_.Contains("\"msg\":\"Tunnel connection doesn't exist\""));
  // The record names the host's first label: "nobody.example" is logged as "nobody".
  EXPECT_TRUE(logs_.Contains("\"tunnelId\":\"nobody\""));
}

// The headers of a proxied exchange, with the wrapping layers on and off.
TEST_F(ProxyTest, ProxiedExchangeHeaders) {
  for (bool disableWrap : {false, true}) {
    SCOPED_TRACE(disableWrap ? "wrapping off" : "wrapping on");
    Start(disableWrap);
    RawClient raw(Port());
    auto resp = raw.Exchange(
        "GET /echo/?q=1 HTTP/1.1\r\nHost: app.example\r\nX-Zephlin-Id: chosen-by-public\r\n"
        "target-dns-name: tdn\r\noriginal-host: oh\r\nConnection: X-Hop, keep-alive\r\nX-Hop: 1\r\n"
        "Keep-Alive: timeout=5\r\nProxy-Authorization: Basic x\r\nTe: trailers\r\nX-Forwarded-For: 10.0.0.1\r\n"
        "X-Request-Id: rid-7\r\n\r\n");
    EXPECT_EQ(resp.result_int(), 200);
    EXPECT_EQ(resp.body(), "hello");
    // Set before the upstream answered; the upstream's own value comes next to it.
    std::vector<std::string> tdn;
    // Beast keeps fields of equal name next to each other in the order they were added, so walking
    // on from the first match until the name changes collects both values in order.
    for (auto it = resp.find("target-dns-name"); it != resp.end() && it->name_string() == "target-dns-name"; ++it)
      tdn.emplace_back(it->value());
    EXPECT_EQ(tdn, (std::vector<std::string>{"tdn", "from-upstream"}));
    EXPECT_EQ(resp["original-host"], "oh");
    EXPECT_EQ(resp["upstream-alive"], "true");
    // The upstream sends this header in both rounds; with wrapping on it is removed on the way
    // back.
    EXPECT_EQ(resp.count("Access-Control-Allow-Origin"), disableWrap ? 1u : 0u);

    auto seen = state_->Last();
    EXPECT_EQ(seen.target(), "/echo/?q=1");
    EXPECT_EQ(seen[http::field::host], "app.example");
    std::string id(seen["X-Zephlin-Id"]);
    // The id the public client chose must not get through. In its place the upstream sees 32
    // lowercase hex digits made by the proxy.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // X-Hop goes because the request's Connection header names it, the other three because they
    // are hop-by-hop by definition.
    for (const char* hop : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Te"}) EXPECT_EQ(seen.count(hop), 0u) << hop;
    EXPECT_EQ(seen["X-Forwarded-For"], "10.0.0.1, 127.0.0.1");
    // The request had none, and the proxy must not add a default of its own.
    EXPECT_EQ(seen.count("User-Agent"), 0u);
    // Only the wrapping adds this header, and it carries the path without the query: "/echo/?q=1"
    // becomes "/echo/".
    EXPECT_EQ(seen.count("X-Forwarded-Uri"), disableWrap ? 0u : 1u);
    if (!disableWrap) { EXPECT_EQ(seen["X-Forwarded-Uri"], "/echo/"); }
    EXPECT_TRUE(logs_.Contains("\"msg\":\"Proxy: GET =\\u003e /echo/?q=1\""));
    // Every request gets a fresh id.
    raw.Exchange("GET /echo HTTP/1.1\r\nHost: app.example\r\n\r\n");
    EXPECT_NE(std::string(state_->Last()["X-Zephlin-Id"]), id);
    // Start replaces the server before the client, so the next round needs the old tunnel taken
    // down in the right order first.
    TearDown();
  }
}

TEST_F(ProxyTest, UnreachableUpstreamIs500WithTheError) {
  for (bool disableWrap : {false, true}) {
    SCOPED_TRACE(disableWrap ? "wrapping off" : "wrapping on");
    Start(disableWrap);
    RawClient raw(Port());
    auto resp = raw.Exchange("GET / HTTP/1.1\r\nHost: dead.example\r\nX-Request-Id: r-500\r\n\r\n");
    EXPECT_EQ(resp.result_int(), 500);
    EXPECT_EQ(resp["upstream-alive"], "true");
    // Compares two truths: with wrapping on the body must start with this text, with wrapping off
    // it must not.
    EXPECT_EQ(resp.body().rfind("error trying to reach service: ", 0) == 0, !disableWrap) << resp.body();
    // The dial through the tunnel returns once CONNECT is sent and the request is written after
    // it; the client's refusal may close the connection before or after that write, and either
    // way the answer carries the dial error.
    EXPECT_NE(resp.body().find("127.0.0.1:1"), std::string::npos) << resp.body();
    // A single search string, so it also fixes the order of these fields and that nothing stands
    // between them.
    EXPECT_TRUE(logs_.Contains("\"level\":\"error\",\"msg\":\"Tunnel error\",\"requestId\":\"r-500\",\"statusCode\":500"));
    TearDown();
  }
}

// A browser gets a short page with the same status; everyone else keeps the plain answers. A
// healthy tunnel answers alongside.
TEST_F(ProxyTest, BrowsersGetErrorPagesOthersThePlainAnswers) {
  // Start is not used because it adds a default route: "nobody.example" would then reach the
  // upstream and get "hello" instead of a 503.
  server_ = std::make_unique<RunningServer>(runner_.Executor(), [](Server&) {});
  client_ = std::make_unique<TunnelClient>(
      runner_.Executor(), server_->ControlPort(), "client-one",
      std::vector<std::string>{"app.example=http://" + upstream_.Address(), "dead.example=http://127.0.0.1:1"});
  ASSERT_TRUE(client_->Connected());
  ASSERT_TRUE(Eventually([&] { return server_->Get().Multiplexer()->HasSession("client-one"); }));
  const std::string browser = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  // The kind of body expected, checked in the switch below. The two page kinds also decide which
  // content type is expected.
  enum Body { kEmpty, kDialError, kHello, kNoTunnelPage, kDownPage };
  struct Case {
    const char* name;
    std::string host;
    std::string accept;  // empty: no Accept header
    unsigned status;
    Body body;
  };
  const std::vector<Case> cases = {
      {"no tunnel, no Accept", "nobody.example", "", 503, kEmpty},
      {"no tunnel, JSON client", "nobody.example", "application/json", 503, kEmpty},
      {"no tunnel, anything", "nobody.example", "*/*", 503, kEmpty},
      {"no tunnel, HTML refused", "nobody.example", "text/html;q=0, */*", 503, kEmpty},
      {"no tunnel, browser", "nobody.example", browser, 503, kNoTunnelPage},
      {"no tunnel, markup in the host", "<b>x</b>.example", "TEXT/HTML", 503, kNoTunnelPage},
      {"upstream down, no Accept", "dead.example", "", 500, kDialError},
      {"upstream down, JSON client", "dead.example", "application/json", 500, kDialError},
      {"upstream down, browser", "dead.example", browser, 500, kDownPage},
      {"healthy tunnel, browser", "app.example", browser, 200, kHello},
  };
  // One connection carries all the cases, so each error answer must also leave it usable for the
  // next request.
  RawClient raw(Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = "GET /page HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (!c.accept.empty()) req += "Accept: " + c.accept + "\r\n";
    auto resp = raw.Exchange(req + "\r\n");
    EXPECT_EQ(resp.result_int(), c.status);
    const std::string body = resp.body();
    const bool page = c.body == kNoTunnelPage || c.body == kDownPage;
    // Checked for every case in both directions: pages must have this type and plain answers must
    // not.
    EXPECT_EQ(resp[http::field::content_type] == "text/html; charset=utf-8", page) << resp[http::field::content_type];
    switch (c.body) {
      case kEmpty: EXPECT_EQ(body, ""); break;
      case kHello: EXPECT_EQ(body, "hello"); break;
      case kDialError:
        EXPECT_EQ(body.rfind("error trying to reach service: ", 0), 0u) << body;
        EXPECT_NE(body.find("127.0.0.1:1"), std::string::npos) << body;
        break;
      case kNoTunnelPage:
        EXPECT_NE(body.find("<title>503 No tunnel</title>"), std::string::npos) << body;
        // For the host with markup the raw form must be absent and the escaped form present; the
        // other host appears as it is.
        if (c.host.find('<') != std::string::npos) {
          EXPECT_EQ(body.find(c.host), std::string::npos) << "the host goes in escaped: " << body;
          EXPECT_NE(body.find("&lt;b&gt;x&lt;/b&gt;.example"), std::string::npos) << body;
        } else {
          EXPECT_NE(body.find(c.host), std::string::npos) << body;
        }
        break;
      case kDownPage:
        EXPECT_NE(body.find("<title>500 Service unreachable</title>"), std::string::npos) << body;
        EXPECT_EQ(body.find("127.0.0.1"), std::string::npos) << "no upstream address: " << body;
        break;
    }
  }
  // The full cause of the browser's 500 is in the log.
  EXPECT_TRUE(logs_.Contains("\"msg\":\"Tunnel error\""));
  // The page hides the address from the visitor, so the log is where an operator finds it.
  EXPECT_TRUE(logs_.Contains("127.0.0.1:1"));
}

TEST_F(ProxyTest, HostThatCannotFormAUrlIsRefused) {
  // app.example has a route here, so the refusal can only come from the port "abc", which is not a
  // number.
  Start();
  RawClient raw(Port());
  auto resp = raw.Exchange("GET / HTTP/1.1\r\nHost: app.example:abc\r\n\r\n");
  EXPECT_EQ(resp.result_int(), 400);
  EXPECT_EQ(state_->Count(), 0u);
}

// Targets that real clients send reach the upstream byte for byte, with wrapping on and off
// and on an upgrade; only the Host decides whether a request is refused.
TEST_F(ProxyTest, TargetsReachTheUpstreamAsWritten) {
  // Brackets, braces, quotes and raw UTF-8 bytes are not allowed in a strict URI, and "%zz",
  // "%b4"-like fragments or a lone "%" are not valid escapes; none may cause a refusal. Valid
  // escapes such as "%20" must not come out decoded either.
  const std::vector<std::string> targets = {
      "/x?ids[]=1&ids[]=2",   "/x?filter[name]=a",    "/x/{id}",          "/caf\xc3\xa9?q=caf\xc3\xa9",
      "/p|q^r\"s`t",          "/100%",                "/a%zz/b%4",        "/a%20b?c=%2F%",
      "/x?json={\"a\":[1]}",   "/%E2%82%AC/\xe2\x82\xac",
  };
  for (bool disableWrap : {false, true}) {
    SCOPED_TRACE(disableWrap ? "wrapping off" : "wrapping on");
    Start(disableWrap);
    RawClient raw(Port());
    for (const auto& t : targets) {
      SCOPED_TRACE(t);
      auto resp = raw.Exchange("GET " + t + " HTTP/1.1\r\nHost: app.example\r\n\r\n");
      EXPECT_EQ(resp.result_int(), 200) << resp.body();
      EXPECT_EQ(std::string(state_->Last().target()), t);
    }
    // An absolute request line keeps its path and query as written too.
    auto resp = raw.Exchange("GET http://app.example/x/{id}?a[]=1 HTTP/1.1\r\nHost: app.example\r\n\r\n");
    EXPECT_EQ(resp.result_int(), 200) << resp.body();
    // Scheme and authority are cut off and the rest is kept, brackets and braces included.
    EXPECT_EQ(std::string(state_->Last().target()), "/x/{id}?a[]=1");
    // The Host still decides alone.
    EXPECT_EQ(raw.Exchange("GET /x?ids[]=1 HTTP/1.1\r\nHost: app.example:abc\r\n\r\n").result_int(), 400);
    TearDown();
  }
  // The loop ended with its tunnel taken down, so the upgrade needs a new one.
  Start();
  RawClient raw(Port());
  raw.Send(
      "GET /ws?ids[]=1&q={x}|\xc3\xa9 HTTP/1.1\r\nHost: app.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(raw.Read(true).result_int(), 101);
  // The upstream records the head before it accepts the handshake, so after the 101 it is there to
  // read.
  EXPECT_EQ(std::string(state_->Last().target()), "/ws?ids[]=1&q={x}|\xc3\xa9");
}

// Requests whose framing could be read two ways never reach the upstream; a well-formed one
// next to them reaches it exactly once.
TEST_F(ProxyTest, AmbiguousFramingNeverReachesTheUpstream) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::size_t upstreamRequests;
  };
  // In the first case, chunked framing ends the body after the five bytes "0\r\n\r\n" and leaves
  // GET /smuggled as a second request, while Content-Length: 4 stops one byte earlier. With the
  // bare LF, the 2-byte chunk is "hi" if only CRLF ends the size line but "GE" if LF does. The big
  // header's value alone is as long as the limit, so its name and the other lines push the block
  // over it.
  const std::vector<Case> cases = {
      {"content-length and chunked",
       "POST /upload HTTP/1.1\r\nHost: app.example\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: app.example\r\n\r\n",
       400, 0},
      {"chunked not last", "POST /upload HTTP/1.1\r\nHost: app.example\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       400, 0},
      {"chunked twice", "POST /upload HTTP/1.1\r\nHost: app.example\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, 0},
      {"chunked on 1.0", "POST /upload HTTP/1.0\r\nHost: app.example\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, 0},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: app.example\r\nX-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n", 400, 0},
      {"two hosts", "GET / HTTP/1.1\r\nHost: app.example\r\nHost: other.example\r\n\r\n", 400, 0},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400, 0},
      {"bare LF in chunk extension",
       "POST /upload HTTP/1.1\r\nHost: app.example\r\nTransfer-Encoding: chunked\r\n\r\n2;x\nGET / HTTP/1.1\r\nhi\r\n0\r\n\r\n",
       400, 0},
      {"bogus content-length", "POST /upload HTTP/1.1\r\nHost: app.example\r\nContent-Length: +4\r\n\r\nabcd", 400, 0},
      {"header block over 1 MiB", "GET / HTTP/1.1\r\nHost: app.example\r\nX-Big: " + std::string(kMaxHeaderBytes, 'b') + "\r\n\r\n",
       431, 0},
      {"well-formed chunked", "POST /upload HTTP/1.1\r\nHost: app.example\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per case, since the list of heads keeps growing over the test.
    std::size_t before = state_->Count();
    RawClient raw(Port());
    raw.Send(c.request);
    auto resp = raw.Read();
    EXPECT_EQ(resp.result_int(), c.status);
    // After a refused request nobody can tell where the next one begins, so the connection must
    // end and not be read further.
    if (c.status != 200) { EXPECT_TRUE(raw.Closed()); }
    EXPECT_EQ(state_->Count() - before, c.upstreamRequests);
  }
}

// Chunk framing that breaks after the head went on is the client's fault: 400, not 500. The
// tunnel keeps serving.
TEST_F(ProxyTest, BrokenPublicChunkFramingIs400) {
  Start();
  // Each body goes wrong at a different point: "zz" is no hex size after a good first chunk,
  // "abcdefgh" has an "e" where the CRLF after 4 bytes is due, and the last has a bare LF in its
  // second size line.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"bad size line", "4\r\nabcd\r\nzz\r\nhello\r\n0\r\n\r\n"},
      {"chunk longer than announced", "4\r\nabcdefgh\r\n0\r\n\r\n"},
      {"bare LF in a later extension", "4\r\nabcd\r\n2;x\nGET / HTTP/1.1\r\nhi\r\n0\r\n\r\n"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    RawClient raw(Port());
    raw.Send("POST /upload HTTP/1.1\r\nHost: app.example\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    auto resp = raw.Read();
    EXPECT_EQ(resp.result_int(), 400);
    EXPECT_EQ(resp.body(), "400 Bad Request: malformed request body");
    EXPECT_TRUE(raw.Closed());
    // The broken connection is closed, so a new one is needed to show that the tunnel behind it
    // still works.
    RawClient healthy(Port());
    EXPECT_EQ(healthy.Exchange("GET /echo HTTP/1.1\r\nHost: app.example\r\n\r\n").body(), "hello");
  }
  // Such a request is not logged as a failure of the tunnel.
  EXPECT_FALSE(logs_.Contains("\"msg\":\"Tunnel error\""));
}

// 100 MiB each way passes through without the process holding it.
TEST_F(ProxyTest, LargeBodiesAreStreamed) {
  Start();
  RawClient raw(Port());
  // One small exchange first, so that memory taken to set up the path is already part of the
  // baseline.
  EXPECT_EQ(raw.Exchange("GET /echo HTTP/1.1\r\nHost: app.example\r\n\r\n").result_int(), 200);
  // 24 MiB, under a quarter of the body. Both ends and every hop between them are in this process,
  // so a single hop that stored the whole body would go far past it.
  const std::size_t limit = 24u << 20;

  std::size_t before = test::RssBytes();
  raw.Send("POST /upload HTTP/1.1\r\nHost: app.example\r\nContent-Length: " + std::to_string(k100MiB) + "\r\n\r\n");
  std::string block(1 << 20, 'u');
  // Sends the same 1 MiB block 100 times, so the sender does not hold the body either.
  for (std::uint64_t sent = 0; sent < k100MiB; sent += block.size()) raw.Send(block);
  auto up = raw.Read();
  EXPECT_EQ(up.body(), std::to_string(k100MiB));
  EXPECT_LT(test::RssBytes() - std::min(test::RssBytes(), before), limit) << "upload grew the process";

  before = test::RssBytes();
  raw.Send("GET /download HTTP/1.1\r\nHost: app.example\r\n\r\n");
  // With this body type the caller lends the parser a buffer, so the test reads 100 MiB without
  // storing it.
  http::response_parser<http::buffer_body> p;
  // Beast limits the size of a response body by default, and 100 MiB is above that limit.
  p.body_limit(boost::none);
  error_code ec;
  // Reading the head may pull in the first body bytes. They stay in the client's buffer, so each
  // later read has to use the same one.
  http::read_header(raw.Socket(), raw.Buffer(), p, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(p.get()[http::field::content_length], std::to_string(k100MiB));
  std::vector<char> buf(1 << 16);
  std::uint64_t got = 0;
  while (!p.is_done()) {
    // The parser moves the pointer on and lowers the size as it fills the buffer, so both are set
    // anew each round.
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    http::read(raw.Socket(), raw.Buffer(), p, ec);
    // Reports that the lent buffer is full while body remains, which is expected here and not a
    // failure.
    if (ec == http::error::need_buffer) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    // After a read, size is the room left over: a full buffer leaves 0 and adds 65536.
    got += buf.size() - p.get().body().size;
  }
  EXPECT_EQ(got, k100MiB);
  EXPECT_LT(test::RssBytes() - std::min(test::RssBytes(), before), limit) << "download grew the process";
}

// What the upstream has sent reaches the client while the rest is held back: an event stream's
// first event, and the head of a length-framed body whose bytes are not there yet.
TEST_F(ProxyTest, WhatIsSentReachesTheClientWhileTheRestIsHeldBack) {
  Start();
  struct Case {
    const char* path;
    const char* contentType;
    std::string before, after;  // body bytes read before and after the upstream goes on
  };
  const std::vector<Case> cases = {
      {"/sse", "text/event-stream", "data: one\n\n", "data: two\n\n"},
      {"/late-body", "", "", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto gate = std::make_shared<Gate>(runner_.Executor());
    // Set before the request goes out, as the handler picks it up as soon as it reaches its wait.
    state_->sseGate = gate;
    RawClient raw(Port());
    raw.Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: app.example\r\n\r\n");
    http::response_parser<http::buffer_body> p;
    error_code ec;
    // Returns while the gate is still closed. For /late-body this is the real check: a proxy that
    // kept the head until the first body byte would block the test here.
    http::read_header(raw.Socket(), raw.Buffer(), p, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(p.get()[http::field::content_type], c.contentType);
    // Returns the next body bytes that arrive. One read may bring only chunk framing and no body,
    // so it repeats while the buffer is untouched. The first event is 11 bytes, which leaves 245
    // of 256 free and gives a string of 11.
    auto readSome = [&] {
      char buf[256];
      p.get().body().data = buf;
      p.get().body().size = sizeof buf;
      http::read_some(raw.Socket(), raw.Buffer(), p, ec);
      while (!ec && p.get().body().size == sizeof buf && !p.is_done()) http::read_some(raw.Socket(), raw.Buffer(), p, ec);
      if (ec == http::error::need_buffer) ec = {};
      return std::string(buf, sizeof buf - p.get().body().size);
    };
    // For /late-body nothing comes before the gate opens, so a read at this point would never
    // return.
    if (!c.before.empty()) { EXPECT_EQ(readSome(), c.before); }
    gate->Open();
    EXPECT_EQ(readSome(), c.after);
  }
}

// The socket pointer and the messages are taken by value and live in the coroutine's frame, which
// keeps them valid during each write and read. A failure is returned as text, so the caller's
// comparison shows which step failed and why.
asio::awaitable<std::string> WebsocketEcho(mux::WebSocketPtr ws, std::vector<std::string> msgs) {
  std::string out;
  // Strictly one write, then one read, so the answers come back in the order of the messages.
  for (auto& m : msgs) {
    auto [wec, wn] = co_await ws->async_write(asio::buffer(m), kTuple);
    if (wec) co_return "write: " + wec.message();
    beast::flat_buffer buf;
    auto [rec, rn] = co_await ws->async_read(buf, kTuple);
    if (rec) co_return "read: " + rec.message();
    out += beast::buffers_to_string(buf.data()) + ";";
  }
  co_await ws->async_close(beast::websocket::close_code::normal, kTuple);
  co_return out;
}

TEST_F(ProxyTest, WebsocketEchoThroughTheTunnel) {
  Start();
  http::fields headers;
  headers.set("target-dns-name", "t");
  // Runs on the runner's executor while the test's thread blocks in get(), which is possible
  // because that thread is not one of those doing the work.
  auto dialed = asio::co_spawn(runner_.Executor(),
                               mux::DialWebsocket(runner_.Executor(), mux::WebsocketDialer{},
                                                        "ws://127.0.0.1:" + std::to_string(Port()) + "/ws", headers),
                               asio::use_future)
                    .get();
  ASSERT_FALSE(dialed.err) << dialed.err.Text();
  // Spawned on the socket's own executor, where its operations must run.
  auto echoed = asio::co_spawn(dialed.ws->get_executor(), WebsocketEcho(dialed.ws, {"first", std::string(200000, 'w'), "last"}),
                               asio::use_future)
                    .get();
  EXPECT_EQ(echoed, "first;" + std::string(200000, 'w') + ";last;");
  auto seen = state_->Last();
  // The dialer sent no such header, so the peer's address stands alone.
  EXPECT_EQ(seen["X-Forwarded-For"], "127.0.0.1");
  // Upgrade is hop-by-hop and would normally be dropped, but without it the upstream could not
  // accept the handshake.
  EXPECT_EQ(seen[http::field::upgrade], "websocket");
}

// A public client that goes away mid-body, in either direction, gives its virtual connection back.
TEST_F(ProxyTest, PublicClientGoneReleasesItsVirtualConnection) {
  Start();
  auto session = client_->Session();
  ASSERT_TRUE(session);
  {
    // The block is the client's lifetime: leaving it destroys the socket and closes the connection
    // in the middle of the body.
    RawClient raw(Port());
    // Announces 50000000 bytes, of which about 1 MiB follows, so the upstream is still waiting for
    // the rest when the client goes.
    raw.Send("POST /upload HTTP/1.1\r\nHost: app.example\r\nContent-Length: 50000000\r\n\r\n");
    raw.Send(std::string(1 << 20, 'p'));
    // Without first seeing the count at 1, the wait for 0 below could succeed before the request
    // had reached the tunnel.
    ASSERT_TRUE(Eventually([&] { return session->ConnectionCount() == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return session->ConnectionCount() == 0; }));
  {
    RawClient raw(Port());
    raw.Send("GET /endless HTTP/1.1\r\nHost: app.example\r\n\r\n");
    char buf[4096];
    // Waits for 4096 body and head bytes, so the download is surely under way and the count can be
    // checked without polling.
    asio::read(raw.Socket(), asio::buffer(buf));
    EXPECT_EQ(session->ConnectionCount(), 1u);
  }
  EXPECT_TRUE(Eventually([&] { return session->ConnectionCount() == 0; }));
}

// A client that leaves while the upstream has not answered yet, plain or upgrading, gives its
// virtual connection back at once; one that pipelines its next request meanwhile has not left.
TEST_F(ProxyTest, ClientLeavingBeforeTheAnswerReleasesItsVirtualConnection) {
  Start();
  auto gate = std::make_shared<Gate>(runner_.Executor());
  // Stays closed through all the cases below, so no answer can end a request and only the client's
  // leaving can bring the count back to 0.
  state_->silentGate = gate;
  auto session = client_->Session();
  ASSERT_TRUE(session);
  // A second tunnel, whose pooled upstream connections do not count in the first one's session.
  TunnelClient other(runner_.Executor(), server_->ControlPort(), "client-two",
                     std::vector<std::string>{"other.example=http://" + upstream_.Address()});
  ASSERT_TRUE(other.Connected());
  ASSERT_TRUE(Eventually([&] { return server_->Get().Multiplexer()->HasSession("client-two"); }));
  const std::string silent = "GET /silent HTTP/1.1\r\nHost: app.example\r\n\r\n";
  // name, requests answered first on the same connection, the request left waiting
  const std::vector<std::tuple<const char*, int, std::string>> cases = {
      {"plain request", 0, silent},
      {"request with a body", 0, "POST /silent HTTP/1.1\r\nHost: app.example\r\nContent-Length: 3\r\n\r\nabc"},
      {"upgrade", 0, "GET /silent HTTP/1.1\r\nHost: app.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
      // Quick answers before it, each watched for less time than it takes the watch to look
      // (from the second tunnel, whose pooled connections do not count here).
      {"after quick answers", 3, silent},
  };
  for (const auto& [name, quick, request] : cases) {
    SCOPED_TRACE(name);
    {
      RawClient raw(Port());
      for (int i = 0; i < quick; ++i) {
        EXPECT_EQ(raw.Exchange("GET /echo HTTP/1.1\r\nHost: other.example\r\n\r\n").body(), "hello");
      }
      raw.Send(request);
      // Proves that the request is waiting behind the tunnel before the client leaves at the end
      // of this block.
      ASSERT_TRUE(Eventually([&] { return session->ConnectionCount() == 1; }));
    }
    EXPECT_TRUE(Eventually([&] { return session->ConnectionCount() == 0; }));
    // Goes to the second tunnel as well: a pooled connection left in the first would upset the
    // counts of the next case.
    RawClient healthy(Port());
    EXPECT_EQ(healthy.Exchange("GET /echo HTTP/1.1\r\nHost: other.example\r\n\r\n").body(), "hello");
  }
  EXPECT_TRUE(logs_.Contains("Client closed the connection before the upstream answered"));

  // Bytes of a next request are no sign of leaving: both are answered once the upstream is.
  RawClient pipelining(Port());
  // Both requests go out in one write, so the second one's bytes are already waiting while the
  // first has no answer.
  pipelining.Send("GET /silent HTTP/1.1\r\nHost: app.example\r\n\r\nGET /echo HTTP/1.1\r\nHost: app.example\r\n\r\n");
  // Count() is tested first because Last() needs at least one recorded head.
  ASSERT_TRUE(Eventually([&] { return state_->Count() > 0 && std::string(state_->Last().target()) == "/silent" &&
                                      session->ConnectionCount() == 1; }));
  gate->Open();
  // Answers must come in the order of the requests: "late" from /silent, then "hello" from /echo.
  EXPECT_EQ(pipelining.Read().body(), "late");
  EXPECT_EQ(pipelining.Read().body(), "hello");
}

TEST_F(ProxyTest, RoundTripTraceOnRequest) {
  Start();
  RawClient raw(Port());
  raw.Exchange("GET /echo HTTP/1.1\r\nHost: app.example\r\nX-Request-Id: plain\r\n\r\n");
  // Has to be checked before the traced request, since the captured records add up and that
  // request logs this very text.
  EXPECT_FALSE(logs_.Contains("Before sending request"));
  // The value is in capitals on purpose: "TRUE" must switch the trace on too.
  raw.Exchange("GET /echo HTTP/1.1\r\nHost: app.example\r\nX-Request-Id: traced\r\nX-Corvane-Trace-Round-Trip: TRUE\r\n\r\n");
  EXPECT_TRUE(logs_.Contains("\"msg\":\"Before sending request\",\"requestId\":\"traced\",\"routeId\":\"client-one\""));
  EXPECT_TRUE(logs_.Contains("\"msg\":\"After receiving response\",\"requestId\":\"traced\",\"routeId\":\"client-one\",\"statusCode\":\"200 OK\""));
  // The header that asks for the trace is passed on to the upstream unchanged.
  EXPECT_EQ(state_->Last()["X-Corvane-Trace-Round-Trip"], "TRUE");
}

}  // namespace
}  // namespace zephlin::tunnel_server
