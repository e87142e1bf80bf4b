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

// Control API JSON: {"activeDomains":[...]} and a newline
inline constexpr const char* kActiveDomainsStart = "{\"activeDomains\":[";
inline constexpr const char* kActiveDomainsEnd = "]}\n";

}  // namespace zephlin::tunnel_server::texts
