#pragma once
// The relay of upgraded connections (websockets and the like) through a route's transport.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http_server/http_server.hpp"
#include "routing/transport.hpp"

namespace zephlin::proxy {

// Answers a request that could not be proxied (the tunnel server's error response).
using ErrorResponder = std::function<void(ResponseWriter& w, const HttpRequest& r, const Error& err)>;

// Dials a backend connection, sends it the request head (HTTP/1.1, the client appended to
// X-Forwarded-For) and reads its answer. On 101 it takes the public connection over and copies
// both ways until either side ends; on a refusal (400 and above) it passes the answer on,
// within 10 s, and ends the connection. A failure before the take-over goes to `fail`. Runs on
// the public connection's strand.
asio::awaitable<void> RelayUpgrade(http_server::Response& w, http_server::Request& r,
                                   routing::Transport& transport, ErrorResponder fail);

}  // namespace zephlin::proxy
