#pragma once
// The tunnel server of server mode: the data and control listeners, the /tunnel endpoint and
// its authoriser, the control API under /internal/, and the proxy of public requests into the
// tunnels (proxy.cpp).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/http_request.hpp"
#include "net/tls_stream.hpp"
#include "routing/router.hpp"
#include "http_server/http_server.hpp"
#include "http_server/path_router.hpp"
#include "mux/endpoint.hpp"
#include "mux/settings.hpp"
#include "tunnel_server/server_metrics.hpp"

namespace zephlin::tunnel_server {

// The HTTP server's handler side, as the tunnel server's handlers use it.
using http_server::Handler;
using http_server::HttpServer;
using http_server::kMaxHeaderBytes;
using http_server::Request;
using http_server::Response;
using http_server::PathRouter;

// The error type, spelled apart from the Server::Error responder.
using Err = zephlin::Error;

class ShutdownListener {
 public:
  virtual ~ShutdownListener() = default;
  virtual void OnShutdown() = 0;
};

class InlineShutdownListener final : public ShutdownListener {
 public:
  explicit InlineShutdownListener(std::function<void()> f) : shutdownFunc(std::move(f)) {}
  void OnShutdown() override {
    if (shutdownFunc) shutdownFunc();
  }
  std::function<void()> shutdownFunc;
};

// The body of GET /internal/domains.
struct GetDomainsResponse {
  std::vector<std::string> activeDomains;
};
// {"activeDomains":[...]} and a newline; <, > and & inside strings as \u003c, \u003e, \u0026.
std::string EncodeGetDomainsResponse(const GetDomainsResponse& r);
// A JSON string literal in the same escaping.
std::string JsonString(std::string_view s);

// Compares "Bearer <token>" with the first Authorization value in time that does not depend on
// where they differ (only on their lengths).
bool BearerMatches(const http::fields& headers, const std::string& token);

class Server {
 public:
  // Listeners and connections run on ex (an io_context; the server command drives it with one
  // io thread, tests may use more).
  explicit Server(asio::any_io_executor ex);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings, written before Serve and only read afterwards.
  // Where public connections run (HTTP parsing, routing, round trips), in turn; empty: on ex.
  // The tunnel sessions live on the executor their websocket's connection was accepted on.
  std::vector<asio::any_io_executor> ConnectionExecutors;
  int Port = 8000;
  int ControlPort = 8000;
  std::string DataAddr = "0.0.0.0";
  std::string ControlAddr = "0.0.0.0";
  std::string Token;
  std::string MiddlewareToken;
  bool DisableMiddlewareAuth = false;
  bool DisableWrapTransport = false;
  // One access record (info level) per public request when true.
  bool AccessLog = false;
  // The multiplexer's settings for the tunnel sessions and peer links; the server command
  // fills in the keep-alive ones and per-stream credit from its flags.
  mux::Settings MuxSettings;
  // When set, every listener speaks TLS with these files' certificate (wss:// and https://
  // without a proxy in front); new connections take the context loaded last.
  std::shared_ptr<ServerTlsFiles> Tls;
  // Sets X-Forwarded-Host and X-Forwarded-Proto on every proxied request that lacks them.
  bool SetForwardedHeaders = false;
  // Time and size limits of every connection of the listeners.
  http_server::ConnectionLimits Limits;
  // A public client that takes no byte of its response for this long has its connection
  // closed, which also ends the tunnel stream behind it (zero: no limit).
  Clock::duration PublicWriteTimeout = std::chrono::seconds(60);

  // Called once every listener of this Serve is bound (port 0 picks a free port; the bound
  // ports are then in ControlBoundPort/DataBoundPort). Runs on a thread inside Serve.
  std::function<void()> OnListening;
  std::uint16_t ControlBoundPort() const { return controlBound_.load(); }
  std::uint16_t DataBoundPort() const { return dataBound_.load(); }

