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

// While it lives, the connection is watched for the client closing or resetting it; should it,
// the operation the handler is waiting on is cancelled (terminal), and what the handler awaits
// next fails with operation_aborted, until the handler returns. A handler that sees Gone()
// awaits nothing more: it returns, and the connection closes without an answer. A client that
// sends its next request meanwhile has not left, nor has one whose connection was taken over;
// neither can be told any more, and the watch then ends by itself.
class ClientWatch {
 public:
  explicit ClientWatch(HttpConnection* conn);
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch();

  bool Gone() const;

 private:
  HttpConnection* conn_ = nullptr;
};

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
  // Watches the client while the handler waits on something else (a slow upstream); see
  // ClientWatch. Outside a handler nothing is watched.
  ClientWatch WatchClient();

 private:
  friend class HttpConnection;
  HttpConnection* conn_ = nullptr;  // set only while the connection serves this request
  std::uint64_t bodyBytesRead_ = 0;
};

}  // namespace zephlin::http_server
