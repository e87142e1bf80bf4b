/*
 * Tests the tunnel client from its plain helpers (URL, handshake headers, forwarding filter) up to
 * whole sessions over loopback sockets. The ClientTunnelTest fixture runs the client on a thread
 * pool: Start spawns the connect, WaitConnected waits for its log line, EchoThroughTunnel sends
 * data by way of the server's dialer, and EndTunnel followed by Finish closes the session and
 * collects the resulting error. TunnelServer provides a real multiplexer endpoint, while
 * HandMadeServer does a bare websocket upgrade and sends bytes of the test's choosing. The proxy
 * tests put a proxy, a TLS front or a refusing port in the path.
 */
#include "tunnel_client/client.hpp"

#include <netdb.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/ssl/stream.hpp>

#include "net/tls_stream.hpp"
#include "support/refusing_port.hpp"
#include "support/proxy_servers.hpp"
#include "support/test_tls.hpp"
#include "tunnel_client/proxy_config.hpp"
#include "support/http_harness.hpp"
#include "mux/endpoint.hpp"
#include "support/wait.hpp"

namespace zephlin::tunnel_client {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;
using testing::HttpHarness;
using testing::IoPool;
using testing::LogCapture;
using tcp = asio::ip::tcp;
using testing::Eventually;
using testing::kMaxWait;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// JSON log text of a message (quotes and line feeds escaped).
std::string JsonText(std::string_view s) {
  // Other characters pass through as they are, so expected texts should hold no backslash or
  // control character besides the line feed.
  std::string out;
  for (char c : s) {
    if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

TEST(ClientTest, TunnelUrl) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : {Case{"wss://127.0.0.1:8443", "wss://127.0.0.1:8443/tunnel"},
                        Case{"ws://example.com/", "ws://example.com//tunnel"},
                        Case{"127.0.0.1:8000", "ws://127.0.0.1:8000/tunnel"},
                        Case{"w", "ws://w/tunnel"}, Case{"", "ws:///tunnel"},
                        Case{"wsx://odd", "wsx://odd/tunnel"}}) {
    EXPECT_EQ(TunnelUrl(c.url), c.want) << c.url;
  }
}

TEST(ClientTest, HandshakeHeaders) {
  Client c;
  // The empty key is the default upstream and yields a value that starts with "=". Path and query
  // travel unchanged.
  c.UpstreamMap = {{"", "http://127.0.0.1:3000"}, {"app.test", "http://127.0.0.1:4000/x?a=b"}};
  auto plain = c.CreateZephlinClientConnectionHeaders();
  std::vector<std::string> upstreams;
  for (auto& f : plain) {
    if (f.name_string() == "X-Zephlin-Upstream") upstreams.emplace_back(f.value());
  }
  EXPECT_EQ(upstreams, (std::vector<std::string>{"=http://127.0.0.1:3000", "app.test=http://127.0.0.1:4000/x?a=b"}));
  // Options that are off leave their header out altogether instead of sending "false".
  EXPECT_EQ(plain.count("X-Rewrite-Host"), 0u);
  EXPECT_EQ(plain.count("X-Disable-Certificate-Check"), 0u);
  EXPECT_EQ(plain.count(http::field::authorization), 0u);

  c.Token = "s3cret";
  c.RewriteHostHeader = true;
  c.DisableCertificateCheck = true;
  auto full = c.CreateZephlinClientConnectionHeaders();
  EXPECT_EQ(full["X-Rewrite-Host"], "true");
  EXPECT_EQ(full["X-Disable-Certificate-Check"], "true");
  EXPECT_EQ(full[http::field::authorization], "Bearer s3cret");

  // A version-4 UUID in 32 lower-case hex digits, new on every call.
  const std::regex v4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  // The pattern adds up to 12 + 1 + 3 + 1 + 15 = 32 digits, with the version at the 13th and the
  // variant at the 17th. Two distinct ids in the set show that the second call did not reuse the
  // first one's.
  std::set<std::string> ids;
  for (auto* h : {&plain, &full}) {
    ASSERT_EQ(h->count("X-Zephlin-Id"), 1u);
    std::string id((*h)["X-Zephlin-Id"]);
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST(ClientTest, StrictForwardingFilter) {
  LogCapture logs;
  // The filter takes the host and port of each target as written and drops scheme, credentials and
  // path. The entry without a port tests that no default is filled in, the mixed-case one that
  // case is kept, and the last two do not parse.
  UpstreamMap m = {{"", "http://127.0.0.1:3000"},
                   {"a", "http://localhost"},
                   {"b", "https://user:pw@[::1]:8443/path"},
                   {"c", "http://Example.COM:80"},
                   {"d", "http://bad host:1"},
                   {"e", "http://[::1"}};
  auto filter = MakeFilter(m);
  struct Case {
    std::string network, address;
    bool allowed;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:3000", true},     {"tcp", "localhost:3000", false},
      {"tcp", "127.0.0.1:3001", false},    {"udp", "127.0.0.1:3000", false},
      {"tcp", "localhost", true},          {"tcp", "localhost:80", false},
      {"tcp", "[::1]:8443", true},         {"tcp", "::1:8443", false},
      {"tcp", "Example.COM:80", true},     {"tcp", "example.com:80", false},
      {"tcp4", "127.0.0.1:3000", false},   {"TCP", "127.0.0.1:3000", false},
      {"tcp", "bad host:1", false},        {"tcp", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter(c.network, c.address), c.allowed) << c.network << " " << c.address;
  }
  // Unparseable targets are logged once, when the filter is made, and left out.
  EXPECT_EQ(logs.Count({"\"level\":\"error\"", JsonText("Error parsing: http://bad host:1, skipping.\n"), "\"error\":"}), 1u);
  EXPECT_EQ(logs.Count({JsonText("Error parsing: http://[::1, skipping.\n")}), 1u);
  // "udp" and "tcp4" each occur once in the cases, hence one line each. The pattern for "tcp"
  // below includes the closing quote, so the "tcp4" line does not match it.
  EXPECT_EQ(logs.Count({"\"level\":\"info\"", JsonText("network not allowed: \"udp\"\n")}), 1u);
  EXPECT_EQ(logs.Count({JsonText("network not allowed: \"tcp4\"\n")}), 1u);
  EXPECT_EQ(logs.Count({"network not allowed: \\\"tcp\\\""}), 0u) << "a wrong address is refused silently";

  auto all = MakeAllowsAllFilter();
  for (const Case& c : cases) EXPECT_TRUE(all(c.network, c.address));

  Client strict;
  strict.UpstreamMap = {{"", "http://127.0.0.1:3000"}};
  // Strict forwarding is on without being set. The authorizer is fetched again after the switch
  // because the setting decides which filter the call returns.
  EXPECT_FALSE(strict.GetConnectAuthorizer()("tcp", "127.0.0.1:9"));
  strict.StrictForwarding = false;
  EXPECT_TRUE(strict.GetConnectAuthorizer()("udp", "127.0.0.1:9"));
}

// A tunnel server on a loopback port: the multiplexer endpoint behind the test harness, with
// a token check that files the client under its X-Zephlin-Id.
class TunnelServer {
 public:
  explicit TunnelServer(asio::io_context& io, std::string token = "good") : token_(std::move(token)) {
    server_ = mux::Endpoint::New(
        [this](HttpRequest& r) {
          std::string auth(r.head[http::field::authorization]);
          // Returns before the head is recorded, so requests with another token leave no trace in
          // heads_.
          if (auth != "Bearer " + token_) return mux::AuthResult{"", false, {}};
          std::lock_guard lock(mu_);
          heads_.push_back(r.head);
          // The client's own id becomes the session key, which is how ClientKey finds the session
          // for Dialer and HasSession.
          return mux::AuthResult{std::string(r.head["X-Zephlin-Id"]), true, {}};
        },
        mux::DefaultErrorWriter);
    // The handler holds its own reference to the endpoint, so a request being served keeps it
    // alive.
    harness_.emplace(io, [server = server_](ResponseWriter& w, HttpRequest& r) { return server->ServeHTTP(w, r); });
  }
  ~TunnelServer() { server_->CloseAllSessions(); }
  std::string Url() const { return "ws://" + harness_->Address(); }
  unsigned short Port() const { return harness_->Port(); }
  mux::Endpoint& Mux() { return *server_; }
  // The last head that carried the token. Only those are kept: the kernel-chosen port may have
  // been another test's "closed" port a moment ago, and that test's requests can still arrive.
  http::request_header<> LastHead() {
    std::lock_guard lock(mu_);
    // Before the first accepted request this is an empty head, and ClientKey is then an empty
    // string.
    return heads_.empty() ? http::request_header<>() : heads_.back();
  }
  std::string ClientKey() { return std::string(LastHead()["X-Zephlin-Id"]); }

 private:
  std::string token_;
  mux::EndpointPtr server_;
  std::optional<HttpHarness> harness_;
  std::mutex mu_;
  std::vector<http::request_header<>> heads_;
};

class ClientTunnelTest : public ::testing::Test {
 protected:
  // Starts Connect on the pool, with a short wait after a failed attempt and frequent pings.
  std::future<Error> Start(Client& c) {
    // Start overwrites both settings, so values a test sets for them beforehand are lost.
    c.MuxSettings.retryWait = 10ms;
    c.MuxSettings.pingInterval = 50ms;
    auto fut = pool_.Start(c.ConnectAsync());
    return fut;
  }
  bool WaitConnected(const std::string& url) {
    // WaitFor gives an empty string when the line does not appear in time. The url must be the
    // client's URL as written, since "/tunnel" is appended to it as in TunnelUrl.
    return !logs_.WaitFor({"Tunnel connected to: " + url + "/tunnel"}, kMaxWait).empty();
  }
  static void EndTunnel(TunnelServer& server) {
    // Closing before the session is filed would miss it, and the client would stay connected until
    // Finish gives up.
    EXPECT_TRUE(WaitFiled(server));
    server.Mux().CloseAllSessions();
  }
  // The client's session can start before the server has filed its own end.
  static bool WaitFiled(TunnelServer& server) {
    return Eventually([&] { return server.Mux().HasSession(server.ClientKey()); });
  }
  static Error Finish(std::future<Error>& fut) {
    if (fut.wait_for(kMaxWait) != std::future_status::ready) {
      // Recorded as a failure here, because the Error returned below would otherwise satisfy a
      // test that just expects some error. Calling get() instead would block for as long as the
      // client runs.
      ADD_FAILURE() << "Connect did not return";
      return Error::New("timeout");
    }
    return fut.get();
  }
  // Opens a connection through the tunnel and echoes a line over it.
  std::string EchoThroughTunnel(TunnelServer& server, const std::string& address) {
    // Problems are returned as text, so the caller's comparison with the echoed line prints the
    // reason.
    if (!WaitFiled(server)) return "no session filed";
    auto dialer = server.Mux().Dialer(server.ClientKey());
    // The coroutine uses the captures of a temporary lambda, which lives until the end of this
    // full expression. That holds because Run blocks until the result is there; handing the same
    // coroutine to Start would leave the captures dangling.
    return pool_.Run(
        [dialer, address]() -> asio::awaitable<std::string> {
          auto dialed = co_await dialer("tcp", address, DeadlineIn(kMaxWait));
          if (dialed.err) co_return "dial failed: " + dialed.err.Text();
          StreamRef s(dialed.conn);
          std::string line = "through the tunnel\n";
          co_await asio::async_write(s, asio::buffer(line), kUse);
          std::string back(line.size(), '\0');
          // Reads exactly line.size() bytes, 19 for this line, so an echo that comes in pieces is
          // still put together.
          auto [ec, n] = co_await asio::async_read(s, asio::buffer(back), kUse);
          dialed.conn->Close();
          co_return ec ? "read failed: " + ec.message() : back;
        }(),
        kMaxWait);
  }

  // Members are destroyed in reverse order: pool_ goes before logs_, so work still on the pool
  // finds the capture in place.
  LogCapture logs_;
  IoPool pool_;
};

TEST_F(ClientTunnelTest, ConnectsServesTheAnnouncedUpstreamAndEndsWithTheSession) {
  EchoServer echo(pool_.Io());
  TunnelServer server(pool_.Io());
  Client c;
  c.URL = server.Url();
  // The second upstream is announced and counted below but not dialled, so nothing has to listen
  // on its port.
  c.UpstreamMap = {{"", "http://" + echo.Address()}, {"app.test", "http://127.0.0.1:1"}};
  c.Token = "good";
  c.RewriteHostHeader = true;
  auto fut = Start(c);
  ASSERT_TRUE(WaitConnected(c.URL));

  auto head = server.LastHead();
  EXPECT_EQ(head.target(), "/tunnel");
  EXPECT_EQ(head["X-Rewrite-Host"], "true");
  EXPECT_EQ(head.count("X-Disable-Certificate-Check"), 0u);
  EXPECT_EQ(head.count("X-Zephlin-Upstream"), 2u);
  EXPECT_EQ(server.ClientKey().size(), 32u);

  EXPECT_EQ(EchoThroughTunnel(server, echo.Address()), "through the tunnel\n");
  // A second echo shows that closing the first connection left the session usable.
  EXPECT_EQ(EchoThroughTunnel(server, echo.Address()), "through the tunnel\n");

  EndTunnel(server);
  Error err = Finish(fut);
  EXPECT_TRUE(err) << "Connect always returns an error";
  EXPECT_NE(logs_.WaitFor({"\"msg\":\"Client shutting down\""}, kMaxWait), "");
}

TEST_F(ClientTunnelTest, StrictForwardingEndsTheSessionOnAnyOtherTarget) {
  EchoServer echo(pool_.Io());
  const std::string port = echo.Address().substr(echo.Address().rfind(':') + 1);
  struct Case {
    std::string network, address;
  };
  // Each target departs from the announced one in a single part: the host name, though it means
  // the same machine, the port, or the network. The neighbouring port needs no listener, as the
  // filter compares text.
  for (const Case& refused : {Case{"tcp", "localhost:" + port}, Case{"tcp", "127.0.0.1:" + std::to_string(std::stoi(port) + 1)},
                              Case{"udp", echo.Address()}}) {
    SCOPED_TRACE(refused.network + " " + refused.address);
    TunnelServer server(pool_.Io());
    Client c;
    c.URL = server.Url();
    c.UpstreamMap = {{"", "http://" + echo.Address()}};
    c.Token = "good";
    auto fut = Start(c);
    ASSERT_TRUE(WaitConnected(c.URL));
    // An allowed target works first, so the end of the session can be put down to the refused one.
    EXPECT_EQ(EchoThroughTunnel(server, echo.Address()), "through the tunnel\n");

    ASSERT_TRUE(WaitFiled(server));
    auto dialer = server.Mux().Dialer(server.ClientKey());
    auto dialFut = pool_.Start(dialer(refused.network, refused.address, DeadlineIn(kMaxWait)));
    // There is no EndTunnel here: the refusal itself has to make Connect return.
    Error err = Finish(fut);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("connect not allowed"), std::string::npos) << err.Text();
    ASSERT_EQ(dialFut.wait_for(kMaxWait), std::future_status::ready);
    auto dialed = dialFut.get();
    // Both outcomes are valid: the dial may report the error itself, or it may hand out a
    // connection that then fails on its first read.
    if (!dialed.err) {
      // The CONNECT went out before the refusal; the connection ends with the session.
      char c;
      auto [ec, n] = pool_.Run(dialed.conn->async_read_some(asio::buffer(&c, 1), kUse), kMaxWait);
      EXPECT_TRUE(ec);
      dialed.conn->Close();
    }
  }
  // logs_ spans all rounds, and one of them uses "udp", hence a single line. A wrong address adds
  // none.
  EXPECT_EQ(logs_.Count({JsonText("network not allowed: \"udp\"\n")}), 1u);
}

TEST_F(ClientTunnelTest, WithoutStrictForwardingAnyTargetIsServed) {
  EchoServer announced(pool_.Io()), other(pool_.Io());
  TunnelServer server(pool_.Io());
  Client c;
  c.URL = server.Url();
  c.UpstreamMap = {{"", "http://" + announced.Address()}};
  c.Token = "good";
  c.StrictForwarding = false;
  auto fut = Start(c);
  ASSERT_TRUE(WaitConnected(c.URL));
  // `other` is missing from UpstreamMap, so this echo can succeed just because the filter lets it
  // through.
  EXPECT_EQ(EchoThroughTunnel(server, other.Address()), "through the tunnel\n");
  EndTunnel(server);
  Finish(fut);
}

TEST_F(ClientTunnelTest, WrongTokenIsABadHandshake) {
  TunnelServer server(pool_.Io(), "good");
  // "bad" arrives as "Bearer bad", while an empty token sends no Authorization header; the server
  // turns both away.
  for (std::string token : {"bad", ""}) {
    SCOPED_TRACE(token);
    Client c;
    c.URL = server.Url();
    c.UpstreamMap = {{"", "http://127.0.0.1:3000"}};
    c.Token = token;
    auto fut = Start(c);
    // Connect has to return by itself with the handshake error rather than keep retrying.
    Error err = Finish(fut);
    EXPECT_TRUE(err.Is(errors::BadHandshake())) << err.Text();
  }
  EXPECT_NE(logs_.WaitFor({"Failed to connect to proxy. Response status: 401", "failed authentication"}, kMaxWait), "");
}

std::string WebsocketAccept(std::string_view key) {
  // The answer RFC 6455 asks for: the client's key joined with the protocol's fixed GUID, hashed
  // with SHA-1 and put in Base64. The 20-byte digest gives 28 characters, well within out.
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Accepts the upgrade by hand, sends the given bytes, then stays silent (no pongs) until the
// client goes away.
class HandMadeServer {
 public:
  HandMadeServer(asio::io_context& io, std::string after) {
    // The handler owns copies of `after` and of the shared Taken, so it does not refer back to
    // this object. taken_ is declared before harness_ and is therefore already set when captured.
    harness_.emplace(io, [after, taken = taken_](ResponseWriter& w, HttpRequest& r) -> asio::awaitable<void> {
      std::shared_ptr<ByteStream> s;
      std::string buffered;
      if (w.Hijack(s, buffered)) co_return;
      // Registered before the answer goes out, so DropConnections can reach the stream once the
      // client counts as connected.
      taken->Add(s);
      // `after` goes out in the same write as the 101 response, so the client may receive both in
      // one read.
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + WebsocketAccept(r.head["Sec-WebSocket-Key"]) + "\r\n\r\n" + after;
      StreamRef ref(s);
      co_await asio::async_write(ref, asio::buffer(answer), kUse);
      char sink[4096];
      // Reads and discards what the client sends, pings included, until the stream fails; nothing
      // is written back.
      for (;;) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), kUse);
        if (ec) break;
      }
      s->Close();
    });
  }
  std::string Url() const { return "ws://" + harness_->Address(); }
  // Drops every connection it took over, as a server that goes away does.
  void DropConnections() { taken_->CloseAll(); }

