#include "tunnel_client/client.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "mux/connector.hpp"
#include "mux/texts.hpp"
#include "net/strand.hpp"
#include "net/uuid.hpp"
#include "tunnel_client/texts.hpp"

namespace zephlin::tunnel_client {

namespace {

asio::awaitable<Error> LogConnected(std::string url) {
  log::Info(fmt::format(texts::kTunnelConnected, url));
  co_return Error();
}

}  // namespace

ReconnectDelays::ReconnectDelays(ReconnectBackoff backoff) : backoff_(backoff), step_(backoff.initial) {}

Clock::duration ReconnectDelays::Next() {
  // Spread over the upper half of the step, so that clients dropped together (a server
  // restart) do not all come back in the same instant.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto half = step_ / 2;
  std::uniform_int_distribution<Clock::rep> spread(0, half.count());
  const Clock::duration wait = step_ - half + Clock::duration(spread(rng));
  step_ = std::min(step_ * 2, backoff_.max);
  return wait;
}

bool IsReconnectRequest(const Error& err) {
  return err && err.Text().find(mux::texts::kForceCloseReason) != std::string::npos;
}

std::string TunnelUrl(const std::string& url) {
  std::string out = url;
  if (out.size() < 2 || out.compare(0, 2, "ws") != 0) out = texts::kDefaultUrlScheme + out;
  return out + texts::kTunnelPath;
}

http::fields Client::CreateZephlinClientConnectionHeaders() const {
  http::fields headers;
  headers.insert(texts::kClientIdHeader, NewUuidHex());
  for (const auto& [domain, target] : UpstreamMap) {
    headers.insert(texts::kUpstreamHeader, fmt::format(texts::kUpstreamHeaderValue, domain, target));
  }
  if (RewriteHostHeader) headers.insert(texts::kRewriteHostHeader, texts::kHeaderOn);
  if (DisableCertificateCheck) headers.insert(texts::kDisableCertificateCheckHeader, texts::kHeaderOn);
  if (!Token.empty()) headers.insert(http::field::authorization, texts::kBearerPrefix + Token);
  return headers;
}

mux::ConnectAuthorizer MakeFilter(const tunnel_client::UpstreamMap& upstreamMap) {
  auto allowed = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& [domain, target] : upstreamMap) {
    auto parsed = boost::urls::parse_uri_reference(target);
    if (!parsed) {
      log::Root()
          .WithError(Error::New(parsed.error().message()))
          .Error(fmt::format(texts::kUpstreamNotParsed, target));
      continue;
    }
    allowed->insert(std::string(parsed->encoded_host_and_port()));
  }
  // Built once and only read afterwards: the session's receive loop needs no lock for it.
  return [allowed = std::shared_ptr<const std::unordered_set<std::string>>(allowed)](
             const std::string& network, const std::string& address) {
    if (network == "tcp") return allowed->count(address) != 0;
    log::Info(fmt::format(texts::kNetworkNotAllowed, log::Quote(network)));
    return false;
  };
}

mux::ConnectAuthorizer MakeAllowsAllFilter() {
  return [](const std::string&, const std::string&) { return true; };
}

mux::ConnectAuthorizer Client::GetConnectAuthorizer() const {
  if (StrictForwarding) return MakeFilter(UpstreamMap);
  return MakeAllowsAllFilter();
}

asio::awaitable<Client::TunnelEnd> Client::RunTunnel(bool waitAfterFailure) const {
  auto headers = CreateZephlinClientConnectionHeaders();
  const std::string url = TunnelUrl(URL);
  auto auth = GetConnectAuthorizer();
  if (Metrics) auth = ClientMetrics::Counting(Metrics, std::move(auth));
  // The pong watch ends with the tunnel at the latest, also when its connection was never
  // closed by the websocket's owner.
  auto watchCtx = Context::Background();
  auto dialer = NewTraceableDialer(co_await asio::this_coro::executor, watchCtx, HTTPProxy,
                                   HTTPSProxy, NoProxy, DialerOptions);
  auto connectedAt = std::make_shared<std::optional<Clock::time_point>>();
  mux::OnConnect onConnect = [url, connectedAt, metrics = Metrics](ContextPtr, mux::SessionPtr session) {
    *connectedAt = Clock::now();
    if (metrics) metrics->Connected(session);
    return LogConnected(url);
  };

  mux::Settings settings = MuxSettings;
  if (!waitAfterFailure) settings.retryWait = Clock::duration::zero();
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  ContextPtr ctx = StopContext ? StopContext : Context::Background();
  Error err = co_await mux::ClientConnect(std::move(ctx), url, std::move(headers),
                                                &dialer, std::move(auth), std::move(onConnect),
                                                settings);
  watchCtx->Cancel();
  if (Metrics) Metrics->Disconnected();
  TunnelEnd end{std::move(err)};
  if (*connectedAt) end.connectedFor = Clock::now() - **connectedAt;
  co_return end;
}

