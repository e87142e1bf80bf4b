#pragma once
// MetricsListener: a small HTTP listener of its own that serves a MetricsPage at /metrics, for
// the client's --metrics-addr.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "net/error.hpp"
#include "stats/metrics_page.hpp"

namespace zephlin::http_server {
class HttpServer;
}

namespace zephlin::stats {

// Splits "host:port", "[v6]:port" or ":port" (every interface). False when there is no
// numeric port.
bool SplitListenAddress(const std::string& address, std::string& host, int& port);

class MetricsListener {
 public:
  explicit MetricsListener(std::shared_ptr<MetricsPage> page);
  // Stops the listener when it still runs.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds the address and serves GET /metrics on a thread of its own (everything else is 404).
  // Fails when the address does not parse or cannot be bound. Call once.
  Error Start(const std::string& address);
  // The bound port, after Start.
  std::uint16_t Port() const;
  // Stops accepting, waits for scrapes in progress and ends the thread. Repeatable.
  void Stop();

 private:
  std::shared_ptr<MetricsPage> page_;
  boost::asio::io_context ioc_{1};
  std::shared_ptr<http_server::HttpServer> server_;
  std::thread thread_;
};

}  // namespace zephlin::stats
