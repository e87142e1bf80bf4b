#pragma once
// The fixed texts of the tunnel client: what it logs, the errors it returns, and what it sends
// to the tunnel server and to proxies. Texts with {} are format strings; const char* where a
// text is joined with + or becomes an Error's text.

#include <string_view>

namespace zephlin::tunnel_client::texts {

// The tunnel's websocket URL.
inline constexpr const char* kDefaultUrlScheme = "ws://";
inline constexpr const char* kTunnelPath = "/tunnel";

// Handshake headers of the upgrade request, and their fixed values.
inline constexpr std::string_view kClientIdHeader = "X-Zephlin-Id";
inline constexpr std::string_view kUpstreamHeader = "X-Zephlin-Upstream";
inline constexpr std::string_view kUpstreamHeaderValue = "{}={}";
inline constexpr std::string_view kRewriteHostHeader = "X-Rewrite-Host";
inline constexpr std::string_view kDisableCertificateCheckHeader = "X-Disable-Certificate-Check";
inline constexpr std::string_view kHeaderOn = "true";
inline constexpr const char* kBearerPrefix = "Bearer ";

// Tunnel life.
inline constexpr std::string_view kTunnelConnected = "Tunnel connected to: {}";
inline constexpr std::string_view kClientShuttingDown = "Client shutting down";
inline constexpr const char* kUnexpectedException = "tunnel client stopped by an unexpected exception";
// Reconnecting: what ended the tunnel is the record's error, the next attempt's number a field.
inline constexpr std::string_view kReconnectIn = "Tunnel ended; reconnecting in {:.2f}s";
inline constexpr std::string_view kReconnectRequested = "Tunnel closed by the server for a reconnect; reconnecting now";
inline constexpr const char* kFieldAttempt = "attempt";

// Strict forwarding's filter.
inline constexpr std::string_view kUpstreamNotParsed = "Error parsing: {}, skipping.\n";
inline constexpr std::string_view kNetworkNotAllowed = "network not allowed: {}\n";

// Pong watch.
inline constexpr const char* kPongWatchTask = "pong watch";
inline constexpr std::string_view kPongNotReceived = "Did not receive Pong message in {} seconds";

// Traced connections: frame kinds and the records of each read and write.
inline constexpr std::string_view kTextMessage = "Text message";
inline constexpr std::string_view kBinaryMessage = "Binary message";
inline constexpr std::string_view kCloseMessage = "Close message";
inline constexpr std::string_view kPingMessage = "Ping message";
inline constexpr std::string_view kPongMessage = "Pong message";
inline constexpr std::string_view kUnknownMessage = "unknown [{}]";
inline constexpr std::string_view kClose = "Close";
inline constexpr std::string_view kPrepareToRead = "Prepare to read[{}]";
inline constexpr std::string_view kReadError = "Read error";
inline constexpr std::string_view kRead = "Read [{}]: {}";
inline constexpr std::string_view kWriting = "Writing [{}]: {}";
inline constexpr std::string_view kWriteError = "Write error";
inline constexpr std::string_view kAfterWriting = "After Writing [{}]: {}";

// Proxy choice: the CGI flag's variable, the warning about an unusable proxy text (with its
// field) and the refusal inside a CGI environment.
inline constexpr const char* kRequestMethodVar = "REQUEST_METHOD";
inline constexpr const char* kProxyField = "proxy";
inline constexpr std::string_view kProxyNotUrl = "Ignoring a proxy address that is not a URL";
inline constexpr const char* kCgiProxyRefused =
    "refusing to use HTTP_PROXY value in CGI environment: a CGI request can set it "
    "through its Proxy header";

// Dialling a proxy.
inline constexpr const char* kProxyUnknownScheme = "proxy: unknown scheme: ";
inline constexpr const char* kProxy = "proxy ";
inline constexpr const char* kProxyTimeout = ": i/o timeout";

// HTTP CONNECT: the request's lines and the errors of the exchange.
inline constexpr const char* kConnectRequest = "CONNECT ";
inline constexpr const char* kConnectRequestHost = " HTTP/1.1\r\nHost: ";
inline constexpr const char* kProxyAuthorization = "Proxy-Authorization: Basic ";
inline constexpr const char* kProxyConnectTo = "proxy CONNECT to ";
inline constexpr const char* kReadingProxyAnswer = ": reading the proxy's answer";
inline constexpr const char* kProxyAnswerTooLarge = ": the proxy's answer head is too large";
inline constexpr const char* kProxyAnswerMalformed = ": malformed answer from the proxy";
inline constexpr const char* kProxyConnectRefused = " refused: ";

// SOCKS5: the errors of the exchange and the proxy's reply codes.
inline constexpr const char* kSocks5ConnectTo = "socks5 connect to ";
inline constexpr const char* kSocksMissingPort = "missing port in address";
inline constexpr const char* kSocksInvalidPort = "invalid port ";
inline constexpr const char* kSocksNotVersion5 = "the proxy does not speak SOCKS version 5";
inline constexpr const char* kSocksCredentialsLength = "username or password of invalid length";
inline constexpr const char* kSocksAuthenticationFailed = "username/password authentication failed";
inline constexpr const char* kSocksNoAuthenticationMethod = "no acceptable authentication method";
inline constexpr const char* kSocksHostLength = "host name of invalid length";
inline constexpr const char* kSocksUnknownAddressType = "unknown address type in the proxy's reply";
inline constexpr const char* kSocksGeneralFailure = "general SOCKS server failure";
inline constexpr const char* kSocksNotAllowed = "connection not allowed by ruleset";
inline constexpr const char* kSocksNetworkUnreachable = "network unreachable";
inline constexpr const char* kSocksHostUnreachable = "host unreachable";
inline constexpr const char* kSocksConnectionRefused = "connection refused";
inline constexpr const char* kSocksTtlExpired = "TTL expired";
inline constexpr const char* kSocksCommandNotSupported = "command not supported";
inline constexpr const char* kSocksAddressTypeNotSupported = "address type not supported";
inline constexpr const char* kSocksUnknownReply = "unknown reply ";

// The client's own metric families (--metrics-addr).
inline constexpr const char* kMetricConnected = "zephlin_client_tunnel_connected";
inline constexpr const char* kMetricConnectedHelp = "1 while the tunnel session is up, else 0";
inline constexpr const char* kMetricConnects = "zephlin_client_tunnel_connects_total";
inline constexpr const char* kMetricConnectsHelp = "Tunnel handshakes the server accepted";
inline constexpr const char* kMetricConnectRequests = "zephlin_client_connect_requests_total";
inline constexpr const char* kMetricConnectRequestsHelp = "Connect requests from the server, by whether forwarding allowed them";
inline constexpr const char* kLabelResult = "result";
inline constexpr const char* kResultAllowed = "allowed";
inline constexpr const char* kResultRefused = "refused";
inline constexpr const char* kMetricVirtualConnections = "zephlin_client_virtual_connections_open";
inline constexpr const char* kMetricVirtualConnectionsHelp = "Virtual connections open in the tunnel session";

}  // namespace zephlin::tunnel_client::texts
