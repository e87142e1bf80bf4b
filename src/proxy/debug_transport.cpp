/*
 * Settles whether to trace and builds the log entry before awaiting the wrapped transport, then
 * logs the status or error and returns the result unchanged.
 */
#include "proxy/debug_transport.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_request.hpp"
#include "proxy/texts.hpp"

namespace zephlin::proxy {

namespace {

// "200 OK": the status code and its reason, the standard one when the upstream sent none.
std::string ResponseStatusText(const http::response_header<>& h) {
  std::string reason(h.reason());
  // A 404 that came without a reason is logged as "404 Not Found".
  if (reason.empty()) reason = std::string(http::obsolete_reason(h.result()));
  return fmt::format("{} {}", h.result_int(), reason);
}

}  // namespace

asio::awaitable<routing::RoundTripResult> DebugTransport::RoundTrip(routing::OutgoingRequest& req) {
  // Read once, before the inner call gets the mutable request, so both log lines follow the same
  // decision.
  const bool trace =
      boost::algorithm::iequals(FirstValue(req.head, texts::kTraceRoundTripHeader), texts::kTraceRoundTripOn);
  auto entry = log::Root()
                   .With(texts::kFieldRequestId, FirstValue(req.head, texts::kRequestIdHeader))
                   .With(texts::kFieldRouteId, ID)
                   .WithOpt(texts::kFieldTunnelId, tunnelId_);
  if (trace) entry.Info(texts::kBeforeSendingRequest);
  auto result = co_await transport_->RoundTrip(req);
  if (trace) {
    // The response head is read only when no error is set; a failed trip logs its error under the
    // same message.
    if (!result.err) {
      entry.With(texts::kFieldStatusCode, ResponseStatusText(result.response.head))
          .Info(texts::kAfterReceivingResponse);
    } else {
      entry.WithError(result.err).Info(texts::kAfterReceivingResponse);
    }
  }
  co_return result;
}

}  // namespace zephlin::proxy
