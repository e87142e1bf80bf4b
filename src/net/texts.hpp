#pragma once
// The fixed texts of the network layer: every error text its streams, dialers and contexts
// can report. Pieces that are joined to a runtime text with `+` are C strings.

#include <string_view>

namespace zephlin::texts {

// Error values (errors::Eof() and friends)
inline constexpr std::string_view kEof = "EOF";
inline constexpr std::string_view kBadHandshake = "websocket: bad handshake";
inline constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";
inline constexpr std::string_view kContextCanceled = "context canceled";

// Stream error category (StreamErrc)
inline constexpr const char* kStreamCategoryName = "zephlin.stream";
inline constexpr std::string_view kStreamClosed = "stream closed";
inline constexpr std::string_view kDeadlineExceeded = "deadline exceeded";
inline constexpr const char* kIoTimeout = "i/o timeout";
inline constexpr std::string_view kUnknownStreamError = "unknown stream error";

// TCP dial errors: "dial tcp <address>: " then the failure
inline constexpr const char* kDialTcp = "dial tcp ";
inline constexpr const char* kMissingPort = "missing port in address";
inline constexpr const char* kLookup = "lookup ";
inline constexpr const char* kConnect = "connect: ";

// TLS handshake errors
inline constexpr std::string_view kTlsNeedsServerName = "tls: a server name is needed to verify the certificate";
inline constexpr const char* kTlsInvalidServerName = "tls: invalid server name ";
inline constexpr std::string_view kTlsInvalidAlpn = "tls: invalid ALPN protocol list";
inline constexpr const char* kTlsVerifyFailed = "tls: failed to verify certificate: ";
inline constexpr const char* kTlsPrefix = "tls: ";
inline constexpr std::string_view kTlsHandshakeTimeout = "TLS handshake timeout";
inline constexpr const char* kTlsCertificateFile = "tls: certificate file ";
inline constexpr const char* kTlsKeyFile = "tls: key file ";
inline constexpr const char* kTlsKeyMismatch = ": the private key does not match the certificate";
inline constexpr const char* kTlsCaFile = "tls: CA file ";

}  // namespace zephlin::texts
