/*
 * Runs servers and tunnel clients against each other and checks what shows from outside: HTTP
 * answers, handshake results, registered domains and log records. Control requests are written as
 * raw HTTP, so odd header spacing and paths arrive as given. The callback passed to RunningServer
 * sets the options a test needs; left alone, the server asks for no token and one listener serves
 * both control and data.
 */
#include "tunnel_server/server.hpp"

#include <gtest/gtest.h>

#include "support/server_support.hpp"
#include "support/wait.hpp"

namespace zephlin::tunnel_server {
namespace {

using namespace testing;

// An empty auth leaves the Authorization header out altogether instead of sending it blank, which
// is how the cases without a token are made.
std::string Request(const std::string& method, const std::string& target, const std::string& auth = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: control\r\n";
  if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
  return r + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  IoRunner runner_{4};
  LogCapture logs_;
};

// The control API with its token required: every answer the table names, and none of the
// guarded routes answers without the exact bearer token.
TEST_F(ServerTest, ControlApiTable) {
  RunningServer server(runner_.Executor(), [](Server& s) {
    s.DisableMiddlewareAuth = false;
    s.MiddlewareToken = "mw-token";
  });
  // The part before the equals sign is the domain, so the third mapping registers the empty one.
  // They are given out of order to show that the reply lists them sorted, with the empty domain
  // first and a.example last.
  TunnelClient client(runner_.Executor(), server.ControlPort(), "client-a",
                      {"a.example=http://127.0.0.1:1", "<b>&=http://127.0.0.1:2", "=http://127.0.0.1:3"});
  ASSERT_TRUE(client.Connected());
  const std::string domains = "{\"activeDomains\":[\"\",\"\\u003cb\\u003e\\u0026\",\"a.example\"]}\n";
  struct Case {
    const char* name;
    std::string method, target, auth;
    unsigned status;
    std::string body;
  };
  // The header must match byte for byte, so case, spacing and length have their own rows. Path and
  // method are settled before the token: GET on sessions without one gives 405, not 401. The 401
  // and 405 answers have an empty body, the 404 answers a fixed text.
  const std::vector<Case> cases = {
      {"domains with token", "GET", "/internal/domains", "Bearer mw-token", 200, domains},
      {"domains without token", "GET", "/internal/domains", "", 401, ""},
      {"scheme word in lower case", "GET", "/internal/domains", "bearer mw-token", 401, ""},
      {"one character more", "GET", "/internal/domains", "Bearer mw-tokenX", 401, ""},
      {"one character less", "GET", "/internal/domains", "Bearer mw-toke", 401, ""},
      {"two spaces", "GET", "/internal/domains", "Bearer  mw-token", 401, ""},
      {"sessions without token", "DELETE", "/internal/sessions", "", 401, ""},
      {"sessions with the tunnel token's shape", "DELETE", "/internal/sessions", "Bearer wrong", 401, ""},
      {"wrong method on sessions asks no token", "GET", "/internal/sessions", "", 405, ""},
      {"wrong method on domains asks no token", "POST", "/internal/domains", "", 405, ""},
      {"unknown route asks no token", "GET", "/internal/nothing", "", 404, "404 page not found"},
      {"subtree root", "GET", "/internal/", "", 404, "404 page not found"},
      {"trailing slash is another path", "GET", "/internal/domains/", "Bearer mw-token", 404, "404 page not found"},
  };
  RawClient raw(server.ControlPort());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = raw.Exchange(Request(c.method, c.target, c.auth));
    EXPECT_EQ(resp.result_int(), c.status);
    EXPECT_EQ(resp.body(), c.body);
    if (c.status == 200) { EXPECT_EQ(resp[http::field::content_type], "application/json"); }
  }
  // The path without its final slash redirects to the subtree root, and the query string must
  // survive.
  auto redirect = raw.Exchange(Request("GET", "/internal?x=1"));
  EXPECT_EQ(redirect.result_int(), 301);
  EXPECT_EQ(redirect[http::field::location], "/internal/?x=1");

