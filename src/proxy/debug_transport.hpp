#pragma once
// The round-trip tracer of the reverse proxy.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "routing/transport.hpp"

namespace zephlin::proxy {

// Forwards each round trip and, when the request carries X-Corvane-Trace-Round-Trip: true (in
// any case), logs "Before sending request" and "After receiving response". Made per request;
// runs wherever the round trip is awaited.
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

}  // namespace zephlin::proxy
