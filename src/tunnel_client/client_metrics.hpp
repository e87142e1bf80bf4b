#pragma once
// ClientMetrics: the tunnel client's own Prometheus families (the tunnel's state, its
// handshakes, the server's connect requests and the open virtual connections) and the page
// that shows them with the multiplexer's counters, served by --metrics-addr.

#include <memory>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "mux/interfaces.hpp"
#include "mux/session.hpp"
#include "stats/metrics_page.hpp"

namespace zephlin::tunnel_client {

class ClientMetrics {
 public:
  ClientMetrics();
  ClientMetrics(const ClientMetrics&) = delete;
  ClientMetrics& operator=(const ClientMetrics&) = delete;

  // The tunnel's session is up (its handshake was accepted) / has ended. Any thread.
  void Connected(const mux::SessionPtr& session);
  void Disconnected();
  // The authorizer, counting what it allows and refuses into metrics (which it keeps alive, as
  // the session may hold it longer than the client does).
  static mux::ConnectAuthorizer Counting(std::shared_ptr<ClientMetrics> metrics, mux::ConnectAuthorizer auth);

  // The page; it reads this object at every render, so this object outlives its listener.
  const std::shared_ptr<stats::MetricsPage>& Page() const { return page_; }

 private:
  std::shared_ptr<stats::MetricsPage> page_;
  prometheus::Gauge* connected_ = nullptr;
  prometheus::Counter* connects_ = nullptr;
  prometheus::Counter* allowed_ = nullptr;
  prometheus::Counter* refused_ = nullptr;
  prometheus::Gauge* virtualConnections_ = nullptr;
  std::mutex mu_;
  std::weak_ptr<mux::Session> session_;
};

}  // namespace zephlin::tunnel_client
