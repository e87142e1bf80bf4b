/*
 * Builds the page on demand: the collect steps refresh the gauges, then the registry's families
 * are serialized and the multiplexer's text is appended.
 */
#include "stats/metrics_page.hpp"

#include <prometheus/text_serializer.h>

#include "mux/metrics.hpp"

namespace zephlin::stats {

MetricsPage::MetricsPage() : registry_(std::make_shared<prometheus::Registry>()) {
  if (mux::metrics::Enabled()) mux::metrics::Register();
}

void MetricsPage::OnCollect(std::function<void()> step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
}

std::string MetricsPage::Render() const {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(mu_);
    // Copied so the steps run without the lock; a step may then call OnCollect without deadlock.
    steps = steps_;
  }
  for (auto& step : steps) step();
  std::string page = prometheus::TextSerializer().Serialize(registry_->Collect());
  page += mux::metrics::DefaultRegistry().Render();
  return page;
}

}  // namespace zephlin::stats
