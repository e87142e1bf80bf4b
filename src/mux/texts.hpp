#pragma once
// The fixed texts of the multiplexer: what it logs, the errors it reports or sends to a peer,
// the headers it sends and reads, its environment switches and its metrics. Texts with {} are
// format strings; C strings are those passed to C interfaces or joined with `+`.

#include <string_view>

namespace zephlin::mux::texts {

// Environment variables (exactly "true" turns each on)
inline constexpr const char* kPrometheusMetricsEnv = "KARVEL_PROMETHEUS_METRICS";
inline constexpr const char* kDataDebugEnv = "KARVEL_TUNNEL_DATA_DEBUG";

// Headers: a peer link's identity, and the websocket upgrade
inline constexpr std::string_view kPeerIdHeader = "X-API-Tunnel-ID";
inline constexpr std::string_view kPeerTokenHeader = "X-API-Tunnel-Token";
inline constexpr std::string_view kSecWebSocketKeyHeader = "Sec-WebSocket-Key";
inline constexpr std::string_view kUpgradeToken = "upgrade";      // looked for in Connection
inline constexpr std::string_view kWebsocketToken = "websocket";  // Upgrade, read and sent
inline constexpr std::string_view kWebsocketVersion = "13";
inline constexpr std::string_view kUpgradeValue = "Upgrade";      // Connection, sent
inline constexpr std::string_view kDefaultHost = "localhost";
// Per-stream credit: a client that can use it sends this header with the value below in its
// upgrade request, and a server that accepts it answers with the same in its 101.
inline constexpr std::string_view kStreamCreditHeader = "X-Zephlin-Stream-Credit";
inline constexpr std::string_view kStreamCreditVersion = "1";

// The key of a client session
inline constexpr std::string_view kClientSessionKey = "client";

// Log messages
inline constexpr std::string_view kProxyError = "Tethermux proxy error";
inline constexpr std::string_view kConnectingToProxy = "Connecting to proxy";
inline constexpr std::string_view kProxyEmptyResponse = "Failed to connect to proxy. Empty dialer response";
inline constexpr std::string_view kProxyBodyUnreadable =
    "Failed to connect to proxy. Response status: {} - {}. Couldn't read response body (err: {})";
inline constexpr std::string_view kProxyRefused = "Failed to connect to proxy. Response status: {} - {}. Response body: {}";
inline constexpr std::string_view kProxyDone = "Proxy done";
inline constexpr std::string_view kHandlingBackendRequest = "Handling backend connection request";
inline constexpr std::string_view kUpgradeErrorForHost = "Error during upgrade for host";
inline constexpr std::string_view kServerError = "error in tethermux server";
inline constexpr std::string_view kPeerConnectFailed = "Failed to connect to peer {} [local ID={}]: {}";
inline constexpr std::string_view kPeerServeFailed = "Failed to serve peer connection {}: {}";
inline constexpr std::string_view kPeerNoExecutor = "Cannot add peer {}: the server has no executor";
inline constexpr std::string_view kAddingPeer = "Adding peer {}, {}";
inline constexpr std::string_view kRemovingPeer = "Removing peer {}";
inline constexpr std::string_view kPingWriteError = "Error writing ping";
inline constexpr std::string_view kWrotePing = "Wrote ping";
inline constexpr std::string_view kSessionCloseError = "There was an error closing the session connection";
inline constexpr std::string_view kRemovingAllSessions = "Prepare to remove all sessions";
inline constexpr std::string_view kRemovedAllSessions = "Removed all sessions";

// Data-debug trace lines (KARVEL_TUNNEL_DATA_DEBUG at debug level)
inline constexpr const char* kTraceRequest = "REQUEST ";
inline constexpr const char* kTraceWrite = "WRITE ";
inline constexpr std::string_view kTraceConnections = "CONNECTIONS {} {}";
inline constexpr std::string_view kTraceAddRemoteClient = "ADD REMOTE CLIENT {}, SESSION {}";
inline constexpr std::string_view kTraceRemoveRemoteClient = "REMOVE REMOTE CLIENT {}, SESSION {}";

// Reasons (the reason field of a failed session's log)
inline constexpr std::string_view kReasonClose1006 = "error-close-1006";
inline constexpr std::string_view kReasonCloseCode = "error-close-{}";
inline constexpr std::string_view kReasonNetTimeout = "error-net-timeout";
inline constexpr std::string_view kReasonNetOther = "error-net-other";
inline constexpr std::string_view kReasonUnknown = "error-unknown";

// Close reasons: of the websocket, and of a session's connections
inline constexpr std::string_view kForceCloseReason = "Closing the connection to issue client reconnect";
inline constexpr std::string_view kTunnelDisconnect = "tunnel disconnect";
inline constexpr std::string_view kSessionEnded = "session ended";
inline constexpr std::string_view kDialFailed = "dial failed";

// Error texts: frames (the errors of message.cpp)
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kVarintOverflow = "binary: varint overflows a 64-bit integer";
inline constexpr std::string_view kBadConnectAddress = "failed to parse connect address";

// Error texts: sessions
inline constexpr std::string_view kWrongMessageType = "wrong websocket message type";
inline constexpr std::string_view kConnectNotAllowed = "connect not allowed";
inline constexpr std::string_view kConnectionNotFound = "connection not found {}/{}/{}";
// The far end sent more on a connection than its credit allowed.
inline constexpr std::string_view kWindowExceeded = "stream window exceeded";
inline constexpr std::string_view kNotSlashSeparated = "not / separated";
inline constexpr std::string_view kParseIntSyntax = "strconv.ParseInt: parsing \"{}\": invalid syntax";
inline constexpr std::string_view kParseIntRange = "strconv.ParseInt: parsing \"{}\": value out of range";
inline constexpr std::string_view kInvalidRemoteSession = "invalid remote Session {}: {}";
inline constexpr std::string_view kSessionNotFound = "failed to find Session for client {}";
inline constexpr std::string_view kInvalidPeerNetwork = "invalid clientKey/proto: {}";

// Error texts: the websocket, dialled and accepted
inline constexpr std::string_view kMalformedUrl = "malformed ws or wss URL";
inline constexpr std::string_view kProxyDialNotSet = "proxy dial function not set";
inline constexpr std::string_view kHandshakeTimeout = "websocket: handshake: i/o timeout";
inline constexpr const char* kHandshakeFailed = "websocket: handshake: ";
inline constexpr const char* kWebsocketPrefix = "websocket: ";
inline constexpr std::string_view kNoUpgradeToken =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
    "'Connection' header";
inline constexpr std::string_view kNoWebsocketToken =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
    "'Upgrade' header";
inline constexpr std::string_view kNotGet =
    "websocket: the client is not using the websocket protocol: request method is not GET";
inline constexpr std::string_view kBadVersion =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
inline constexpr std::string_view kNoKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
inline constexpr std::string_view kBadKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' is not 16 bytes in base64";
inline constexpr std::string_view kHttp10Upgrade =
    "websocket: the client is not using the websocket protocol: an upgrade needs HTTP/1.1";
inline constexpr std::string_view kDataBeforeHandshake = "websocket: client sent data before handshake is complete";
inline constexpr std::string_view kUpgradeFailedForHost = "Error during upgrade for host [{}]: {}";
inline constexpr std::string_view kFailedAuthentication = "failed authentication";
inline constexpr std::string_view kCloseReceived = "websocket: close {}";  // then " (name)", then ": reason"
inline constexpr std::string_view kAbnormalClosureEof = "websocket: close 1006 (abnormal closure): unexpected EOF";
inline constexpr std::string_view kIoTimeout = "i/o timeout";

// Error texts: metrics
inline constexpr std::string_view kDuplicateMetric = "duplicate metrics collector registration attempted: {}";

// Task names (the task field of a detached coroutine's exception log)
inline constexpr const char* kTaskOnConnect = "on-connect task";
inline constexpr const char* kTaskClientSession = "client session";
inline constexpr const char* kTaskPeerLink = "peer link";
inline constexpr const char* kTaskPipeCopy = "pipe copy";
inline constexpr const char* kTaskConnectRequest = "connect request";
inline constexpr const char* kTaskDial = "dial";
inline constexpr const char* kTaskPingLoop = "ping loop";
inline constexpr const char* kTaskWebsocketWriter = "websocket writer";

// Metrics: every family's name is the prefix and its own name
inline constexpr const char* kMetricPrefix = "session_server_";
inline constexpr const char* kAddWsName = "total_add_websocket_session";
inline constexpr const char* kAddWsHelp = "Total count of added websocket sessions";
inline constexpr const char* kRemoveWsName = "total_remove_websocket_session";
inline constexpr const char* kRemoveWsHelp = "Total count of removed websocket sessions";
inline constexpr const char* kAddConnectionsName = "total_add_connections";
inline constexpr const char* kAddConnectionsHelp = "Total count of added connections";
inline constexpr const char* kRemoveConnectionsName = "total_remove_connections";
inline constexpr const char* kRemoveConnectionsHelp = "Total count of removed connections";
inline constexpr const char* kTransmitBytesName = "total_transmit_bytes";
inline constexpr const char* kTransmitBytesHelp = "Total bytes transmited";
inline constexpr const char* kTransmitErrorBytesName = "total_transmit_error_bytes";
inline constexpr const char* kTransmitErrorBytesHelp = "Total error bytes transmited";
inline constexpr const char* kReceiveBytesName = "total_receive_bytes";
inline constexpr const char* kReceiveBytesHelp = "Total bytes recieved";
inline constexpr const char* kPeerAttemptName = "total_peer_ws_attempt";
inline constexpr const char* kPeerAttemptHelp = "Total count of attempts to establish websocket session to other vantrel-server";
inline constexpr const char* kPeerConnectedName = "total_peer_ws_connected";
inline constexpr const char* kPeerConnectedHelp = "Total count of connected websocket sessions to other vantrel-server";
inline constexpr const char* kPeerDisconnectedName = "total_peer_ws_disconnected";
inline constexpr const char* kPeerDisconnectedHelp =
    "Total count of disconnected websocket sessions from other vantrel-server";

}  // namespace zephlin::mux::texts
