#pragma once
// One request as the server's handlers see it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "http_server/request_target.hpp"
#include "net/http_request.hpp"

namespace zephlin::http_server {

class HttpConnection;

// The head is complete and has passed the request checks; its target is split up as
// RequestTarget. The body is read through ReadBody.
class Request : public HttpRequest, public RequestTarget {
 public:
  // The first Host value, as received.
  std::string Host() const;
  // Path and query as on the request line, in origin form ("/p?q").
  std::string RequestURI() const;

  bool HasBody() const;
  // The announced length, when the body is not chunked.
  std::optional<std::uint64_t> ContentLength() const;

  // Reads the next body bytes: (n > 0, no error), (0, no error) at the end of the body, or an
  // error when the body is malformed or the client went away. Runs on the connection's strand.
  asio::awaitable<std::pair<std::size_t, Error>> ReadBody(asio::mutable_buffer buf);
  // Body bytes handed out by ReadBody so far.
  std::uint64_t BodyBytesRead() const { return bodyBytesRead_; }
  // After a failed ReadBody: whether the client broke the body's framing (a bad chunk), rather
  // than going away.
  bool BodyMalformed() const;
  // Completes when the client closes or resets its connection while the handler works (for
  // racing a slow upstream against it); otherwise it waits until cancelled. A client that sends
  // its next request meanwhile is not gone, nor is one whose connection was taken over.
  asio::awaitable<void> WaitClientGone();

 private:
  friend class HttpConnection;
  HttpConnection* conn_ = nullptr;  // set only while the connection serves this request
  std::uint64_t bodyBytesRead_ = 0;
};

}  // namespace zephlin::http_server
