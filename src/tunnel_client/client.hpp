#pragma once
// Client: the tunnel client of client mode. Connect dials the server's /tunnel websocket with
// the handshake headers, serves the server's connect requests (only to the announced
// upstreams with strict forwarding) and returns when the one tunnel session ends.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/http_request.hpp"
#include "tunnel_client/client_metrics.hpp"
#include "tunnel_client/traceable_connection.hpp"
#include "mux/interfaces.hpp"
#include "mux/settings.hpp"

namespace zephlin::tunnel_client {

// The waits between the tunnels of a reconnecting client: exponential from initial up to max,
// each drawn with jitter from its upper half, back at initial after a tunnel that stayed up for
// resetAfter.
struct ReconnectBackoff {
  Clock::duration initial = std::chrono::milliseconds(500);
  Clock::duration max = std::chrono::seconds(30);
  Clock::duration resetAfter = std::chrono::minutes(1);
};

// The sequence of waits of one ReconnectBackoff. Not thread-safe.
class ReconnectDelays {
 public:
  explicit ReconnectDelays(ReconnectBackoff backoff);
  // The next wait: a random point of [step/2, step], after which the step doubles (up to max).
  Clock::duration Next();
  // The step (upper bound) the next wait is drawn from.
  Clock::duration Step() const { return step_; }
  void Reset() { step_ = backoff_.initial; }

 private:
  ReconnectBackoff backoff_;
  Clock::duration step_;
};

// Whether a tunnel ended because the server dropped every session and asks its clients to
// come back (the close the control API's DELETE /internal/sessions sends).
bool IsReconnectRequest(const Error& err);

// Domain → upstream URL; the empty domain is the default upstream.
using UpstreamMap = std::map<std::string, std::string>;

struct Client {
  std::string URL;
  tunnel_client::UpstreamMap UpstreamMap;
  std::string Token;
  bool StrictForwarding = true;
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool RewriteHostHeader = false;
  bool DisableCertificateCheck = false;
  // Dial again after a tunnel ends, for any reason but a refused handshake, with the waits
  // of Backoff (none after the server asked for a reconnect).
  bool Reconnect = false;
  ReconnectBackoff Backoff;
  // Ends the tunnel and the reconnecting when cancelled (for embedding programs and tests;
  // null, as the program leaves it: never).
  ContextPtr StopContext;
  // The dialer's options: pong timing (tests), and the TLS context for wss:// in place of the
  // system roots (--ca-file).
  TraceableDialerOptions DialerOptions;
  // The multiplexer's intervals for the tunnel session and the wait after a failed attempt;
  // the program leaves them at their defaults.
  mux::Settings MuxSettings;
  // Counts the tunnel's state and connect requests when set (--metrics-addr).
  std::shared_ptr<ClientMetrics> Metrics;
  // Io contexts, one thread each, that the connections to the upstreams run on besides the
  // session's own; 0: none, they run beside the session (see the server's --io-threads).
  int IoThreads = 0;

  // Runs the tunnel on an io_context of its own, driven by one io thread, with the upstream
  // connections on IoThreads more, and blocks the calling thread until the session ends (with
  // Reconnect, until a handshake is refused). Never returns without an error.
  Error Connect() const;
  // The same on the caller's executor (an io_context the caller drives with its own threads).
  asio::awaitable<Error> ConnectAsync() const;

  // The upgrade request's headers; a new client id on every call.
  http::fields CreateZephlinClientConnectionHeaders() const;
  // Strict forwarding's filter of the upstream map, or one that allows everything.
  mux::ConnectAuthorizer GetConnectAuthorizer() const;

 private:
  struct TunnelEnd {
    Error err;
    Clock::duration connectedFor{};  // zero when the handshake did not succeed
  };
  // One dial and one session; after a failure ClientConnect's wait only when waitAfterFailure.
  asio::awaitable<TunnelEnd> RunTunnel(bool waitAfterFailure) const;
  asio::awaitable<Error> ReconnectLoop() const;
};

// The websocket URL of a server URL: "ws://" in front unless it begins with "ws", then
// "/tunnel" appended.
std::string TunnelUrl(const std::string& url);

// Allows "tcp" connect requests to the host[:port] parts of the map's targets, exactly as
// written; refuses the rest. Targets that are not URLs are logged and left out.
mux::ConnectAuthorizer MakeFilter(const UpstreamMap& upstreamMap);
mux::ConnectAuthorizer MakeAllowsAllFilter();

}  // namespace zephlin::tunnel_client