asio::awaitable<Error> Client::ReconnectLoop() const {
  ReconnectDelays delays(Backoff);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool askedBefore = false;
  for (int attempt = 1;; ++attempt) {
    TunnelEnd end = co_await RunTunnel(false);
    if (end.err.Is(errors::BadHandshake())) co_return end.err;
    if (StopContext && StopContext->Done()) co_return StopContext->Err();
    if (end.connectedFor >= Backoff.resetAfter) delays.Reset();
    // The server's request to come back is honoured at once; twice in a row it waits like any
    // other end, so a server that keeps dropping its tunnels is not dialled in a tight loop.
    const bool asked = IsReconnectRequest(end.err);
    const bool atOnce = asked && !askedBefore;
    askedBefore = asked;
    if (atOnce) delays.Reset();
    const Clock::duration wait = atOnce ? Clock::duration::zero() : delays.Next();
    const auto seconds = std::chrono::duration<double>(wait).count();
    log::Root()
        .WithError(end.err)
        .With(texts::kFieldAttempt, attempt + 1)
        .Warn(atOnce ? std::string(texts::kReconnectRequested) : fmt::format(texts::kReconnectIn, seconds));
    if (wait > Clock::duration::zero()) {
      timer.expires_after(wait);
      // Stopping cancels the wait on the timer's own executor.
      std::uint64_t onStop = 0;
      if (StopContext) {
        onStop = StopContext->OnCancel([&timer, ex = timer.get_executor()] {
          asio::post(ex, [&timer] { timer.cancel(); });
        });
      }
      if (!StopContext || !StopContext->Done()) {
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (StopContext) StopContext->RemoveCallback(onStop);
    }
    if (StopContext && StopContext->Done()) co_return StopContext->Err();
  }
}

asio::awaitable<Error> Client::ConnectAsync() const {
  Error err;
  if (Reconnect) {
    err = co_await ReconnectLoop();
  } else {
    err = (co_await RunTunnel(true)).err;
  }
  log::Info(texts::kClientShuttingDown);
  co_return err;
}

Error Client::Connect() const {
  // One io thread for the session, which does framing only, and an io context of one thread
  // each for the upstream connections (dial, copy loops): a context per thread keeps each
  // connection's work on its thread, where one context on a pool would wake another thread at
  // every hand-off.
  constexpr unsigned threads = 1;
  Client self = *this;  // with the workers' executors; outlives everything run below
  asio::io_context ioc(static_cast<int>(threads));
  if (threads == 1) MarkOneThread(ioc);
  const unsigned workerCount = static_cast<unsigned>(std::max(0, IoThreads));
  // Never destroyed: handlers left in one context hold strands of the others.
  std::vector<asio::io_context*> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> workerThreads;
  for (unsigned i = 0; i < workerCount; ++i) {
    workers.push_back(new asio::io_context(1));
    MarkOneThread(*workers.back());
    guards.push_back(asio::make_work_guard(*workers.back()));
    self.MuxSettings.connectionExecutors.push_back(workers.back()->get_executor());
    workerThreads.emplace_back([w = workers.back()] { w->run(); });
  }
  std::promise<Error> done;
  auto result = done.get_future();
  asio::co_spawn(ioc, self.ConnectAsync(), [&done](std::exception_ptr ex, Error err) {
    if (ex) err = Error::New(texts::kUnexpectedException);
    done.set_value(std::move(err));
  });
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  Error err = result.get();
  // Tasks still under way (a copy loop, a dial) end with the process; here they end with the pool.
  ioc.stop();
  for (auto& t : pool) t.join();
  for (auto* w : workers) w->stop();
  for (auto& t : workerThreads) t.join();
  return err;
}

}  // namespace zephlin::tunnel_client
