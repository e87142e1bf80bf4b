#include "tunnel_server/server.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "mux/session_manager.hpp"
#include "tunnel_server/texts.hpp"

namespace zephlin::tunnel_server {

namespace {

// Runs an awaitable on ex and waits for it on the calling (non-io) thread. When the io_context
// goes away before it finishes, the promise breaks and the fallback comes back.
template <class T>
T RunBlocking(asio::any_io_executor ex, asio::awaitable<T> op, T fallback) {
  // The calling thread sleeps in get() until the coroutine ends, so a call from the only io thread
  // would wait for itself forever.
  auto fut = asio::co_spawn(ex, std::move(op), asio::use_future);
  try {
    return fut.get();
  } catch (const std::exception&) {
    return fallback;
  }
}

// While fewer public connections than this are open, a new one runs on the sessions' thread
// rather than on an io thread of its own: a request then wakes no other thread of the server
// on its way through a session. Measured on loopback with three io threads, one connection of
// small requests: 153 instead of 142-196 us (where it landed decided) per request, as with no
// io threads at all; 64 connections and 10 MiB over 8 kept their speed.
constexpr std::size_t kPublicConnectionsBesideSessions = 2;

// How long the graceful stop waits for the tunnel handlers and the last requests once the
// sessions are closed.
constexpr std::chrono::seconds kTunnelsCloseWait{5};

// Control API routes, after "/internal" is taken off: method and exact path.
struct ControlRoute {
  http::verb method;
  std::string path;
  Handler handler;
};

}  // namespace

std::string JsonString(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Each continue moves the outer loop to the next byte; only bytes without an escape here leave
    // the switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&':
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // UTF-8: valid sequences pass (U+2028 and U+2029 escaped, as browsers treat them as line
    // ends inside scripts); an invalid byte becomes U+FFFD.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // Bytes from 0xF5 up got length 3 from the >= 0xE0 test, but no UTF-8 sequence starts with
    // them.
    if (c >= 0xF5) len = 0;
    // A sequence cut off by the end of the string is invalid, and this check also keeps the loop
    // below inside the string.
    bool ok = len > 0 && i + len <= s.size();
    std::uint32_t cp = 0;
    if (ok) {
      // The mask strips the length bits of the lead byte, then each continuation byte adds six
      // bits. E2 80 A8 gives 0x02, then 0x80, then 0x2028.
      cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 AF decodes to
      // 0x2F and ED A0 80 to 0xD800. Two-byte forms need no check, as a lead of 0xC2 or more gives
      // at least 0x80.
      if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                 (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
        ok = false;
    }
    if (!ok) {
      // Only the one byte is consumed, and the next is judged on its own, so a string ending in E2
      // 82 yields two replacement characters.
      out += "\\ufffd";
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    // The loop's own ++i steps over the last byte of the sequence.
    i += len - 1;
  }
  out += '"';
  return out;
}

std::string EncodeGetDomainsResponse(const GetDomainsResponse& r) {
  std::string out = texts::kActiveDomainsStart;
  for (std::size_t i = 0; i < r.activeDomains.size(); ++i) {
    // The comma goes before each item but the first, so an empty list gives an empty array.
    if (i) out += ',';
    out += JsonString(r.activeDomains[i]);
  }
  out += texts::kActiveDomainsEnd;
  return out;
}

bool BearerMatches(const http::fields& headers, const std::string& token) {
  const std::string expected = texts::kBearer + token;
  auto it = headers.find(http::field::authorization);
  std::string_view actual = it == headers.end() ? std::string_view() : std::string_view(it->value());
  // The loop below indexes both strings by one length, so the lengths must be equal. A missing
  // header counts as an empty value and fails here.
  if (actual.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differences are gathered with OR instead of returning at the first one, which keeps the time
    // the same wherever the mismatch is.
    diff |= static_cast<unsigned char>(actual[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

Server::Server(asio::any_io_executor ex) : ex_(std::move(ex)) {
  metrics_->SetSources([this] { return GetNumberOfActiveConnections(); },
                      [this]() -> std::size_t {
                        std::shared_ptr<mux::Endpoint> endpoint;
                        {
                          // The lock covers only the copy of the pointer; the count is taken
                          // outside it. Before MakeMultiplexer has run there is no endpoint and
                          // the gauge reads 0.
                          std::lock_guard lock(mu_);
                          endpoint = server_;
                        }
                        return endpoint ? endpoint->Sessions().OpenConnectionCount() : 0;
                      });
}

Server::~Server() = default;

std::size_t Server::GetNumberOfActiveConnections() const { return router_.GetNumberOfActiveConnections(); }

void Server::MakeMultiplexer() {
  std::lock_guard lock(mu_);
  // A second call keeps the existing endpoint, to which router_ already points.
  if (server_) return;
  server_ = mux::Endpoint::New([this](HttpRequest& r) { return Authorized(r); }, mux::DefaultErrorWriter,
                               MuxSettings);
  server_->SetExecutor(ex_);
  router_.Server = server_;
}

mux::AuthResult Server::Authorized(HttpRequest& r) {
  mux::AuthResult res;
  if (TokenValid(r)) {
    // Add runs only once the token has passed, so a wrong token does not reach the router.
    res.clientKey = router_.Add(r.head);
    res.authenticated = true;
  }
  // An empty key refuses the handshake even when the token matched.
  if (res.clientKey.empty()) res.authenticated = false;
  // tunnel() removes the routes of the id still on the request when the upgrade ends; a
  // refused handshake must not name a connected client's id there.
  if (!res.authenticated) r.head.erase(texts::kIdHeader);
  return res;
}

bool Server::TokenValid(const HttpRequest& r) const {
  // With no Token configured, every tunnel client passes.
  if (Token.empty()) return true;
  return BearerMatches(r.head, Token);
}

Handler Server::AuthenticationMiddleware(Handler next) {
  // A lambda coroutine finds its captures in the closure, not in its own frame, so the returned
  // Handler must outlive every call still suspended in it.
  return [this, next = std::move(next)](Response& w, Request& r) -> asio::awaitable<void> {
    if (!DisableMiddlewareAuth && !BearerMatches(r.head, MiddlewareToken)) {
      w.WriteHeader(401);
      co_return;
    }
    co_await next(w, r);
  };
}

asio::awaitable<void> Server::Tunnel(Response& w, Request& r) {
  {
    // Counted before the handshake is served, so Close and Stop also wait for tunnels still being
    // set up.
    std::lock_guard lock(tunnelsMu_);
    ++activeTunnels_;
  }
  auto entry = router_.GetRoutingAwareLogger(r.head);
  co_await server_->ServeHTTPWithCustomLogger(w, r, entry);
  router_.Remove(r.head);
  // Last touch of this object by the tunnel: Close may destroy it once the count is zero.
  std::lock_guard lock(tunnelsMu_);
  // Notifying under the lock keeps the waiting thread from going on, and perhaps destroying the
  // condition variable, while notify_all still runs.
  if (--activeTunnels_ == 0) tunnelsCv_.notify_all();
}

asio::awaitable<void> Server::CloseAllSessions(Response& w, Request& r) {
  log::Info(texts::kCloseAllSessions);
  server_->CloseAllSessions();
  w.WriteHeader(204);
  co_return;
}

asio::awaitable<void> Server::GetDomainsHandler(Response& w, Request& r) {
  GetDomainsResponse resp{router_.GetActiveDomains()};
  log::Debug(fmt::format(texts::kDomainsFound, resp.activeDomains.size()));
  w.Header().set(http::field::content_type, texts::kJson);
  w.Write(EncodeGetDomainsResponse(resp));
  co_return;
}

asio::awaitable<void> Server::MetricsHandler(Response& w, Request& r) {
  w.Header().set(http::field::content_type, stats::kMetricsContentType);
  w.Write(metrics_->Page().Render());
  co_return;
}

asio::awaitable<void> Server::HealthzHandler(Response& w, Request& r) {
  w.Header().set(http::field::content_type, texts::kTextPlain);
  if (stopping_.load(std::memory_order_acquire)) {
    w.WriteHeader(503);
    w.Write(texts::kHealthzDrainingBody);
    co_return;
  }
  w.Write(texts::kHealthzBody);
  co_return;
}

Handler Server::ControlApi() {
  auto routes = std::make_shared<std::vector<ControlRoute>>();
  routes->push_back({http::verb::delete_, texts::kSessionsPath,
                     AuthenticationMiddleware([this](Response& w, Request& r) { return CloseAllSessions(w, r); })});
  routes->push_back({http::verb::get, texts::kDomainsPath,
                     AuthenticationMiddleware([this](Response& w, Request& r) { return GetDomainsHandler(w, r); })});
  routes->push_back({http::verb::get, texts::kMetricsPath,
                     AuthenticationMiddleware([this](Response& w, Request& r) { return MetricsHandler(w, r); })});
  // The one route without the token: a liveness probe that names nothing.
  routes->push_back({http::verb::get, texts::kHealthzPath,
                     [this](Response& w, Request& r) { return HealthzHandler(w, r); }});
  return [routes](Response& w, Request& r) -> asio::awaitable<void> {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (r.path.rfind(texts::kInternal, 0) != 0) {
      NotFound(w);
      co_return;
    }
    r.path.erase(0, texts::kInternal.size());
    // The raw path is cut only if it starts with the same literal text; it can differ from the
    // path matched above.
    if (r.rawPath.rfind(texts::kInternal, 0) == 0) r.rawPath.erase(0, texts::kInternal.size());
    bool pathMatched = false;
    for (const auto& route : *routes) {
      // A match on the path with another method does not end the search, so two routes may share a
      // path. A known path without a fitting method gives 405, an unknown one the not-found
      // answer.
      if (route.path != r.path) continue;
      pathMatched = true;
      if (route.method == r.head.method()) {
        co_await route.handler(w, r);
        co_return;
      }
    }
    if (pathMatched) {
      w.WriteHeader(405);
    } else {
      NotFound(w);
    }
  };
}

std::pair<std::shared_ptr<PathRouter>, std::shared_ptr<HttpServer>> Server::CreateHttpServerWithMux(
    const std::string& address, int port) {
  auto mux = std::make_shared<PathRouter>();
  auto hs = MakeHttpServer([mux](Response& w, Request& r) { return mux->Serve(w, r); });
  hs->SetLimits(Limits);
  hs->SetWriteTimeout(PublicWriteTimeout);
  {
    std::lock_guard lock(mu_);
    httpServers_.push_back(hs);
    muxes_.push_back(mux);
  }
  // The hook holds a weak pointer, so it does not keep the server alive and does nothing once the
  // server is gone.
  std::weak_ptr<HttpServer> weak = hs;
  shutdownListeners_.push_back(std::make_unique<InlineShutdownListener>([this, weak, port] {
    auto s = weak.lock();
    if (!s) return;
    if (auto err = ShutdownBlocking(s)) {
      log::Root().WithError(err).Error(fmt::format(texts::kCloseHttpServerFailed, port));
    }
  }));
  return {mux, hs};
}

std::shared_ptr<HttpServer> Server::MakeHttpServer(Handler handler) {
  auto hs = std::make_shared<HttpServer>(ex_, std::move(handler));
  // The callback owns its share of the TLS files and asks for the current context on each call, so
  // a reload needs no new server.
  if (Tls) hs->SetTls([tls = Tls] { return tls->Current(); });
  return hs;
}

Err Server::ServeBlocking(const std::shared_ptr<HttpServer>& hs) {
  // If the io_context goes away first, serving is reported as closed, which Serve treats as a
  // normal end and not as fatal.
  return RunBlocking<Err>(ex_, hs->Serve(), http_server::ErrServerClosed());
}

Err Server::ShutdownBlocking(const std::shared_ptr<HttpServer>& hs) {
  // The empty fallback makes a vanished io_context look like a clean shutdown, so the hook logs no
  // error.
  return RunBlocking<Err>(ex_, hs->Shutdown(), Err());
}

void Server::Listening(std::uint16_t control, std::uint16_t data) {
  if (control) controlBound_.store(control);
  if (data) dataBound_.store(data);
  // fetch_sub returns the value before the subtraction: with two listeners the first call sees 2
  // and the second sees 1 and runs OnListening. The ports are stored first, so the callback can
  // read them all.
  if (pendingListeners_.fetch_sub(1) == 1 && OnListening) OnListening();
}

void Server::Serve() {
  if (ControlPort == Port) {
    MakeMultiplexer();
    auto mux = std::make_shared<PathRouter>();
    mux->Handle(texts::kProxyPath, [this](Response& w, Request& r) { return Proxy(w, r); });
    mux->Handle(texts::kTunnelPath, [this](Response& w, Request& r) { return Tunnel(w, r); });
    mux->Handle(texts::kInternalSubtree, ControlApi());
    auto hs = MakeHttpServer([mux](Response& w, Request& r) { return mux->Serve(w, r); });
    hs->SetLimits(Limits);
    hs->SetConnectionExecutors(ConnectionExecutors);
    hs->ShareConstructorExecutor(kPublicConnectionsBesideSessions);
    hs->SetWriteTimeout(PublicWriteTimeout);
    {
      std::lock_guard lock(mu_);
      httpServers_.push_back(hs);
      muxes_.push_back(mux);
    }
    log::Info(fmt::format(texts::kControlAndDataListening, ControlAddr, ControlPort));
    pendingListeners_.store(1);
    if (auto err = hs->Listen(ControlAddr, ControlPort)) log::Fatal(err.Text());
    Listening(hs->Port(), hs->Port());
    auto err = ServeBlocking(hs);
    // Only Close stops this shape; anything else that ends serving is fatal.
    if (err && !err.Is(http_server::ErrServerClosed())) log::Fatal(err.Text());
    return;
  }

  auto [controlMux, controlServer] = CreateHttpServerWithMux(ControlAddr, ControlPort);
  auto [dataMux, dataServer] = CreateHttpServerWithMux(DataAddr, Port);
  // The control server's connections (tunnel sessions) stay on ex; public ones are spread.
  dataServer->SetConnectionExecutors(ConnectionExecutors);
  dataServer->ShareConstructorExecutor(kPublicConnectionsBesideSessions);
  pendingListeners_.store(2);

  auto ended = [](const Err& err) {
    if (err.Is(http_server::ErrServerClosed())) {
      log::Info(err.Text());
    } else if (err) {
      log::Fatal(err.Text());
    }
  };
  std::thread control([&, controlMux = controlMux, controlServer = controlServer] {
    MakeMultiplexer();
    controlMux->Handle(texts::kTunnelPath, [this](Response& w, Request& r) { return Tunnel(w, r); });
    controlMux->Handle(texts::kInternalSubtree, ControlApi());
    log::Info(fmt::format(texts::kControlListening, ControlAddr, ControlPort));
    if (auto err = controlServer->Listen(ControlAddr, ControlPort)) log::Fatal(err.Text());
    Listening(controlServer->Port(), 0);
    ended(ServeBlocking(controlServer));
  });
  std::thread data([&, dataMux = dataMux, dataServer = dataServer] {
    dataMux->Handle(texts::kProxyPath, [this](Response& w, Request& r) { return Proxy(w, r); });
    log::Info(fmt::format(texts::kDataListening, DataAddr, Port));
    if (auto err = dataServer->Listen(DataAddr, Port)) log::Fatal(err.Text());
    Listening(0, dataServer->Port());
    ended(ServeBlocking(dataServer));
  });
  control.join();
  data.join();
  log::Info(texts::kRoutinesStopped);
}

void Server::Shutdown() {
  log::Info(texts::kShuttingDown);
  for (auto& l : shutdownListeners_) l->OnShutdown();
}

void Server::Close() {
  std::vector<std::shared_ptr<HttpServer>> servers;
  {
    // Only the list is copied under the lock, since the shutdowns below can block for long.
    std::lock_guard lock(mu_);
    servers = httpServers_;
  }
  for (auto& s : servers) ShutdownBlocking(s);
  // Upgraded tunnels left their HTTP servers' books; end them and wait, as they use the router.
  if (server_) server_->CloseAllSessions();
  std::unique_lock lock(tunnelsMu_);
  // This wait has no limit, unlike the one in Stop.
  tunnelsCv_.wait(lock, [this] { return activeTunnels_ == 0; });
}

void Server::Stop(Clock::duration drainLimit) {
  // Set first, so that health probes answer 503 during the whole drain.
  stopping_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<HttpServer>> servers;
  {
    std::lock_guard lock(mu_);
    servers = httpServers_;
  }
  const auto seconds = std::chrono::duration<double>(drainLimit).count();
  log::Info(fmt::format(texts::kStopAccepting, seconds));
  std::vector<std::future<Err>> shutdowns;
  // All shutdowns start before any is waited for and share one deadline: two listeners with a
  // limit of 30 seconds take at most 30, not 60.
  for (auto& s : servers) shutdowns.push_back(asio::co_spawn(ex_, s->Shutdown(), asio::use_future));
  const auto deadline = Clock::now() + drainLimit;
  bool drained = true;
  // The wait stands left of && so that it runs for each future even after one has timed out; past
  // the deadline it returns at once.
  for (auto& f : shutdowns) drained = f.wait_until(deadline) == std::future_status::ready && drained;
  if (drained) {
    log::Info(texts::kDrained);
  } else {
    std::size_t open = 0;
    for (auto& s : servers) open += s->ConnectionCount();
    log::Warn(fmt::format(texts::kDrainLimitReached, seconds, open));
    for (auto& s : servers) s->CloseConnections();
  }

  // Closing the sessions also ends the round trips of requests that outlived the drain.
  log::Info(fmt::format(texts::kClosingTunnels, router_.GetNumberOfActiveConnections()));
  if (server_) server_->CloseAllSessions();
  // One deadline covers both waits below, so together they add about five seconds at most.
  const auto closeDeadline = Clock::now() + kTunnelsCloseWait;
  for (auto& f : shutdowns) {
    // The same futures can be waited on again because get() was not called on them.
    if (f.wait_until(closeDeadline) != std::future_status::ready) {
      log::Warn(texts::kRequestsStillOpen);
      break;
    }
  }
  std::unique_lock lock(tunnelsMu_);
  // The result is the predicate's last value, and the lock is held again on return, so the count
  // can be read for the message.
  if (!tunnelsCv_.wait_until(lock, closeDeadline, [this] { return activeTunnels_ == 0; })) {
    log::Warn(fmt::format(texts::kTunnelsStillOpen, activeTunnels_));
  }
  log::Info(texts::kStopped);
}

}  // namespace zephlin::tunnel_server
