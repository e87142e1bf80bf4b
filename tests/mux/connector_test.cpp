/*
 * Connects real websocket clients to an in-process server and checks how a connection attempt or a
 * session ends. The fixture joins an Endpoint, guarded by Gate, to an HTTP harness on the same
 * IoPool, and captures the log. The tests then look at three things: the returned Error, the log
 * records and whether the server still has session "c". Client and server work on the pool while
 * the test thread waits, so server state is polled with Eventually and shared data is locked.
 */
#include "mux/connector.hpp"

#include <gtest/gtest.h>

#include "support/refusing_port.hpp"
#include "support/http_harness.hpp"
#include "mux/endpoint.hpp"
#include "mux/session_manager.hpp"
#include "support/wait.hpp"

namespace zephlin::mux {
namespace {

using namespace zephlin::testing;
using namespace std::chrono_literals;

// Authenticates "Authorization: Bearer good" as client "c"; remembers the last X-Extra header.
struct Gate {
  std::mutex mu;
  std::string extra;
  // The header is stored before the credentials are checked, so a refused request overwrites it
  // too. The inner block keeps the lock just for that write. An absent header is stored as an
  // empty string.
  AuthResult operator()(HttpRequest& r) {
    {
      std::lock_guard lock(mu);
      auto it = r.head.find("X-Extra");
      extra = it == r.head.end() ? "" : std::string(it->value());
    }
    auto it = r.head.find(http::field::authorization);
    if (it == r.head.end() || it->value() != "Bearer good") return {"", false, {}};
    return {"c", true, {}};
  }
};

http::fields GoodHeaders() {
  http::fields h;
  h.set(http::field::authorization, "Bearer good");
  h.set("X-Extra", "extra value");
  return h;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Far longer than a test runs, so pings play no part in the results.
    settings_.pingInterval = 1h;
    settings_.retryWait = 50ms;
    // The handler captures the shared pointer, as Gate holds a mutex and cannot be copied. The
    // test can thus read the same object that the server writes to.
    server_ = Endpoint::New([g = gate_](HttpRequest& r) { return (*g)(r); }, DefaultErrorWriter, settings_);
    http_ = std::make_unique<HttpHarness>(pool_.Io(), [s = server_](ResponseWriter& w, HttpRequest& r) {
      return s->ServeHTTP(w, r);
    });
  }
  // Takes the harness down first, while the pool it runs on and the server it calls are still
  // alive.
  void TearDown() override { http_.reset(); }

  static ConnectAuthorizer AllowAll() {
    return [](const std::string&, const std::string&) { return true; };
  }