  // DELETE with the token drops the tunnel; the routes go once its session has ended.
  auto del = raw.Exchange(Request("DELETE", "/internal/sessions", "Bearer mw-token"));
  EXPECT_EQ(del.result_int(), 204);
  EXPECT_EQ(del.body(), "");
  EXPECT_TRUE(logs_.Contains("\"msg\":\"Close all sessions called\""));
  // The client can see its session end before the server has dropped the connection from its
  // count, so the count is polled first. Reading the domains straight away could still show the
  // old routes.
  client.Wait();
  EXPECT_TRUE(Eventually([&] { return server.Get().GetNumberOfActiveConnections() == 0; }));
  EXPECT_EQ(raw.Exchange(Request("GET", "/internal/domains", "Bearer mw-token")).body(), "{\"activeDomains\":[]}\n");
}

TEST_F(ServerTest, ControlApiWithoutAuthentication) {
  RunningServer server(runner_.Executor(), [](Server&) {});
  RawClient raw(server.ControlPort());
  EXPECT_EQ(raw.Exchange(Request("DELETE", "/internal/sessions")).result_int(), 204);
  auto domains = raw.Exchange(Request("GET", "/internal/domains"));
  EXPECT_EQ(domains.result_int(), 200);
  EXPECT_EQ(domains.body(), "{\"activeDomains\":[]}\n");
}

TEST_F(ServerTest, TunnelTokenDecidesTheHandshake) {
  RunningServer server(runner_.Executor(), [](Server& s) { s.Token = "tunnel-secret"; });
  TunnelClient good(runner_.Executor(), server.ControlPort(), "good", {"good.example=http://127.0.0.1:1"},
                    "tunnel-secret");
  ASSERT_TRUE(good.Connected());
  struct Case {
    const char* name;
    std::string id;
    std::string token;
  };
  const std::vector<Case> refused = {
      {"wrong token", "other", "nope"},
      {"no token", "other2", ""},
      {"token with one more character", "other3", "tunnel-secretX"},
      // A refused handshake naming a connected client's id must leave that client's routes.
      {"refused with the id of a connected client", "good", "wrong"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The domain is built from the id, so the last case asks for good.example, which the connected
    // client holds. A refusal that cleaned up by id or by domain would show in the checks after
    // the loop.
    TunnelClient bad(runner_.Executor(), server.ControlPort(), c.id, {c.id + ".example=http://127.0.0.1:1"}, c.token,
                     false);
    Error err = bad.Wait();
    EXPECT_TRUE(err.Is(errors::BadHandshake())) << err.Text();
  }
  EXPECT_EQ(server.Get().Router().GetActiveDomains(), std::vector<std::string>{"good.example"});
  EXPECT_EQ(server.Get().GetNumberOfActiveConnections(), 1u);

  // A valid token without any usable mapping registers nothing and is refused too.
  TunnelClient noMapping(runner_.Executor(), server.ControlPort(), "nomap", {"no-equals-sign"}, "tunnel-secret", false);
  EXPECT_TRUE(noMapping.Wait().Is(errors::BadHandshake()));
}

TEST_F(ServerTest, EmptyTokenAcceptsAnyClient) {
  RunningServer server(runner_.Executor(), [](Server&) {});
  TunnelClient withHeader(runner_.Executor(), server.ControlPort(), "one", {"one.example=http://127.0.0.1:1"}, "x");
  TunnelClient without(runner_.Executor(), server.ControlPort(), "two", {"two.example=http://127.0.0.1:1"});
  EXPECT_TRUE(withHeader.Connected());
  EXPECT_TRUE(without.Connected());
  EXPECT_EQ(server.Get().GetNumberOfActiveConnections(), 2u);
}

// One listener serves the tunnel endpoint and the control API next to the proxy.
TEST_F(ServerTest, OneListenerServesEverything) {
  {
    RunningServer one(runner_.Executor(), [](Server&) {});
    EXPECT_EQ(one.ControlPort(), one.DataPort());
    RawClient raw(one.ControlPort());
    EXPECT_EQ(raw.Exchange(Request("GET", "/internal/domains")).result_int(), 200);
    // Not a websocket handshake: the tunnel endpoint refuses it, no proxying happens.
    EXPECT_EQ(raw.Exchange(Request("GET", "/tunnel")).result_int(), 401);
    // An unknown path goes on to the proxy, which answers 503 when it has no route. The 401 above
    // came from the tunnel endpoint, so the code tells which handler took the request.
    EXPECT_EQ(raw.Exchange(Request("GET", "/other")).result_int(), 503);
    one.Get().Shutdown();  // stops nothing in this shape
    EXPECT_EQ(raw.Exchange(Request("GET", "/internal/domains")).result_int(), 200);
    // The record shows the configured port 0, which lets the system choose; ControlPort() gives
    // the port to connect to.
    EXPECT_TRUE(logs_.Contains("Control and data ports listening on 127.0.0.1:0\\n"));
    EXPECT_TRUE(logs_.Contains("\"msg\":\"Shutting down server\""));
  }
}

TEST_F(ServerTest, TwoListenersAndShutdown) {
  // Free ports for the two listeners: bind, note, release.
  auto freePort = [] {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return static_cast<int>(a.local_endpoint().port());
  };
  int controlPort = freePort(), dataPort = freePort();
  auto server = std::make_unique<RunningServer>(runner_.Executor(), [&](Server& s) {
    s.ControlPort = controlPort;
    s.Port = dataPort;
  });
  ASSERT_EQ(server->ControlPort(), controlPort);
  ASSERT_EQ(server->DataPort(), dataPort);
  RawClient control(server->ControlPort());
  RawClient data(server->DataPort());
  EXPECT_EQ(control.Exchange(Request("GET", "/")).result_int(), 404);
  EXPECT_EQ(control.Exchange(Request("GET", "/internal/domains")).result_int(), 200);
  // On the data port /tunnel and /internal/ are public paths like any other: no route, 503.
  EXPECT_EQ(data.Exchange(Request("GET", "/tunnel")).result_int(), 503);
  EXPECT_EQ(data.Exchange(Request("GET", "/internal/domains")).result_int(), 503);
  // The log is read after Stop, because Records is taken once and the closing messages have to be
  // in it by then.
  server->Get().Shutdown();
  server->Stop();
  auto lines = logs_.Records();
  // Gives the position of the first record holding the text, or -1 when there is none, so 0 or
  // more means it was logged.
  auto index = [&](std::string_view msg) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(msg) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // The logged message ends in a newline, which the JSON record holds as a backslash and an n; the
  // doubled backslash matches those two characters.
  EXPECT_GE(index("\"msg\":\"Control port listening on 127.0.0.1:" + std::to_string(controlPort) + "\\n\""), 0);
  EXPECT_GE(index("\"msg\":\"Data port listening on 127.0.0.1:" + std::to_string(dataPort) + "\\n\""), 0);
  EXPECT_LT(index("Shutting down server"), index("Server routines stopped"));
  EXPECT_GE(index("\"level\":\"info\",\"msg\":\"http: Server closed\""), 0);
  EXPECT_GE(index("Server routines stopped"), 0);
}

TEST(DomainsJson, Encoding) {
  EXPECT_EQ(EncodeGetDomainsResponse({}), "{\"activeDomains\":[]}\n");
  EXPECT_EQ(EncodeGetDomainsResponse({{"a", "\"q\"\\", "x\ny", "\x01", "\xe2\x80\xa8", "\xff"}}),
            "{\"activeDomains\":[\"a\",\"\\\"q\\\"\\\\\",\"x\\ny\",\"\\u0001\",\"\\u2028\",\"\\ufffd\"]}\n");
}

}  // namespace
}  // namespace zephlin::tunnel_server
