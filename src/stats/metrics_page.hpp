#pragma once
// MetricsPage: a Prometheus registry for one mode's own families, and the page that shows them
// in the text exposition format, followed by the multiplexer's counters (which appear when
// KARVEL_PROMETHEUS_METRICS switches them on).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/registry.h>

namespace zephlin::stats {

// The Content-Type of the text exposition format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsPage {
 public:
  // Registers the multiplexer's counters with their registry when their switch is on.
  MetricsPage();
  MetricsPage(const MetricsPage&) = delete;
  MetricsPage& operator=(const MetricsPage&) = delete;

  // Where the owner registers its families; their metrics are safe for concurrent use.
  prometheus::Registry& Registry() { return *registry_; }
  // Adds a step that runs before every render, to bring gauges up to date. Any thread.
  void OnCollect(std::function<void()> step);
  // The whole page. Any thread.
  std::string Render() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  mutable std::mutex mu_;
  std::vector<std::function<void()>> steps_;
};

}  // namespace zephlin::stats
