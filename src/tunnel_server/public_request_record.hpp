#pragma once
// PublicRequestRecord: what the server keeps of one public request once it is answered: it is
// counted in the server's metrics and, with the access log on, written as one access record.

#include <chrono>
#include <memory>
#include <string>

#include "http_server/request.hpp"
#include "http_server/response.hpp"
#include "tunnel_server/server_metrics.hpp"

namespace zephlin::tunnel_server {

// Made at the start of the proxy handler, on its strand; its end (the handler's) counts and
// logs the request. The request and response outlive it.
class PublicRequestRecord {
 public:
  PublicRequestRecord(std::shared_ptr<ServerMetrics> metrics, bool accessLog, const http_server::Response& w,
                      const http_server::Request& r);
  ~PublicRequestRecord();
  PublicRequestRecord(const PublicRequestRecord&) = delete;
  PublicRequestRecord& operator=(const PublicRequestRecord&) = delete;

 private:
  void Finish() const;

  const std::shared_ptr<ServerMetrics> metrics_;
  const bool accessLog_;
  const http_server::Response& w_;
  const http_server::Request& r_;
  const std::chrono::steady_clock::time_point start_;
  // As received: the proxy may rewrite Host and replaces X-Zephlin-Id.
  std::string host_;
  std::string receivedZephlinId_;
};

}  // namespace zephlin::tunnel_server
