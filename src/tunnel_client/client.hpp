#pragma once
// Client: the tunnel client of client mode. Connect dials the server's /tunnel websocket with
// the handshake headers, serves the server's connect requests (only to the announced
// upstreams with strict forwarding) and returns when the one tunnel session ends.

#include <map>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/http_request.hpp"
#include "tunnel_client/traceable_connection.hpp"
#include "mux/interfaces.hpp"
#include "mux/settings.hpp"

namespace zephlin::tunnel_client {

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
  // Test hooks for the dialer (pong timing); the program leaves them alone.
  TraceableDialerOptions DialerOptions;
  // The multiplexer's intervals for the tunnel session and the wait after a failed attempt;
  // the program leaves them at their defaults.
  mux::Settings MuxSettings;
  // Io contexts, one thread each, that the connections to the upstreams run on besides the
  // session's own; 0: none, they run beside the session (see the server's --io-threads).
  int IoThreads = 0;

  // Runs the tunnel on an io_context of its own, driven by one io thread, with the upstream
  // connections on IoThreads more, and blocks the calling thread until the session ends. Never
  // returns without an error.
  Error Connect() const;
  // The same on the caller's executor (an io_context the caller drives with its own threads).
  asio::awaitable<Error> ConnectAsync() const;

  // The upgrade request's headers; a new client id on every call.
  http::fields CreateZephlinClientConnectionHeaders() const;
  // Strict forwarding's filter of the upstream map, or one that allows everything.
  mux::ConnectAuthorizer GetConnectAuthorizer() const;
};

// The websocket URL of a server URL: "ws://" in front unless it begins with "ws", then
// "/tunnel" appended.
std::string TunnelUrl(const std::string& url);

// Allows "tcp" connect requests to the host[:port] parts of the map's targets, exactly as
// written; refuses the rest. Targets that are not URLs are logged and left out.
mux::ConnectAuthorizer MakeFilter(const UpstreamMap& upstreamMap);
mux::ConnectAuthorizer MakeAllowsAllFilter();

}  // namespace zephlin::tunnel_client
