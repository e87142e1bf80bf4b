#pragma once
// The fixed texts of the tunnel server: the headers it reads and sets on proxied requests, its
// answers and log messages, and the paths and JSON of the control API. Texts that go into
// Error::New, a std::string (log field names, route paths) or a std::string join are C
// strings; the rest string views.

#include <string_view>

#include "routing/texts.hpp"

namespace zephlin::tunnel_server::texts {

// Headers
inline constexpr std::string_view kIdHeader = routing::texts::kIdHeader;
inline constexpr std::string_view kRequestIdHeader = "X-Request-Id";
inline constexpr std::string_view kTargetDnsNameHeader = "target-dns-name";
inline constexpr std::string_view kOriginalHostHeader = "original-host";
inline constexpr std::string_view kUpstreamAliveHeader = "upstream-alive";
inline constexpr std::string_view kUpstreamAliveValue = "true";
inline constexpr std::string_view kContentEncodingHeader = "Content-Encoding";
inline constexpr std::string_view kChunked = "chunked";
inline constexpr std::string_view kUpgrade = "upgrade";
inline constexpr std::string_view kForwardedHostHeader = "X-Forwarded-Host";
inline constexpr std::string_view kForwardedProtoHeader = "X-Forwarded-Proto";
inline constexpr std::string_view kHttp = "http";
inline constexpr std::string_view kHttps = "https";
// The Authorization value the control API and the handshake expect: kBearer and the token.
inline constexpr const char* kBearer = "Bearer ";

// Content types
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// Response texts
inline constexpr std::string_view kInvalidHostBody = "400 Bad Request: invalid Host header";
inline constexpr std::string_view kBadRequestBody = "400 Bad Request: malformed request body";
// The pages a browser (Accept: text/html) gets in place of the plain answers: a title, a heading
// and one paragraph. The 503 page names the public host (HTML-escaped); the 500 page names
// nothing, since the Host may have been rewritten to the upstream's address and the error
// behind it names that address too: both stay in the log.
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html";
inline constexpr std::string_view kErrorPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
    "<body>\n<h1>{0}</h1>\n<p>{1}</p>\n</body>\n</html>\n";
inline constexpr std::string_view kNoTunnelTitle = "503 No tunnel";
inline constexpr std::string_view kNoTunnelText = "No tunnel is connected for <b>{}</b> right now.";
inline constexpr std::string_view kUpstreamDownTitle = "500 Service unreachable";
inline constexpr std::string_view kUpstreamDownText =
    "The tunnel for this site is connected, but the service behind it could not be reached or did not answer.";

// Error texts and wrap contexts
inline constexpr const char* kNoHostInUrl = "http: no Host in request URL";
inline constexpr std::string_view kUnreachable = "error trying to reach service";
inline constexpr std::string_view kInternalError = "Internal error occurred";

// Log messages
inline constexpr std::string_view kNoTunnel = "Tunnel connection doesn't exist";
inline constexpr std::string_view kProxyRequest = "Proxy: {} => {}";
inline constexpr std::string_view kTunnelError = "Tunnel error";
inline constexpr std::string_view kBadPublicBody = "Malformed request body from the client";
inline constexpr std::string_view kClientGone = "Client closed the connection before the upstream answered";
inline constexpr std::string_view kCloseAllSessions = "Close all sessions called";
inline constexpr std::string_view kDomainsFound = "GetDomainsHandler found {} active domains";
inline constexpr std::string_view kCloseHttpServerFailed = "Error closing http server on port {}";
inline constexpr std::string_view kControlAndDataListening = "Control and data ports listening on {}:{}\n";
inline constexpr std::string_view kControlListening = "Control port listening on {}:{}\n";
inline constexpr std::string_view kDataListening = "Data port listening on {}:{}\n";
inline constexpr std::string_view kRoutinesStopped = "Server routines stopped";
inline constexpr std::string_view kShuttingDown = "Shutting down server";
// The graceful stop's steps.
inline constexpr std::string_view kStopAccepting =
    "Stopping: no longer accepting connections; requests in flight have {}s to finish";
inline constexpr std::string_view kDrained = "Stopping: every request in flight has finished";
inline constexpr std::string_view kDrainLimitReached =
    "Stopping: drain limit of {}s reached; closing the {} connections still open";
inline constexpr std::string_view kClosingTunnels = "Stopping: closing the tunnels of {} clients";
inline constexpr std::string_view kTunnelsStillOpen = "Stopping: {} tunnels did not end in time";
inline constexpr std::string_view kRequestsStillOpen = "Stopping: some requests did not end in time";
inline constexpr std::string_view kStopped = "Stopped";

// Log fields
inline constexpr const char* kFieldHost = "host";
inline constexpr const char* kFieldRequestId = "requestId";
inline constexpr const char* kFieldTunnelId = "tunnelId";
inline constexpr const char* kFieldStatusCode = "statusCode";

// Paths: the public proxy, the tunnel handshake and the control API under kInternal
inline constexpr const char* kProxyPath = "/";
inline constexpr const char* kTunnelPath = "/tunnel";
inline constexpr const char* kInternalSubtree = "/internal/";
inline constexpr std::string_view kInternal = "/internal";
inline constexpr const char* kSessionsPath = "/sessions";
inline constexpr const char* kDomainsPath = "/domains";
inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kHealthzPath = "/healthz";
inline constexpr std::string_view kHealthzBody = "ok\n";
inline constexpr std::string_view kHealthzDrainingBody = "draining\n";

// The access record of a public request and its fields.
inline constexpr std::string_view kAccessRecord = "Public request served";
inline constexpr const char* kFieldMethod = "method";
inline constexpr const char* kFieldPath = "path";
inline constexpr const char* kFieldStatus = "status";
inline constexpr const char* kFieldBytesReceived = "bytesReceived";
inline constexpr const char* kFieldBytesSent = "bytesSent";
inline constexpr const char* kFieldDurationMs = "durationMs";
inline constexpr const char* kFieldClientAddr = "clientAddr";

// The server's own metric families.
inline constexpr const char* kMetricRequests = "zephlin_server_public_requests_total";
inline constexpr const char* kMetricRequestsHelp = "Public requests answered, by status class";
inline constexpr const char* kLabelCode = "code";
inline constexpr const char* kMetricReceivedBytes = "zephlin_server_public_received_bytes_total";
inline constexpr const char* kMetricReceivedBytesHelp = "Request body bytes received from public clients";
inline constexpr const char* kMetricSentBytes = "zephlin_server_public_sent_bytes_total";
inline constexpr const char* kMetricSentBytesHelp = "Response body bytes sent to public clients";
inline constexpr const char* kMetricDuration = "zephlin_server_public_request_duration_seconds";
inline constexpr const char* kMetricDurationHelp = "Time from a public request's head to the end of its handling";
inline constexpr const char* kMetricTunnels = "zephlin_server_tunnels_connected";
inline constexpr const char* kMetricTunnelsHelp = "Tunnel clients connected (client ids with routes)";
inline constexpr const char* kMetricVirtualConnections = "zephlin_server_virtual_connections_open";
inline constexpr const char* kMetricVirtualConnectionsHelp = "Virtual connections open in the tunnel sessions";

// Control API JSON: {"activeDomains":[...]} and a newline
inline constexpr const char* kActiveDomainsStart = "{\"activeDomains\":[";
inline constexpr const char* kActiveDomainsEnd = "]}\n";

}  // namespace zephlin::tunnel_server::texts