  Settings settings_;
  LogCapture logs_;
  IoPool pool_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  EndpointPtr server_;
  std::unique_ptr<HttpHarness> http_;
};

TEST_F(ClientTest, RefusedUpgradeLogsTheAnswerAndReturnsTheBadHandshake) {
  // The empty header set has no Authorization, so Gate refuses and the server answers 401. The
  // client must both log that answer and return an error that still matches BadHandshake.
  Error err = pool_.Run(ClientConnect(Context::Background(), http_->Url(), http::fields{}, nullptr, AllowAll(), nullptr,
                                      settings_),
                       kMaxWait);
  EXPECT_TRUE(err.Is(errors::BadHandshake())) << err.Text();
  EXPECT_FALSE(logs_.WaitFor({"\"msg\":\"Failed to connect to proxy. Response status: 401 - 401 Unauthorized. "
                             "Response body: failed authentication\"",
                             "\"error\":\"websocket: bad handshake\""},
                            kMaxWait)
                   .empty());
  EXPECT_EQ(logs_.Count({"\"msg\":\"Tethermux proxy error\"", "\"error\":\"websocket: bad handshake\""}), 1u);
  EXPECT_EQ(logs_.Count({"\"msg\":\"Connecting to proxy\"", "\"url\":\"" + http_->Url() + "\""}), 1u);
}

TEST_F(ClientTest, DialFailuresWithoutAnAnswer) {
  // A port nobody listens on, and a listener that accepts but never answers.
  zephlin::testing::RefusingPort closed;
  const std::string closedAddress = closed.Address();
  // Port 0 lets the system choose a free port. Nothing ever calls accept: the system completes the
  // TCP connection by itself from the listen queue, so the dial succeeds and the upgrade request
  // stays unanswered.
  tcp::acceptor silent(pool_.Io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen();
  const std::string silentUrl = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/tunnel";

  WebsocketDialer quick;
  quick.handshakeTimeout = 300ms;
  struct Case {
    const char* name;
    std::string url;
    const WebsocketDialer* dialer;
    std::string errorPart;
  };
  const Case cases[] = {
      {"nothing listens", "ws://" + closedAddress + "/tunnel", nullptr, "Connection refused"},
      {"server never answers the handshake", silentUrl, &quick, "i/o timeout"},
      {"not a websocket URL", "http://" + closedAddress + "/tunnel", nullptr, "malformed ws or wss URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log capture lasts for the whole test, so each row compares against the count taken just
    // before it.
    const auto before = logs_.Count({"\"msg\":\"Failed to connect to proxy. Empty dialer response\""});
    Error err = pool_.Run(ClientConnect(Context::Background(), c.url, http::fields{}, c.dialer, AllowAll(), nullptr,
                                        settings_),
                         kMaxWait);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.errorPart), std::string::npos) << err.Text();
    EXPECT_FALSE(err.Is(errors::BadHandshake()));
    EXPECT_EQ(logs_.Count({"\"msg\":\"Failed to connect to proxy. Empty dialer response\""}), before + 1);
  }
}

TEST_F(ClientTest, CancelledContextEndsTheSessionWithoutAnError) {
  auto ctx = Context::Background();
  std::promise<SessionPtr> connected;
  // The promise is captured by reference and can be set once, so this callback must run a single
  // time and before the test function returns.
  OnConnect onConnect = [&connected](ContextPtr, SessionPtr s) -> asio::awaitable<Error> {
    connected.set_value(s);
    co_return Error();
  };
  // Started rather than run to completion, because the client call lasts until the context is
  // cancelled further down.
  auto result = pool_.Start(ClientConnect(ctx, http_->Url(), GoodHeaders(), nullptr, AllowAll(), onConnect, settings_));
  auto fut = connected.get_future();
  ASSERT_EQ(fut.wait_for(kMaxWait), std::future_status::ready);
  EXPECT_TRUE(fut.get()->IsClient());
  ASSERT_TRUE(Eventually([&] { return server_->HasSession("c"); }));
  {
    std::lock_guard lock(gate_->mu);
    EXPECT_EQ(gate_->extra, "extra value");
  }
  ctx->Cancel();
  ASSERT_EQ(result.wait_for(kMaxWait), std::future_status::ready);
  // An empty Error converts to false. Cancelling is an ordinary end: the reason appears in the
  // "Proxy done" record and is not returned.
  EXPECT_FALSE(result.get());
  EXPECT_EQ(logs_.Count({"\"msg\":\"Proxy done\"", "\"err\":\"context canceled\"", "\"url\":\"" + http_->Url() + "\""}),
            1u);
  EXPECT_EQ(logs_.Count({"\"msg\":\"Tethermux proxy error\""}), 0u);
  // The websocket's connection is closed, so the server's session ends too.
  EXPECT_TRUE(Eventually([&] { return !server_->HasSession("c"); }));
}

TEST_F(ClientTest, SessionEndsWithTheFirstReportedError) {
  struct Case {
    const char* name;
    bool failOnConnect;
    std::string errorPart;
  };
  const Case cases[] = {
      {"on-connect callback fails", true, "on-connect refused"},
      {"server drops every session", false, "Closing the connection to issue client reconnect"},
  };
  // The server files its session only after the client has its answer, so a client that gives
  // up at once can be done before its session is filed: each case waits until the server has
  // ended this case's session, so that the next case's "c" is its own.
  const std::vector<std::string> serverSessionEnded = {"\"msg\":\"error in tethermux server\""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto endedBefore = logs_.Count(serverSessionEnded);
    // A coroutine lambda reads its captures from the lambda object, not from its own frame, so
    // that object has to outlive the coroutine.
    OnConnect onConnect = [fail = c.failOnConnect](ContextPtr, SessionPtr) -> asio::awaitable<Error> {
      co_return fail ? Error::New("on-connect refused") : Error();
    };
    auto result = pool_.Start(ConnectToProxy(Context::Background(), http_->Url(), GoodHeaders(), AllowAll(), nullptr,
                                            onConnect, settings_));
    if (!c.failOnConnect) {
      // Closing before the session is filed would find nothing to close, and the client would stay
      // connected until the wait below failed.
      ASSERT_TRUE(Eventually([&] { return server_->HasSession("c"); }));
      server_->CloseAllSessions();
    }
    ASSERT_EQ(result.wait_for(kMaxWait), std::future_status::ready);
    Error err = result.get();
    EXPECT_NE(err.Text().find(c.errorPart), std::string::npos) << err.Text();
    ASSERT_TRUE(Eventually([&] { return logs_.Count(serverSessionEnded) == endedBefore + 1; }));
    EXPECT_TRUE(Eventually([&] { return !server_->HasSession("c"); }));
  }
}

TEST_F(ClientTest, DialerHooksCarryTheConnection) {
  // Held by shared pointer, since the hooks keep their own reference and may be called on pool
  // threads.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
    void Add(std::string s) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(s));
    }
  };
  auto seen = std::make_shared<Seen>();
  auto ex = pool_.Ex();
  WebsocketDialer direct;
  direct.netDial = [seen, ex](std::string address, Deadline d) {
    seen->Add("net " + address);
    return DialTcp(ex, address, d);
  };
  WebsocketDialer proxied;
  proxied.proxy = [seen](const boost::urls::url& u) -> std::pair<std::optional<boost::urls::url>, Error> {
    seen->Add("choose " + std::string(u.buffer()));
    return {boost::urls::url("http://proxy.test:3128"), {}};
  };
  // Records the proxy it was told to use but dials the target directly, so the handshake reaches
  // the harness although no proxy is running.
  proxied.proxyDial = [seen, ex](const boost::urls::url& proxyUrl, std::string target, Deadline d) {
    seen->Add("via " + std::string(proxyUrl.buffer()) + " to " + target);
    return DialTcp(ex, target, d);
  };
  WebsocketDialer refusingProxy;
  refusingProxy.proxy = [](const boost::urls::url&) -> std::pair<std::optional<boost::urls::url>, Error> {
    return {std::nullopt, Error::New("invalid proxy setting")};
  };

  const std::string addr = http_->Address();
  struct Case {
    const char* name;
    const WebsocketDialer* dialer;
    std::vector<std::string> calls;
    std::string err;
  };
  // The proxy chooser is expected to see the address with an http scheme, although the dialled URL
  // is a websocket one. The failing chooser records nothing, so its list stays empty and its error
  // must come back unchanged.
  const Case cases[] = {
      {"raw dial hook", &direct, {"net " + addr}, ""},
      {"proxy chosen", &proxied,
       {"choose http://" + addr + "/tunnel", "via http://proxy.test:3128 to " + addr}, ""},
      {"proxy chooser fails", &refusingProxy, {}, "invalid proxy setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block; the hooks take the same mutex during the dial, so holding
      // it would block them.
      std::lock_guard lock(seen->mu);
      seen->calls.clear();
    }
    auto r = pool_.Run(DialWebsocket(pool_.Ex(), *c.dialer, http_->Url(), GoodHeaders()), kMaxWait);
    EXPECT_EQ(r.err.Text(), c.err);
    // ws is null when the dial failed. Otherwise the socket is closed here, so that the server's
    // side ends as well.
    if (r.ws) CloseOn(*r.ws->next_layer().Get());
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->calls, c.calls);
  }
}

}  // namespace
}  // namespace zephlin::mux