 private:
  struct Taken {
    std::mutex mu;
    std::vector<std::shared_ptr<ByteStream>> streams;
    void Add(std::shared_ptr<ByteStream> s) {
      std::lock_guard lock(mu);
      streams.push_back(std::move(s));
    }
    void CloseAll() {
      std::vector<std::shared_ptr<ByteStream>> all;
      {
        std::lock_guard lock(mu);
        // The streams are taken out under the lock and closed after it is released, so Add is not
        // held up meanwhile and a second call finds an empty list.
        all.swap(streams);
      }
      for (auto& s : all) testing::CloseOn(*s);
    }
  };
  std::shared_ptr<Taken> taken_ = std::make_shared<Taken>();
  std::optional<HttpHarness> harness_;
};

TEST_F(ClientTunnelTest, GarbageAfterTheUpgradeEndsTheSessionWithAnError) {
  // The length is passed explicitly so that the string does not depend on where a zero byte ends
  // the literal. No token is needed, as this server checks none.
  HandMadeServer server(pool_.Io(), std::string("\x0f\xff\xff\xff garbage that is no frame", 30));
  Client c;
  c.URL = server.Url();
  c.UpstreamMap = {{"", "http://127.0.0.1:3000"}};
  auto fut = Start(c);
  Error err = Finish(fut);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(errors::BadHandshake())) << "the upgrade itself succeeded";
  EXPECT_FALSE(err.Text().empty());
  EXPECT_NE(logs_.WaitFor({"\"msg\":\"Tethermux proxy error\""}, kMaxWait), "");
}

