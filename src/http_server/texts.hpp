#pragma once
// The fixed texts the HTTP server shows to clients and operators: errors, log messages, refusal
// and response bodies, the header names and values it reads or sends. Texts that go into
// Error::New or are joined with a std::string are C strings; the rest string views.

#include <string_view>

namespace zephlin::http_server::texts {

// Error texts
inline constexpr const char* kServerClosed = "http: Server closed";
inline constexpr const char* kServeBeforeListen = "http: Serve called before Listen";
inline constexpr const char* kInvalidReadOnClosedBody = "http: invalid Read on closed Body";
inline constexpr const char* kMalformedRequestBody = "http: malformed request body: ";
inline constexpr const char* kUnexpectedEof = "unexpected EOF";
inline constexpr const char* kConnectionHijacked = "http: connection has been hijacked";
inline constexpr const char* kHijackAfterStart = "http: cannot take over a connection after the response started";
inline constexpr const char* kResponseAlreadyStarted = "http: response already started";
inline constexpr const char* kResponseNotStreaming = "http: response not streaming";
inline constexpr const char* kWroteMoreThanLength = "http: wrote more than the declared Content-Length";
inline constexpr const char* kBodyShorterThanLength = "http: response body shorter than its Content-Length";

// Listen and accept errors, in the order they are put together:
// "listen tcp <host>:<port>: bind: <reason>", "... address <port>: invalid port", "accept tcp: <reason>"
inline constexpr const char* kListenTcp = "listen tcp ";
inline constexpr const char* kSocketStep = "socket: ";
inline constexpr const char* kBindStep = "bind: ";
inline constexpr const char* kListenStep = "listen: ";
inline constexpr const char* kLookupStep = "lookup ";
inline constexpr const char* kAddressStep = "address ";
inline constexpr const char* kInvalidPort = ": invalid port";
inline constexpr const char* kAcceptTcp = "accept tcp: ";

// Log messages
inline constexpr std::string_view kPanicServingConnection = "http: panic serving connection";
inline constexpr std::string_view kTlsHandshakeFailed = "http: TLS handshake error";
inline constexpr const char* kFieldRemote = "remote";

// Refusal texts (the body of an answer to a request head that does not pass)
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kHeadTooLarge = "431 Request Header Fields Too Large";
inline constexpr std::string_view kVersionNotSupported = "505 HTTP Version Not Supported";
inline constexpr std::string_view kCodingNotSupported = "Unsupported transfer encoding";
inline constexpr std::string_view kTargetTooLong = "414 URI Too Long";
inline constexpr std::string_view kRequestTimeout = "408 Request Timeout";
// The head fields of a refusal, after its status line.
inline constexpr const char* kRefusalFields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Response texts
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view kNotFoundBody = "404 page not found";
// A redirect's body: kMovedLinkStart, the escaped location, kMovedLinkEnd.
inline constexpr const char* kMovedLinkStart = "<a href=\"";
inline constexpr const char* kMovedLinkEnd = "\">Moved Permanently</a>.\n\n";
// The reason phrase of a status without a standard one: "status code <n>".
inline constexpr const char* kUnknownStatusReason = "status code ";

// Headers
inline constexpr std::string_view kHostHeader = "Host";
inline constexpr std::string_view kContentTypeOptionsHeader = "X-Content-Type-Options";
inline constexpr std::string_view kNoSniff = "nosniff";
inline constexpr std::string_view kExpectContinue = "100-continue";
inline constexpr std::string_view kChunked = "chunked";
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kKeepAlive = "keep-alive";

// Content types
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

}  // namespace zephlin::http_server::texts
