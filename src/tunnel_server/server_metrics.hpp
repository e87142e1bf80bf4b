#pragma once
// ServerMetrics: the tunnel server's own Prometheus families (tunnels, public requests by
// status class, bytes each way, request durations, open virtual connections) and the page
// that shows them with the multiplexer's counters at /internal/metrics.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "stats/metrics_page.hpp"

namespace zephlin::tunnel_server {

class ServerMetrics {
 public:
  ServerMetrics();

  // One finished public request: its status (0 counts as 200, as it is sent), the body bytes
  // each way and how long the handler took. Any thread.
  void ObserveRequest(unsigned status, std::uint64_t received, std::uint64_t sent, double seconds);
  // Where the gauges read their values at every render; set before the page is served.
  void SetSources(std::function<std::size_t()> tunnels, std::function<std::size_t()> virtualConnections);

  stats::MetricsPage& Page() { return *page_; }

 private:
  std::shared_ptr<stats::MetricsPage> page_;
  // Status classes 1xx to 5xx; anything else counts under "other".
  std::array<prometheus::Counter*, 6> requests_{};
  prometheus::Counter* received_ = nullptr;
  prometheus::Counter* sent_ = nullptr;
  prometheus::Histogram* duration_ = nullptr;
  prometheus::Gauge* tunnels_ = nullptr;
  prometheus::Gauge* virtualConnections_ = nullptr;
};

}  // namespace zephlin::tunnel_server
