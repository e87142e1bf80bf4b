#pragma once
// The fixed texts of routing: the handshake headers it reads, the errors and log messages of
// the router and the upstream transport. Texts that go into Error::New, a log field name or a
// std::string join are C strings; the rest string views.

#include <string_view>

namespace zephlin::routing::texts {

// Headers
inline constexpr std::string_view kIdHeader = "X-Zephlin-Id";
inline constexpr std::string_view kUpstreamHeader = "X-Zephlin-Upstream";
inline constexpr std::string_view kRewriteHostHeader = "X-Rewrite-Host";
inline constexpr std::string_view kDisableCertificateCheckHeader = "X-Disable-Certificate-Check";
inline constexpr std::string_view kCaCertificateHeader = "X-Tunnel-Ca-Certificate";
inline constexpr std::string_view kHostHeader = "Host";
inline constexpr std::string_view kExpectContinue = "100-continue";

// The protocol offered in the TLS handshake with an HTTPS upstream.
inline constexpr const char* kAlpnHttp11 = "http/1.1";

// Error texts
inline constexpr const char* kIllegalBase64 = "illegal base64 data at input byte ";
inline constexpr const char* kMalformedCertificate = "x509: malformed certificate";
inline constexpr const char* kCertificateTrailingData = "x509: trailing data";
inline constexpr const char* kNoSessionForClient = "failed to find Session for client ";
inline constexpr const char* kUnexpectedEof = "unexpected EOF";
inline constexpr const char* kUpstreamClosedEarly = "upstream closed the connection before answering";
inline constexpr const char* kMalformedResponse = "malformed HTTP response: ";
inline constexpr const char* kTooManyInterimResponses = "upstream sent too many 1xx informational responses";
// A target that does not parse: kParseStart, the URL, kParseEnd, the reason.
inline constexpr const char* kParseStart = "parse \"";
inline constexpr const char* kParseEnd = "\": ";

// Log messages
inline constexpr std::string_view kAddingDomain = "Adding domain to zephlin server router";
inline constexpr std::string_view kRemovingDomain = "Removing domain from zephlin server router";
inline constexpr std::string_view kHttpsUpstream = "HTTPS upstream detected";
inline constexpr const char* kSystemCertPoolFailed = "Failed to load system cert pool: ";
inline constexpr const char* kCaCertificateDecodeFailed = "Failed to decode CA certificate: ";
inline constexpr const char* kCaCertificateParseFailed = "Failed to parse CA certificate: ";
inline constexpr std::string_view kCaCertificateAdded =
    "CA certificate from HTTP header parsed and added to root CA certificates";
inline constexpr const char* kEarlyResponseReadTask = "early response read";
// Which rule of the lookup found a public request's route (debug).
inline constexpr std::string_view kRouteMatched = "Route matched";
inline constexpr std::string_view kRuleExact = "exact host";
inline constexpr std::string_view kRuleWithoutPort = "host without port";
inline constexpr std::string_view kRuleDefault = "default route";
inline constexpr std::string_view kUnsolicitedUpstreamBytes =
    "Idle upstream connection sent unsolicited bytes; closing it";

// Log fields
inline constexpr const char* kFieldDomain = "domain";
inline constexpr const char* kFieldClientKey = "clientKey";
inline constexpr const char* kFieldTarget = "target";
inline constexpr const char* kFieldTunnelId = "tunnelId";
inline constexpr const char* kFieldHost = "host";
inline constexpr const char* kFieldRule = "rule";
inline constexpr const char* kFieldAddress = "address";

}  // namespace zephlin::routing::texts
