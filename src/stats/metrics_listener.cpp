/*
 * Serves the metrics page over HTTP from a private io_context run by one thread. Start parses the
 * address, binds, queues the accept loop and only then launches the thread; each scrape renders
 * the page on that thread. Stop shuts the server down through the same io_context, then joins.
 */
#include "stats/metrics_listener.hpp"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "http_server/http_server.hpp"
#include "http_server/path_router.hpp"
#include <fmt/format.h>

#include "stats/texts.hpp"

namespace zephlin::stats {

bool SplitListenAddress(const std::string& address, std::string& host, int& port) {
  // The last colon separates the port, so "[::1]:9090" gives host "::1" and port 9090.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string digits = address.substr(colon + 1);
  if (digits.empty()) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end check rejects trailing characters such as "90x"; port 0 passes.
  return ec == std::errc() && end == digits.data() + digits.size() && port >= 0 && port <= 65535;
}

MetricsListener::MetricsListener(std::shared_ptr<MetricsPage> page) : page_(std::move(page)) {}

MetricsListener::~MetricsListener() { Stop(); }

Error MetricsListener::Start(const std::string& address) {
  std::string host;
  int port = 0;
  if (!SplitListenAddress(address, host, port)) return Error::New(fmt::format(texts::kBadMetricsAddress, address));
  auto page = page_;
  server_ = std::make_shared<http_server::HttpServer>(
      ioc_.get_executor(), [page](http_server::Response& w, http_server::Request& r) -> asio::awaitable<void> {
        if (r.path != texts::kMetricsPath) {
          http_server::NotFound(w);
          co_return;
        }
        if (r.head.method() != http::verb::get && r.head.method() != http::verb::head) {
          w.WriteHeader(405);
          co_return;
        }
        w.Header().set(http::field::content_type, kMetricsContentType);
        w.Write(page->Render());
      });
  // On failure no thread exists yet, so Port returns 0 and Stop does nothing.
  if (auto err = server_->Listen(host, port)) {
    server_.reset();
    return err;
  }
  // Queued before the thread starts, since run() returns at once when it has no work.
  asio::co_spawn(ioc_, server_->Serve(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
  return Error();
}

std::uint16_t MetricsListener::Port() const { return server_ ? server_->Port() : 0; }

void MetricsListener::Stop() {
  // Not joinable means never started or already joined, which makes Stop repeatable.
  if (!thread_.joinable()) return;
  try {
    // Blocks until Shutdown completes on the listener's thread, so Stop must not be called from
    // that thread.
    asio::co_spawn(ioc_, server_->Shutdown(), asio::use_future).get();
  } catch (const std::exception&) {
  }
  ioc_.stop();
  thread_.join();
}

}  // namespace zephlin::stats
