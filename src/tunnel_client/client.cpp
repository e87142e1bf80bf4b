#include "tunnel_client/client.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "mux/connector.hpp"
#include "net/uuid.hpp"
#include "tunnel_client/texts.hpp"

namespace zephlin::tunnel_client {

namespace {

asio::awaitable<Error> LogConnected(std::string url) {
  log::Info(fmt::format(texts::kTunnelConnected, url));
  co_return Error();
}

}  // namespace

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

asio::awaitable<Error> Client::ConnectAsync() const {
  auto headers = CreateZephlinClientConnectionHeaders();
  const std::string url = TunnelUrl(URL);
  auto auth = GetConnectAuthorizer();
  // The pong watch ends with the tunnel at the latest, also when its connection was never
  // closed by the websocket's owner.
  auto watchCtx = Context::Background();
  auto dialer = NewTraceableDialer(co_await asio::this_coro::executor, watchCtx, HTTPProxy,
                                   HTTPSProxy, NoProxy, DialerOptions);
  mux::OnConnect onConnect = [url](ContextPtr, mux::SessionPtr) { return LogConnected(url); };

  Error err = co_await mux::ClientConnect(Context::Background(), url, std::move(headers),
                                                &dialer, std::move(auth), std::move(onConnect),
                                                MuxSettings);
  watchCtx->Cancel();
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
  const unsigned workerCount = static_cast<unsigned>(std::max(0, IoThreads));
  // Never destroyed: handlers left in one context hold strands of the others.
  std::vector<asio::io_context*> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> workerThreads;
  for (unsigned i = 0; i < workerCount; ++i) {
    workers.push_back(new asio::io_context(1));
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
