/*
 * Samples a connection count on a timer and hands each sample to the shared StatsSender as a
 * gauge; the coroutine runs on the sender's executor, its strand, so count() holds up the sender's
 * own work while it runs.
 */
#include "stats/monitor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "log/log_on_exception.hpp"
#include "stats/texts.hpp"

namespace zephlin::stats {

namespace {

asio::awaitable<void> Monitor(std::shared_ptr<StatsSender> sender, std::function<std::size_t()> count,
                              std::chrono::nanoseconds interval, std::string service) {
  const std::string name = fmt::format(texts::kServiceMetric, service, texts::kActiveConnectionsMetric);
  log::Info(texts::kMonitoringStarts);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait comes first, so the first gauge leaves one interval after the start.
    timer.expires_after(interval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    sender->Gauge(name, static_cast<double>(count()));
  }
}

}  // namespace

void StartActiveConnectionsMonitoring(std::shared_ptr<StatsSender> sender, std::function<std::size_t()> count,
                                      std::chrono::nanoseconds interval, std::string service) {
  // Fetched in its own statement because the next one moves sender away, and arguments are
  // evaluated in unspecified order.
  auto executor = sender->Executor();
  asio::co_spawn(executor, Monitor(std::move(sender), std::move(count), interval, std::move(service)),
                 log::LogOnException(texts::kMonitorTask));
}

}  // namespace zephlin::stats