TEST_F(ClientTunnelTest, PongWatchWarnsWhenTheServerStopsAnswering) {
  // With nothing to send after the upgrade, the server merely leaves the pings unanswered.
  HandMadeServer silent(pool_.Io(), "");
  Client c;
  c.URL = silent.Url();
  c.UpstreamMap = {{"", "http://127.0.0.1:3000"}};
  // Short times make the warning come up, and come again, within the test's wait.
  c.DialerOptions.pongTiming = {20ms, 150ms};
  auto fut = Start(c);
  ASSERT_TRUE(WaitConnected(c.URL));
  EXPECT_NE(logs_.WaitFor({"\"level\":\"error\"", "Did not receive Pong message in "}, kMaxWait), "");
  // This text needs at least a second without a pong, so it cannot come from the first early
  // warning.
  EXPECT_NE(logs_.WaitFor({"Did not receive Pong message in 1 seconds"}, kMaxWait), "")
      << "later warnings count the seconds since the last pong";
  // The silent server does not hang up by itself, so Connect needs this to return.
  silent.DropConnections();
  EXPECT_TRUE(Finish(fut)) << "Connect always returns an error";
}

TEST_F(ClientTunnelTest, PongsOfARealServerAreSeen) {
  TunnelServer server(pool_.Io());
  // Made here and passed in through DialerOptions, so the test can read the watcher the connection
  // uses. Its initial time is the baseline: a later value means that a pong was seen.
  auto watcher = PongMessageWatcher::New(pool_.Ex(), Context::Background(), LogPongNotReceived);
  const auto created = watcher->PongReceiveTime();
  Client c;
  c.URL = server.Url();
  c.UpstreamMap = {{"", "http://127.0.0.1:3000"}};
  c.Token = "good";
  c.DialerOptions.watcher = watcher;
  auto fut = Start(c);
  ASSERT_TRUE(WaitConnected(c.URL));
  EXPECT_TRUE(Eventually([&] { return watcher->IsRunning() && watcher->PongReceiveTime() > created; }));
  EndTunnel(server);
  Finish(fut);
}