  // Opens the listeners and serves until they stop. Blocks the calling thread, which must not
  // be one of the io threads. A listener that cannot bind ends the process (fatal record).
  void Serve();
  // Runs every shutdown hook: with two listeners, control first, then data; each waits for
  // the requests in progress. Blocks; not for an io thread.
  void Shutdown();
  // Stops every listener of this server, whatever its shape, waits for requests in progress,
  // then closes every tunnel session and waits for their handlers (for embedding programs and
  // tests; the server command never calls it). Serve then returns. Blocks; not for an io thread.
  void Close();
  // The graceful stop: stops accepting on every listener, lets the requests in flight finish
  // for up to drainLimit (then closes what is still open), closes every tunnel session and
  // waits briefly for their handlers, logging each step. Serve then returns. Blocks; not for an
  // io thread.
  void Stop(Clock::duration drainLimit);

  bool TlsEnabled() const { return Tls != nullptr; }

  std::size_t GetNumberOfActiveConnections() const;

  // Handlers.
  asio::awaitable<void> Tunnel(Response& w, Request& r);
  mux::AuthResult Authorized(HttpRequest& r);
  bool TokenValid(const HttpRequest& r) const;
  Handler AuthenticationMiddleware(Handler next);
  asio::awaitable<void> CloseAllSessions(Response& w, Request& r);
  asio::awaitable<void> GetDomainsHandler(Response& w, Request& r);
  // GET /internal/metrics (behind the control API's token) and GET /internal/healthz (no token;
  // 503 "draining" once a graceful stop has begun, so that load balancers take it out).
  asio::awaitable<void> MetricsHandler(Response& w, Request& r);
  asio::awaitable<void> HealthzHandler(Response& w, Request& r);
  // The public request proxy and its error responder (proxy.cpp).
  asio::awaitable<void> Proxy(Response& w, Request& r);
  static void Error(ResponseWriter& w, const HttpRequest& r, const Err& err);

  // A new path router and an HTTP server for "address:port" that serves it; registers the
  // server's shutdown hook.
  std::pair<std::shared_ptr<PathRouter>, std::shared_ptr<HttpServer>> CreateHttpServerWithMux(const std::string& address,
                                                                                             int port);

  routing::Router& Router() { return router_; }
  ServerMetrics& Metrics() { return *metrics_; }
  const std::shared_ptr<mux::Endpoint>& Multiplexer() const { return server_; }

 private:
  void MakeMultiplexer();
  Handler ControlApi();
  // Serves hs until it stops; returns how serving ended.
  Err ServeBlocking(const std::shared_ptr<HttpServer>& hs);
  Err ShutdownBlocking(const std::shared_ptr<HttpServer>& hs);
  void Listening(std::uint16_t control, std::uint16_t data);
  std::shared_ptr<HttpServer> MakeHttpServer(Handler handler);

  asio::any_io_executor ex_;
  routing::Router router_;
  std::shared_ptr<mux::Endpoint> server_;
  // Shared with every request's record, which may end after this object in an io_context torn
  // down with requests still suspended.
  std::shared_ptr<ServerMetrics> metrics_ = std::make_shared<ServerMetrics>();
  std::vector<std::unique_ptr<ShutdownListener>> shutdownListeners_;
  std::mutex mu_;
  std::vector<std::shared_ptr<HttpServer>> httpServers_;  // for Close
  std::vector<std::shared_ptr<PathRouter>> muxes_;        // alive as long as their servers
  std::atomic<std::uint16_t> controlBound_{0};
  std::atomic<std::uint16_t> dataBound_{0};
  std::atomic<int> pendingListeners_{0};
  // Set when a graceful stop begins: the health probe then answers 503.
  std::atomic<bool> stopping_{false};
  std::mutex tunnelsMu_;
  std::condition_variable tunnelsCv_;
  int activeTunnels_ = 0;
};

}  // namespace zephlin::tunnel_server
