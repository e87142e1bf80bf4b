/*
 * Keeps the Prometheus metrics of the public proxy. The constructor registers them once on the
 * page's registry and stores plain pointers, which stay valid because the registry owns the
 * metrics. ObserveRequest then pushes counters and the duration per request, while the two gauges
 * are pulled from the callbacks given to SetSources.
 */
#include "tunnel_server/server_metrics.hpp"

#include <string>

#include "tunnel_server/texts.hpp"

namespace zephlin::tunnel_server {

ServerMetrics::ServerMetrics() : page_(std::make_shared<stats::MetricsPage>()) {
  auto& registry = page_->Registry();
  auto& requests = prometheus::BuildCounter()
                       .Name(texts::kMetricRequests)
                       .Help(texts::kMetricRequestsHelp)
                       .Register(registry);
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    // Indexes 0 to 4 become "1xx" to "5xx" and the rest "other", the layout that ObserveRequest
    // relies on.
    const std::string code = i < 5 ? std::to_string(i + 1) + "xx" : "other";
    requests_[i] = &requests.Add({{texts::kLabelCode, code}});
  }
  received_ = &prometheus::BuildCounter()
                   .Name(texts::kMetricReceivedBytes)
                   .Help(texts::kMetricReceivedBytesHelp)
                   .Register(registry)
                   .Add({});
  sent_ = &prometheus::BuildCounter()
               .Name(texts::kMetricSentBytes)
               .Help(texts::kMetricSentBytesHelp)
               .Register(registry)
               .Add({});
  // Bucket bounds are in seconds and must ascend; a request longer than 60 falls into the implicit
  // last bucket.
  duration_ = &prometheus::BuildHistogram()
                   .Name(texts::kMetricDuration)
                   .Help(texts::kMetricDurationHelp)
                   .Register(registry)
                   .Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                                    1, 2.5, 5, 10, 30, 60});
  tunnels_ = &prometheus::BuildGauge()
                  .Name(texts::kMetricTunnels)
                  .Help(texts::kMetricTunnelsHelp)
                  .Register(registry)
                  .Add({});
  virtualConnections_ = &prometheus::BuildGauge()
                             .Name(texts::kMetricVirtualConnections)
                             .Help(texts::kMetricVirtualConnectionsHelp)
                             .Register(registry)
                             .Add({});
}

void ServerMetrics::ObserveRequest(unsigned status, std::uint64_t received, std::uint64_t sent, double seconds) {
  if (status == 0) status = 200;
  const unsigned cls = status / 100;
  // 204 has class 2 and uses index 1; 99 and 600 have classes 0 and 6 and use index 5.
  requests_[cls >= 1 && cls <= 5 ? cls - 1 : 5]->Increment();
  if (received) received_->Increment(static_cast<double>(received));
  if (sent) sent_->Increment(static_cast<double>(sent));
  duration_->Observe(seconds);
}

void ServerMetrics::SetSources(std::function<std::size_t()> tunnels,
                               std::function<std::size_t()> virtualConnections) {
  // The gauges are refreshed when the page collects, so this object and whatever the callbacks
  // refer to must still exist then.
  page_->OnCollect([this, tunnels = std::move(tunnels), vc = std::move(virtualConnections)] {
    tunnels_->Set(static_cast<double>(tunnels()));
    virtualConnections_->Set(static_cast<double>(vc()));
  });
}

}  // namespace zephlin::tunnel_server
