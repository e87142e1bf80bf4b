/*
 * Registers the tunnel client's metrics in the page's registry and keeps raw pointers to them,
 * since the registry owns them. Connected and Disconnected push the tunnel's state as it changes,
 * while the number of virtual connections is pulled from the session when the page collects. That
 * session is held weakly under mu_, so the metrics never prolong its life.
 */
#include "tunnel_client/client_metrics.hpp"

#include "tunnel_client/texts.hpp"

namespace zephlin::tunnel_client {

ClientMetrics::ClientMetrics() : page_(std::make_shared<stats::MetricsPage>()) {
  auto& registry = page_->Registry();
  connected_ = &prometheus::BuildGauge()
                    .Name(texts::kMetricConnected)
                    .Help(texts::kMetricConnectedHelp)
                    .Register(registry)
                    .Add({});
  connects_ = &prometheus::BuildCounter()
                   .Name(texts::kMetricConnects)
                   .Help(texts::kMetricConnectsHelp)
                   .Register(registry)
                   .Add({});
  auto& requests = prometheus::BuildCounter()
                       .Name(texts::kMetricConnectRequests)
                       .Help(texts::kMetricConnectRequestsHelp)
                       .Register(registry);
  // Adding both label values here makes the two series appear at 0 before the first request is
  // counted.
  allowed_ = &requests.Add({{texts::kLabelResult, texts::kResultAllowed}});
  refused_ = &requests.Add({{texts::kLabelResult, texts::kResultRefused}});
  virtualConnections_ = &prometheus::BuildGauge()
                             .Name(texts::kMetricVirtualConnections)
                             .Help(texts::kMetricVirtualConnectionsHelp)
                             .Register(registry)
                             .Add({});
  page_->OnCollect([this] {
    mux::SessionPtr session;
    {
      std::lock_guard lock(mu_);
      // The strong reference keeps the session alive while it is counted outside the lock; a
      // cleared or destroyed session gives null, hence 0.
      session = session_.lock();
    }
    virtualConnections_->Set(session ? static_cast<double>(session->ConnectionCount()) : 0.0);
  });
}

void ClientMetrics::Connected(const mux::SessionPtr& session) {
  {
    std::lock_guard lock(mu_);
    session_ = session;
  }
  connected_->Set(1);
  connects_->Increment();
}

void ClientMetrics::Disconnected() {
  {
    std::lock_guard lock(mu_);
    session_.reset();
  }
  connected_->Set(0);
}

mux::ConnectAuthorizer ClientMetrics::Counting(std::shared_ptr<ClientMetrics> metrics, mux::ConnectAuthorizer auth) {
  return [metrics = std::move(metrics), auth = std::move(auth)](const std::string& network, const std::string& address) {
    // If auth throws, neither counter moves.
    const bool ok = auth(network, address);
    (ok ? metrics->allowed_ : metrics->refused_)->Increment();
    return ok;
  };
}

}  // namespace zephlin::tunnel_client
