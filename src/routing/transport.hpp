#pragma once
// The upstream HTTP/1.1 transport: a keep-alive client whose connections are virtual
// connections dialled through a tunnel client. Bodies are streamed both ways.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>

#include "net/byte_stream.hpp"
#include "net/http_request.hpp"

namespace zephlin::routing {

// A request body that the transport pulls from: Read returns 0 bytes with no error at the end.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual asio::awaitable<std::pair<std::size_t, Error>> Read(asio::mutable_buffer buf) = 0;
};

// A response body that the caller pulls from: Read returns 0 bytes with errors::Eof() at the
// clean end; any other error means the exchange broke (the connection is then dropped).
// Destroying the reader before the end drops the connection; reading to the end returns a
// reusable connection to the pool.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual asio::awaitable<std::pair<std::size_t, Error>> Read(asio::mutable_buffer buf) = 0;
  // True when the next Read returns body bytes or the body's end without waiting for the
  // upstream. May answer false when unsure.
  virtual bool Ready() const { return false; }
};

struct OutgoingRequest {
  // Method, target (origin form: path and query), version 11 and headers, Host included.
  // Framing headers (Content-Length / Transfer-Encoding) describe the body below.
  http::request_header<> head;
  BodySource* body = nullptr;  // none: no body
  std::optional<std::uint64_t> contentLength;  // known length; else chunked when body is set
};

struct IncomingResponse {
  http::response_header<> head;
  std::unique_ptr<BodyReader> body;  // never null on success (may be empty)
  // The body has no announced length (read to close or chunked).
  bool unknownLength = false;
};

struct RoundTripResult {
  IncomingResponse response;
  Error err;
};

// An HTTP round tripper (the reverse proxy's transport).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual asio::awaitable<RoundTripResult> RoundTrip(OutgoingRequest& req) = 0;
};

// TLS settings of an https upstream.
struct TlsConfig {
  std::shared_ptr<asio::ssl::context> ctx;  // roots and verification mode set
  std::string serverName;
  bool verify = true;
};

// Idle keep-alive connections a transport keeps by default. Each one is a virtual connection
// and the client's upstream connection behind it, and a pool never holds more than the peak of
// concurrent requests. Measured over 64 connections of small requests: keeping 2 dials a new
// connection for about one request in five; 64 dials none and cuts the CPU per request of
// both ends by about a fifth (the client's by a third).
inline constexpr std::size_t kDefaultMaxIdlePerUpstream = 64;

class Transport : public RoundTripper {
 public:
  // dial: opens a connection to the upstream (the address it would pass is ignored: the
  // transport always dials the fixed upstream address). tls: set for https upstreams.
  // maxIdlePerUpstream: keep-alive connections kept idle at most (0: none).
  Transport(Dialer dial, std::string upstreamAddress, std::optional<TlsConfig> tls,
            std::size_t maxIdlePerUpstream = kDefaultMaxIdlePerUpstream);
  ~Transport() override;
  asio::awaitable<RoundTripResult> RoundTrip(OutgoingRequest& req) override;

  // Opens a new backend connection through the tunnel, TLS-wrapped for https (ALPN http/1.1),
  // for relaying upgrades.
  asio::awaitable<DialResult> DialBackend();

  const std::string& Scheme() const;
  // Connections accepted so far (for tests of pooling) and idle connections now pooled.
  std::size_t DialCount() const;
  std::size_t IdleCount() const;

  // Closes the idle connections and pools none from now on: the transport's route is gone.
  // Exchanges under way finish; their connections are closed after them.
  void Release();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zephlin::routing
