/*
 * Turns the life of one public request into a metrics observation and, when asked, an access
 * record. The constructor takes the start time and copies what the proxy may later change; the
 * destructor calls Finish, which reads the status, sizes and ids from the live request and
 * response.
 */
#include "tunnel_server/public_request_record.hpp"

#include "log/log.hpp"
#include "routing/tunnel_id.hpp"
#include "tunnel_server/texts.hpp"

namespace zephlin::tunnel_server {

PublicRequestRecord::PublicRequestRecord(std::shared_ptr<ServerMetrics> metrics, bool accessLog, const http_server::Response& w,
                                         const http_server::Request& r)
    : metrics_(std::move(metrics)),
      accessLog_(accessLog),
      w_(w),
      r_(r),
      start_(std::chrono::steady_clock::now()),
      host_(r.Host()),
      receivedZephlinId_(FirstValue(r.head, texts::kIdHeader)) {}

PublicRequestRecord::~PublicRequestRecord() {
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  try {
    Finish();
  } catch (const std::exception&) {
    // Counting and logging never fail the request they describe.
  }
}

void PublicRequestRecord::Finish() const {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // A status still at 0 is counted and logged as 200.
  const unsigned status = w_.Status() ? w_.Status() : 200;
  const std::uint64_t received = r_.BodyBytesRead();
  const std::uint64_t sent = w_.BodyBytes();
  metrics_->ObserveRequest(status, received, sent, seconds);
  // The metrics are already updated here, so turning the log off does not stop the counting.
  if (!accessLog_ || !log::Enabled(log::Level::Info)) return;

  // The caller's X-Request-Id names the request when it has one; else the id the proxy gave it
  // for the upstream (none when it found no route).
  std::string requestId = FirstValue(r_.head, texts::kRequestIdHeader);
  if (requestId.empty()) {
    std::string zephlinId = FirstValue(r_.head, texts::kIdHeader);
    // If the caller sent id A and the request now carries B, B is logged; if it still carries A,
    // the field stays empty.
    if (zephlinId != receivedZephlinId_) requestId = std::move(zephlinId);
  }
  log::Root()
      .With(texts::kFieldMethod, std::string_view(r_.head.method_string()))
      .With(texts::kFieldHost, host_)
      .With(texts::kFieldPath, r_.rawPath.empty() ? std::string("/") : r_.rawPath)
      .With(texts::kFieldStatus, static_cast<std::int64_t>(status))
      .With(texts::kFieldBytesReceived, static_cast<std::int64_t>(received))
      .With(texts::kFieldBytesSent, static_cast<std::int64_t>(sent))
      .With(texts::kFieldDurationMs, seconds * 1000.0)
      .With(texts::kFieldClientAddr, r_.remoteAddr)
      .With(texts::kFieldRequestId, requestId)
      .WithOpt(texts::kFieldTunnelId, routing::GetTunnelId(host_))
      .Info(texts::kAccessRecord);
}

}  // namespace zephlin::tunnel_server
