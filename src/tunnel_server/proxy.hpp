#pragma once
// The reverse proxy of public requests: the round-trip tracer, the header rules of a proxied
// exchange, and the relay of upgraded connections. Server::proxy and Server::Error live in
// proxy.cpp; their declarations are in server.hpp.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_request.hpp"
#include "routing/transport.hpp"

namespace zephlin::tunnel_server {

// Forwards each round trip and, when the request carries X-Corvane-Trace-Round-Trip: true (in
// any case), logs "Before sending request" and "After receiving response". Made per request.
class DebugTransport final : public routing::RoundTripper {
 public:
  DebugTransport(std::string id, std::shared_ptr<routing::RoundTripper> transport, std::optional<std::string> tunnelId)
      : ID(std::move(id)), transport_(std::move(transport)), tunnelId_(std::move(tunnelId)) {}
  asio::awaitable<routing::RoundTripResult> RoundTrip(routing::OutgoingRequest& req) override;

  std::string ID;

 private:
  std::shared_ptr<routing::RoundTripper> transport_;
  std::optional<std::string> tunnelId_;
};

// A fresh per-request id: a random version-4 UUID as 32 lowercase hex digits.
std::string NewRequestId();

// Drops the hop-by-hop headers: Connection and every header it names, Keep-Alive,
// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding and
// Upgrade.
void RemoveHopByHopHeaders(http::fields& f);

// Appends the client's IP (from "ip:port") to X-Forwarded-For, joining earlier values with ", ".
void AppendForwardedFor(http::fields& f, const std::string& remoteAddr);

// The location of a proxied request: scheme, Host and the request's path and query, written out
// and parsed back. False when the Host cannot stand as the URL's authority.
bool BuildLocation(const std::string& scheme, const std::string& host, const std::string& requestUri,
                   std::string& location);

}  // namespace zephlin::tunnel_server