// The machine's own host name when it resolves to a loopback address: a server name that the
// proxy rules do not treat as local, reachable without leaving the machine.
std::string LoopbackHostName() {
  char name[256] = {};
  // The last byte of the zeroed buffer is held back, so the name stays terminated even if it is
  // cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return {};
  bool loopback = true;
  for (auto* p = res; p; p = p->ai_next) {
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
    loopback = loopback && (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
  }
  ::freeaddrinfo(res);
  std::string n(name);
  // "localhost" is rejected as well, because the proxy rules treat it as local and would go
  // direct. Callers skip their test on an empty result.
  return loopback && n != "localhost" ? n : std::string();
}

TEST_F(ClientTunnelTest, DialsThroughARealHttpProxy) {
  const std::string host = LoopbackHostName();
  if (host.empty()) GTEST_SKIP() << "the host name does not resolve to a loopback address";
  testing::Tinyproxy proxy;
  ASSERT_TRUE(proxy.Ready());
  EchoServer echo(pool_.Io());
  TunnelServer server(pool_.Io());
  Client c;
  // Uses the host name because a loopback address in the URL would bypass the proxy.
  c.URL = "ws://" + host + ":" + std::to_string(server.Port());
  c.UpstreamMap = {{"", "http://" + echo.Address()}};
  c.Token = "good";
  c.HTTPProxy = "http://" + proxy.Address();
  c.HTTPSProxy = "http://127.0.0.1:1";  // only for wss://
  auto fut = Start(c);
  ASSERT_TRUE(WaitConnected(c.URL));
  // The count comes from a thread that reads the proxy's log and can lag behind the connection, so
  // it is polled. The value 1 shows that the tunnel took this route, once.
  EXPECT_TRUE(Eventually([&] { return proxy.Connects() == 1; }));
  EXPECT_EQ(EchoThroughTunnel(server, echo.Address()), "through the tunnel\n");
  EndTunnel(server);
  Finish(fut);
}

TEST_F(ClientTunnelTest, DialsWssThroughARealHttpProxy) {
  const std::string host = LoopbackHostName();
  if (host.empty()) GTEST_SKIP() << "the host name does not resolve to a loopback address";
  testing::Tinyproxy proxy;
  ASSERT_TRUE(proxy.Ready());
  EchoServer echo(pool_.Io());
  TunnelServer server(pool_.Io());
  // The certificate has to name the host the client dials, as that is the name it verifies.
  auto cert = test::MakeSelfSignedCert(host, "DNS:" + host);
  // The bytes travel from the client through the proxy's CONNECT tunnel to this front, which
  // removes the TLS and passes plain websocket traffic to the server.
  testing::TlsFront front(pool_.Io(), test::MakeServerTlsContext(cert), "127.0.0.1:" + std::to_string(server.Port()));
  Client c;
  c.URL = "wss://" + host + ":" + std::to_string(front.Port());
  c.UpstreamMap = {{"", "http://" + echo.Address()}};
  c.Token = "good";
  c.HTTPProxy = "http://127.0.0.1:1";  // only for ws://
  c.HTTPSProxy = "http://" + proxy.Address();
  c.DialerOptions.tls = MakeClientTlsContext();
  // The self-signed certificate is its own root; without it here the client would reject the
  // handshake.
  c.DialerOptions.tls->add_certificate_authority(asio::buffer(cert.certPem));
  auto fut = Start(c);
  ASSERT_TRUE(WaitConnected(c.URL));
  EXPECT_TRUE(Eventually([&] { return proxy.Connects() == 1; }));
  EXPECT_EQ(EchoThroughTunnel(server, echo.Address()), "through the tunnel\n");
  EndTunnel(server);
  Finish(fut);
}

TEST_F(ClientTunnelTest, DialsThroughSocks5) {
  const std::string host = LoopbackHostName();
  if (host.empty()) GTEST_SKIP() << "the host name does not resolve to a loopback address";
  // With a user set, the server accepts username/password and nothing else, so a connection proves
  // that the credentials in the proxy URL were sent.
  testing::Socks5Server socks(pool_.Io(), "u", "p");
  TunnelServer server(pool_.Io());
  Client c;
  c.URL = "ws://" + host + ":" + std::to_string(server.Port());
  c.UpstreamMap = {{"", "http://127.0.0.1:3000"}};
  c.Token = "good";
  c.HTTPProxy = "socks5://u:p@" + socks.Address();
  auto fut = Start(c);
  ASSERT_TRUE(WaitConnected(c.URL));
  // The target arrives as the name and not as an address, so resolving it was left to the proxy.
  EXPECT_EQ(socks.LastTarget(), host + ":" + std::to_string(server.Port()));
  EndTunnel(server);
  Finish(fut);
}

TEST_F(ClientTunnelTest, ProxyBypassGoesDirect) {
  const std::string host = LoopbackHostName();
  if (host.empty()) GTEST_SKIP() << "the host name does not resolve to a loopback address";
  // A proxy that nothing listens on: a dial that used it would be refused.
  zephlin::testing::RefusingPort held;
  const std::string dead = "http://" + held.Address();
  TunnelServer server(pool_.Io());
  const std::string port = std::to_string(server.Port());
  struct Case {
    const char* name;
    std::string url, noProxy;
    bool direct;
  };
  // The direct cases cover a list with a space after its comma, the wildcard, and a loopback
  // address with no list at all. The last one checks the opposite, that an unrelated entry does
  // not switch the proxy off.
  const Case cases[] = {
      {"no-proxy names the host", "ws://" + host + ":" + port, "other.test, " + host, true},
      {"no-proxy star", "ws://" + host + ":" + port, "*", true},
      {"loopback address", "ws://127.0.0.1:" + port, "", true},
      {"no match uses the proxy", "ws://" + host + ":" + port, "other.test", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    c.URL = k.url;
    c.UpstreamMap = {{"", "http://127.0.0.1:3000"}};
    c.Token = "good";
    c.HTTPProxy = dead;
    c.NoProxy = k.noProxy;
    auto fut = Start(c);
    if (k.direct) {
      ASSERT_TRUE(WaitConnected(c.URL));
      // ClientKey follows the newest accepted head, so each round waits for and closes its own
      // session on the shared server.
      EndTunnel(server);
      Finish(fut);
    } else {
      Error err = Finish(fut);
      ASSERT_TRUE(err);
      // The server itself is reachable, so the error must name the proxy to show that the dial
      // went there.
      EXPECT_NE(err.Text().find("proxy 127.0.0.1:"), std::string::npos) << err.Text();
    }
  }
}

TEST_F(ClientTunnelTest, CgiEnvironmentRefusesTheHttpProxy) {
  TunnelServer server(pool_.Io());
  ::setenv("REQUEST_METHOD", "GET", 1);
  Client c;
  c.URL = server.Url();
  c.UpstreamMap = {{"", "http://127.0.0.1:3000"}};
  c.Token = "good";
  // The URL is a loopback address, which would normally go direct; the refusal is expected all the
  // same, so it cannot depend on the proxy being needed.
  c.HTTPProxy = "http://127.0.0.1:1";
  auto fut = Start(c);
  // The variable stays set until Connect has returned, because the client runs on the pool and may
  // read it at any point before that. It is removed afterwards so that later tests in this process
  // can use a proxy.
  Error err = Finish(fut);
  ::unsetenv("REQUEST_METHOD");
  EXPECT_TRUE(err.Is(CgiProxyRefused())) << err.Text();
}

}  // namespace
}  // namespace zephlin::tunnel_client
