#pragma once
// The fixed texts of the proxy layer: the headers it reads, sets or drops, its error texts and
// wrap contexts, and the log messages of the round-trip trace. Texts that go into Error::New, a
// log field name or a std::string join are C strings; the rest string views.

#include <array>
#include <string_view>

namespace zephlin::proxy::texts {

// Headers
inline constexpr std::string_view kForwardedForHeader = "X-Forwarded-For";
inline constexpr std::string_view kForwardedUriHeader = "X-Forwarded-Uri";
inline constexpr std::string_view kForwardedHostHeader = "X-Forwarded-Host";
inline constexpr std::string_view kForwardedProtoHeader = "X-Forwarded-Proto";
inline constexpr std::string_view kRequestIdHeader = "X-Request-Id";
inline constexpr std::string_view kTraceRoundTripHeader = "X-Corvane-Trace-Round-Trip";
inline constexpr std::string_view kTraceRoundTripOn = "true";
// Hop-by-hop headers, dropped from every request sent on.
inline constexpr std::array<std::string_view, 9> kHopByHopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
    "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// Content types and codings of the bodies that are rewritten
inline constexpr std::string_view kTextHtml = "text/html";
inline constexpr const char* kGzip = "gzip";
inline constexpr std::string_view kDeflate = "deflate";
// The names the errors of the two other deflate framings start with.
inline constexpr const char* kZlib = "zlib";
inline constexpr const char* kFlate = "flate";

// Error texts
inline constexpr const char* kUnexpectedEof = "unexpected EOF";
inline constexpr const char* kMalformedResponse = "malformed HTTP response: ";
inline constexpr const char* kResponseHeadersTooLarge = "net/http: server response headers exceeded 1048576 bytes";
inline constexpr std::string_view kInvalidUpgradeResponse = "invalid upgrade response: status code {}";
// Body coding errors: "<coding>: decoded body exceeds <n> bytes", "html body exceeds <n> bytes" ...
inline constexpr const char* kDecodedBodyExceeds = ": decoded body exceeds ";
inline constexpr const char* kHtmlBodyExceeds = "html body exceeds ";
inline constexpr const char* kBytes = " bytes";
inline constexpr const char* kTrailingDataAfterStream = ": trailing data after stream";
inline constexpr const char* kCodingUnexpectedEof = ": unexpected EOF";
// Location values that do not parse: "parse \"<url>\": <reason>".
inline constexpr const char* kParse = "parse ";
inline constexpr const char* kInvalidControlCharacter = ": net/url: invalid control character in URL";
inline constexpr const char* kInvalidUrl = ": invalid URL (";
inline constexpr const char* kInvalidPort = ": invalid port \"";
inline constexpr const char* kInvalidPortColon = ": invalid port \":";
inline constexpr const char* kAfterHost = "\" after host";

// Wrap contexts
inline constexpr std::string_view kParseLocationFailed = "error trying to parse Location header";
inline constexpr std::string_view kDialBackendFailed = "error dialing backend";
inline constexpr std::string_view kSendRequestFailed = "error sending request";

// Log messages
inline constexpr std::string_view kBeforeSendingRequest = "Before sending request";
inline constexpr std::string_view kAfterReceivingResponse = "After receiving response";

// Log fields
inline constexpr const char* kFieldRequestId = "requestId";
inline constexpr const char* kFieldRouteId = "routeId";
inline constexpr const char* kFieldTunnelId = "tunnelId";
inline constexpr const char* kFieldStatusCode = "statusCode";

}  // namespace zephlin::proxy::texts
