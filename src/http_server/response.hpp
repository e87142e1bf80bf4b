#pragma once
// The response writer the server hands each handler.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "net/http_request.hpp"

namespace zephlin::http_server {

class HttpConnection;

// The response writer of one request. Either buffered (the ResponseWriter operations: the
// server sends it when the handler returns) or streamed (StartStream, then WriteStream and
// EndStream, each sent at once). All operations run on the connection's strand.
class Response final : public ResponseWriter {
 public:
  http::fields& Header() override { return header_; }
  void WriteHeader(unsigned status) override;
  void Write(std::string_view data) override;
  bool HeaderWritten() const override { return status_ != 0; }
  Error Hijack(std::shared_ptr<ByteStream>& stream, std::string& buffered) override;

  // Sends the status line and Header() now. A known length is sent as Content-Length;
  // without one the body is chunked (close-delimited for an HTTP/1.0 client). A response that
  // cannot have a body (HEAD, 1xx, 204, 304) keeps the length header but sends no body bytes.
  // With holdHead the head waits for the first body bytes (or the end) and goes out in the
  // same write: for a caller whose body is already at hand, one send instead of two.
  asio::awaitable<Error> StartStream(unsigned status, std::optional<std::uint64_t> length,
                                     bool holdHead = false);
  // Sends body bytes at once (as one chunk when chunked).
  asio::awaitable<Error> WriteStream(asio::const_buffer data);
  // Ends the body (the last chunk when chunked).
  asio::awaitable<Error> EndStream();
  // Ends the connection without completing the response, so that the client sees a broken
  // answer rather than a short one that looks whole.
  void Abort();

  unsigned Status() const { return status_; }
  bool Streaming() const { return streaming_; }
  bool Hijacked() const { return hijacked_; }
  // The whole buffered body (buffered mode).
  const std::string& Body() const { return body_; }
  // Body bytes of this response: the buffered body, or what WriteStream sent so far (chunk
  // framing not counted). A response taken over by Hijack counts nothing here.
  std::uint64_t BodyBytes() const { return streaming_ ? streamedBytes_ : body_.size(); }

 private:
  friend class HttpConnection;
  // Sends the held head (with whatever EndStream added to it), if any.
  asio::awaitable<Error> SendHeldHead();
  HttpConnection* conn_ = nullptr;  // set only while the connection serves this response
  http::fields header_;
  unsigned status_ = 0;
  std::string body_;
  std::string heldHead_;  // a streamed response's head that waits for its first body bytes
  bool streaming_ = false;
  bool streamEnded_ = false;
  bool chunked_ = false;
  bool noBody_ = false;
  bool closeDelimited_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::optional<std::uint64_t> remaining_;
  std::uint64_t streamedBytes_ = 0;
};

}  // namespace zephlin::http_server
