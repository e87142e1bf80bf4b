#include "mux/endpoint.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <gtest/gtest.h>

#include "mux/connector.hpp"
#include "support/http_harness.hpp"
#include "mux/session_manager.hpp"
#include "support/wait.hpp"

namespace zephlin::mux {
namespace {

using namespace zephlin::testing;
using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;

// Records what the session manager files and removes, so tests wait on the fact itself.
class RecordingListener final : public SessionListener {
 public:
  struct Event {
    bool added;
    std::string key;
    std::int64_t sessionKey;
  };
  void SessionAdded(const std::string& k, std::int64_t s) override { Push({true, k, s}); }
  void SessionRemoved(const std::string& k, std::int64_t s) override { Push({false, k, s}); }

  // Waits for the n-th (1-based) event matching added/key; returns its session key or -1.
  std::int64_t Wait(bool added, const std::string& key, int n = 1) {
    std::unique_lock lock(mu_);
    std::int64_t found = -1;
    cv_.wait_for(lock, kMaxWait, [&] {
      int seen = 0;
      for (auto& e : events_) {
        if (e.added == added && e.key == key && ++seen == n) {
          found = e.sessionKey;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitRemoved(std::int64_t sessionKey) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kMaxWait, [&] {
      for (auto& e : events_) {
        if (!e.added && e.sessionKey == sessionKey) return true;
      }
      return false;
    });
  }

 private:
  void Push(Event e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Test authorizer: "Authorization: Bearer good" authenticates as the X-Client-Id header;
// "X-Auth-Error" makes it fail.
AuthResult TestAuthorizer(HttpRequest& r) {
  if (r.head.count("X-Auth-Error")) return {"", false, Error::New("bad auth header")};
  auto it = r.head.find(http::field::authorization);
  if (it == r.head.end() || it->value() != "Bearer good") return {"", false, {}};
  auto id = r.head.find("X-Client-Id");
  return {id == r.head.end() ? "anonymous" : std::string(id->value()), true, {}};
}

http::fields ClientHeaders(const std::string& key) {
  http::fields h;
  h.set(http::field::authorization, "Bearer good");
  h.set("X-Client-Id", key);
  return h;
}

// A tunnel client made of the real parts: dialled websocket and a client session serving it.
// Going out of scope it does what a client does when it stops: drops its connection, awaits
// its session's end and closes the session.
struct TestClient {
  TestClient() = default;
  TestClient(TestClient&&) = default;
  TestClient& operator=(TestClient&&) = delete;
  ~TestClient() {
    if (ws) CloseOn(*ws->next_layer().Get());
    if (served.valid()) { EXPECT_EQ(served.wait_for(kMaxWait), std::future_status::ready) << "a client still serving"; }
    if (session) session->Close();
  }

  WebSocketPtr ws;
  SessionPtr session;
  std::int64_t sessionKey = -1;  // as filed on the server
  std::future<ServeResult> served;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.pingInterval = 1h;  // no keep-alive writes racing the tests' own frames
    settings_.retryWait = 100ms;
    server_ = Endpoint::New(TestAuthorizer, DefaultErrorWriter, settings_);
    server_->SetExecutor(pool_.Ex());
    server_->Sessions().AddListener(listener_);
    http_ = std::make_unique<HttpHarness>(pool_.Io(), [s = server_](ResponseWriter& w, HttpRequest& r) {
      return s->ServeHTTPWithCustomLogger(w, r, log::Root().With("test", "server"));
    });
  }
  void TearDown() override { http_.reset(); }

  WebsocketDialResult Dial(const http::fields& headers) {
    return pool_.Run(DialWebsocket(pool_.Ex(), WebsocketDialer{}, http_->Url(), headers), kMaxWait);
  }

  // Connects a client under key whose connect authorizer records name before allowing.
  TestClient Connect(const std::string& key, std::function<void()> onConnect = nullptr) {
    TestClient c;
    auto dialed = Dial(ClientHeaders(key));
    EXPECT_FALSE(dialed.err) << dialed.err.Text();
    if (dialed.err) return c;
    c.ws = dialed.ws;
    c.session = Session::NewClientSession(
        [onConnect](const std::string&, const std::string&) {
          if (onConnect) onConnect();
          return true;
        },
        c.ws, settings_);
    auto session = c.session;
    c.served = pool_.Start(asio::co_spawn(session->get_executor(), session->Serve(Context::Background()),
                                         asio::use_awaitable));
    c.sessionKey = listener_->Wait(true, key, ++added_[key]);
    EXPECT_GE(c.sessionKey, 0) << "session for " << key << " was not filed";
    return c;
  }

  // Dials through the server's dialer for key to the echo service and returns what came back.
  std::string EchoThrough(zephlin::Dialer dial, const std::string& msg) {
    return pool_.Run(testing::EchoThrough(std::move(dial), echo_.Address(), msg), kMaxWait);
  }

  static void DropTcp(const TestClient& c) { CloseOn(*c.ws->next_layer().Get()); }

  Settings settings_;
  LogCapture logs_;
  IoPool pool_;
  EchoServer echo_{pool_.Io()};
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  EndpointPtr server_;
  std::unique_ptr<HttpHarness> http_;
  std::map<std::string, int> added_;
};

TEST_F(ServerTest, ClientSessionIsFiledServedAndRemovedWhenItEnds) {
  auto c = Connect("alpha");
  EXPECT_TRUE(server_->HasSession("alpha"));
  EXPECT_FALSE(server_->HasSession("beta"));
  EXPECT_EQ(EchoThrough(server_->Dialer("alpha"), "ping through the tunnel"), "ping through the tunnel");
  EXPECT_FALSE(logs_.WaitFor({"\"msg\":\"Handling backend connection request\"", "\"test\":\"server\""}, kMaxWait).empty());

  DropTcp(c);
  ASSERT_TRUE(listener_->WaitRemoved(c.sessionKey));
  EXPECT_FALSE(server_->HasSession("alpha"));
  EXPECT_EQ(server_->Sessions().KeyCount(), 0u);
  EXPECT_EQ(EchoThrough(server_->Dialer("alpha"), "x"), "dial error: failed to find Session for client alpha");
}

TEST_F(ServerTest, OldestTunnelUnderOneKeyServesUntilRemoved) {
  std::atomic<int> viaFirst{0}, viaSecond{0};
  auto first = Connect("shared", [&] { ++viaFirst; });
  auto second = Connect("shared", [&] { ++viaSecond; });
  ASSERT_EQ(server_->Sessions().ClientSessions("shared").size(), 2u);

  EXPECT_EQ(EchoThrough(server_->Dialer("shared"), "one"), "one");
  EXPECT_EQ(EchoThrough(server_->Dialer("shared"), "two"), "two");
  EXPECT_EQ(viaFirst.load(), 2);
  EXPECT_EQ(viaSecond.load(), 0);

  DropTcp(first);
  ASSERT_TRUE(listener_->WaitRemoved(first.sessionKey));
  EXPECT_TRUE(server_->HasSession("shared"));
  EXPECT_EQ(EchoThrough(server_->Dialer("shared"), "three"), "three");
  EXPECT_EQ(viaFirst.load(), 2);
  EXPECT_EQ(viaSecond.load(), 1);
}

TEST_F(ServerTest, DialerTakenBeforeTheClientConnectsWorksOnceItHas) {
  auto dial = server_->Dialer("late");
  EXPECT_EQ(EchoThrough(dial, "early"), "dial error: failed to find Session for client late");
  auto c = Connect("late");
  EXPECT_EQ(EchoThrough(dial, "now"), "now");
  // And it follows the client to a new session after a reconnect.
  DropTcp(c);
  ASSERT_TRUE(listener_->WaitRemoved(c.sessionKey));
  auto again = Connect("late");
  EXPECT_EQ(EchoThrough(dial, "again"), "again");
}

TEST_F(ServerTest, EndOfSessionIsClassifiedByHowTheWebsocketEnded) {
  struct Case {
    const char* name;
    std::function<void(IoPool&, const WebSocketPtr&)> end;
    const char* reason;
  };
  const Case cases[] = {
      {"close frame 1000",
       [](IoPool& pool, const WebSocketPtr& ws) {
         pool.Run(asio::co_spawn(ws->get_executor(),
                                 [ws]() -> asio::awaitable<void> {
                                   co_await ws->async_close(websocket::close_reason(websocket::close_code::normal),
                                                            asio::as_tuple(asio::use_awaitable));
                                 },
                                 asio::use_awaitable),
                  kMaxWait);
       },
       "error-close-1000"},
      {"close frame 4001",
       [](IoPool& pool, const WebSocketPtr& ws) {
         pool.Run(asio::co_spawn(ws->get_executor(),
                                 [ws]() -> asio::awaitable<void> {
                                   co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"),
                                                            asio::as_tuple(asio::use_awaitable));
                                 },
                                 asio::use_awaitable),
                  kMaxWait);
       },
       "error-close-4001"},
      {"tcp dropped without close frame", [](IoPool&, const WebSocketPtr& ws) { CloseOn(*ws->next_layer().Get()); },
       "error-close-1006"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "classify" + std::to_string(n++);
    auto dialed = Dial(ClientHeaders(key));
    ASSERT_FALSE(dialed.err) << dialed.err.Text();
    auto sk = listener_->Wait(true, key);
    ASSERT_GE(sk, 0);
    c.end(pool_, dialed.ws);
    ASSERT_TRUE(listener_->WaitRemoved(sk));
    EXPECT_FALSE(logs_.WaitFor({"\"msg\":\"error in tethermux server\"", "\"statusCode\":400",
                               std::string("\"reason\":\"") + c.reason + "\"", "\"test\":\"server\""},
                              kMaxWait)
                     .empty())
        << "no record with reason " << c.reason;
    CloseOn(*dialed.ws->next_layer().Get());
  }
}

TEST_F(ServerTest, CloseAllSessionsEndsEverySessionWithAReconnectClose) {
  auto a = Connect("a");
  auto b1 = Connect("b");
  auto b2 = Connect("b");
  server_->CloseAllSessions();
  for (auto* c : {&a, &b1, &b2}) {
    ASSERT_EQ(c->served.wait_for(kMaxWait), std::future_status::ready);
    ServeResult r = c->served.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.err.Code(), websocket::error::closed) << r.err.Text();
    EXPECT_EQ(r.err.Text(), "websocket: close 1000 (normal): Closing the connection to issue client reconnect");
  }
  EXPECT_FALSE(server_->HasSession("a"));
  EXPECT_FALSE(server_->HasSession("b"));
  EXPECT_EQ(logs_.Count({"\"msg\":\"Prepare to remove all sessions\""}), 1u);
  EXPECT_FALSE(logs_.WaitFor({"\"msg\":\"Removed all sessions\"", "\"total_sessions\":2", "\"errors_during_close\":0"},
                            kMaxWait)
                   .empty());
  // The endpoints' own removals still tell the listeners once more for each session.
  for (auto* c : {&a, &b1, &b2}) EXPECT_TRUE(listener_->WaitRemoved(c->sessionKey));
}

// Every refusal, as raw bytes on the wire: status and exact body.
TEST_F(ServerTest, RefusedUpgradesAnswerWithTheirStatusAndText) {
  const std::string row1 =
      "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
  const std::string row2 =
      "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
  const std::string row3 = "websocket: the client is not using the websocket protocol: request method is not GET";
  const std::string row4 = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  const std::string row5 = "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
  const std::string row6 = "websocket: not a websocket handshake: 'Sec-WebSocket-Key' is not 16 bytes in base64";
  const std::string row7 = "websocket: the client is not using the websocket protocol: an upgrade needs HTTP/1.1";
  auto withKey = [](const std::string& key) {
    return "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
           "\r\n\r\n";
  };
  auto twice = [](const std::string& key, const std::string& reason) {
    return reason + "Error during upgrade for host [" + key + "]: " + reason;
  };

  server_->PeerID = "self";
  server_->PeerToken = "self-token";
  server_->AddPeer("ws://127.0.0.1:1/tunnel", "sib", "s3cret");

  HttpHarness failing(pool_.Io(), [s = server_](ResponseWriter& w, HttpRequest& r) { return s->ServeHTTP(w, r); });
  failing.hijackError = Error::New("hijack refused");

  const std::string auth = "Authorization: Bearer good\r\nX-Client-Id: k\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
    bool failHijack = false;
  };
  const std::vector<Case> cases = {
      {"authorizer error", "GET /tunnel HTTP/1.1\r\nHost: h\r\nX-Auth-Error: 1\r\n\r\n", 400, "bad auth header"},
      {"not authenticated", "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + upgrade + "\r\n", 401, "failed authentication"},
      {"plain GET", "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n", 400, twice("k", row1)},
      {"upgrade token missing from Connection",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + "Connection: keep-alive\r\nUpgrade: websocket\r\n\r\n", 400,
       twice("k", row1)},
      {"non-websocket upgrade",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + "Connection: Upgrade\r\nUpgrade: h2c\r\n\r\n", 400,
       twice("k", row2)},
      {"POST with upgrade headers", "POST /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + upgrade + "\r\n", 405,
       twice("k", row3)},
      {"version 8",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       400, twice("k", row4)},
      {"key missing",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, twice("k", row5)},
      {"key blank",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key:   \r\n\r\n",
       400, twice("k", row5)},
      {"key of 15 bytes", "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + withKey("dGhlIHNhbXBsZSBub25j"), 400,
       twice("k", row6)},
      {"key of 17 bytes", "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + withKey("dGhlIHNhbXBsZSBub25jZSE="), 400,
       twice("k", row6)},
      {"key not in base64", "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + withKey("dGhlIHNhbXBsZSBub25j*Q=="), 400,
       twice("k", row6)},
      {"key without padding", "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + withKey("dGhlIHNhbXBsZSBub25jZQ"), 400,
       twice("k", row6)},
      {"upgrade on HTTP/1.0", "GET /tunnel HTTP/1.0\r\nHost: h\r\n" + auth + upgrade + "\r\n", 400,
       twice("k", row7)},
      {"connection cannot be taken over", "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + upgrade + "\r\n", 500,
       "hijack refusedError during upgrade for host [k]: hijack refused", true},
      {"client sends data before the handshake completes",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\n" + auth + upgrade + "\r\n\x82\x00", 0, ""},
      {"wrong peer token falls through to the authorizer",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\nX-API-Tunnel-ID: sib\r\nX-API-Tunnel-Token: wrong\r\n" + upgrade + "\r\n",
       401, "failed authentication"},
      {"peer token of another length falls through",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\nX-API-Tunnel-ID: sib\r\nX-API-Tunnel-Token: s3cret-and-more\r\n" + auth +
           "\r\n",
       400, twice("k", row1)},
      {"only one peer header: the authorizer decides",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\nX-API-Tunnel-ID: sib\r\n" + upgrade + "\r\n", 401,
       "failed authentication"},
      {"matching peer headers name the peer, not the authorizer's key",
       "GET /tunnel HTTP/1.1\r\nHost: h\r\nx-api-tunnel-id: sib\r\nX-API-TUNNEL-TOKEN: s3cret\r\n" + auth + "\r\n", 400,
       twice("sib", row1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string response = RawExchange(c.failHijack ? failing.Address() : http_->Address(), c.request, kMaxWait);
    EXPECT_EQ(RawStatus(response), c.status) << response;
    EXPECT_EQ(RawBody(response), c.body);
  }
  EXPECT_EQ(server_->Sessions().KeyCount(), 0u);
  server_->RemovePeer("sib");
}

TEST_F(ServerTest, BurstOfRefusedUpgradesLeavesNothingBehind) {
  const std::string request =
      "GET /tunnel HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer good\r\nX-Client-Id: k\r\n"
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // One exchange first, so lazily opened descriptors (resolver, epoll) are in the baseline.
  ASSERT_EQ(RawStatus(RawExchange(http_->Address(), request, kMaxWait)), 400u);
  // The server may still be releasing that exchange's socket: the baseline is a count that
  // holds still for a moment.
  std::size_t before = OpenFdCount();
  for (auto settled = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - settled < 300ms;) {
    std::this_thread::sleep_for(20ms);
    if (auto now = OpenFdCount(); now != before) {
      before = now;
      settled = std::chrono::steady_clock::now();
    }
  }
  for (int i = 0; i < 1000; ++i) {
    std::string response = RawExchange(http_->Address(), request, kMaxWait);
    ASSERT_EQ(RawStatus(response), 400u) << "exchange " << i << ": " << response;
  }
  // The server side may still be releasing the last connection when the client sees its end.
  EXPECT_TRUE(Eventually([&] { return OpenFdCount() == before; })) << OpenFdCount() << " vs " << before;
  EXPECT_EQ(server_->Sessions().KeyCount(), 0u);
  EXPECT_FALSE(server_->HasSession("k"));
}

TEST(ErrorReason, ClassifiesByTheErrorItself) {
  struct Case {
    const char* name;
    Error err;
    unsigned closeCode;
    const char* reason;
  };
  const Case cases[] = {
      {"close frame", Error::FromCode(websocket::error::closed), 1000, "error-close-1000"},
      {"close frame with application code", Error::FromCode(websocket::error::closed), 4004, "error-close-4004"},
      {"end of stream", errors::Eof(), 0, "error-close-1006"},
      {"connection reset", Error::FromCode(asio::error::connection_reset), 0, "error-close-1006"},
      {"read deadline", Error::FromCode(make_error_code(StreamErrc::io_timeout)), 0, "error-net-timeout"},
      {"beast timeout", Error::FromCode(boost::beast::error::timeout), 0, "error-net-timeout"},
      {"other network error", Error::FromCode(asio::error::operation_aborted), 0, "error-net-other"},
      {"websocket protocol error", Error::FromCode(websocket::error::bad_opcode), 0, "error-unknown"},
      {"plain error", Error::New("wrong websocket message type"), 0, "error-unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetErrorReason(c.err, c.closeCode), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace zephlin::mux
