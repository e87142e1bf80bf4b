/*
 * A table of request lines goes through one client to a real server, and each row states the
 * status and the location or body it expects. The handlers answer with their own name and the path
 * they were given, so "internal /internal/domains" shows both which pattern won and what path
 * reached it. A host of "rootless" selects a second router without a "/" pattern, since with that
 * pattern no path is left unmatched.
 */
#include "http_server/path_router.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server_fixture.hpp"

namespace zephlin::http_server {
namespace {

using testing::RawClient;

using PathRouterTest = HttpServerFixture;

// The path router: exact and subtree patterns, redirects to clean paths with the query kept,
// and 404 for what matches nothing.
TEST_F(PathRouterTest, RoutesRedirectsAndRefusesByPath) {
  auto mux = std::make_shared<PathRouter>();
  auto named = [](std::string name) {
    return [name](Response& w, Request& r) -> asio::awaitable<void> {
      w.Write(name + " " + r.path);
      // Nothing is awaited here; co_return is what makes the lambda a coroutine.
      co_return;
    };
  };
  mux->Handle("/tunnel", named("tunnel"));
  mux->Handle("/internal/", named("internal"));
  auto rootless = std::make_shared<PathRouter>();
  rootless->Handle("/tunnel", named("tunnel"));
  // The shared pointers are captured by value, so the routers live as long as the handler.
  Start([mux, rootless](Response& w, Request& r) -> asio::awaitable<void> {
    if (r.Host() == "rootless") {
      co_await rootless->Serve(w, r);
    } else {
      co_await mux->Serve(w, r);
    }
  });
  // Added once the server runs but before the client connects; the handler shares this router, so
  // the pattern counts for every row.
  mux->Handle("/", named("root"));
  struct Case {
    const char* name;
    std::string requestLine;
    std::string host;
    unsigned status;
    std::string location;  // for 301
    std::string body;      // for others
  };
  // Escapes are decoded before the path is cleaned: /x/%2e%2e/tunnel becomes /x/../tunnel and
  // redirects to /tunnel, while /a%20b is already clean and is served as "/a b".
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
      // The rest of a redirect's body is left open.
      EXPECT_NE(resp.body().find("Moved Permanently"), std::string::npos);
    } else {
      EXPECT_EQ(resp.body(), c.body);
    }
  }
}

}  // namespace
}  // namespace zephlin::http_server
