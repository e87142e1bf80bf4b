#pragma once
// zephlin's HTTP/1.1 server: an accept loop with a strand per connection, keep-alive with one
// request at a time per connection, a strict request parser that refuses ambiguous framing,
// buffered and streamed responses, connection take-over for upgrades, graceful shutdown, and
// the path router that sits in front of the handlers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/http_request.hpp"

namespace zephlin::http_server {

namespace http = boost::beast::http;

class HttpConnection;

// The largest request head (request line and header fields) the server reads; a larger one
// is answered 431.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// One request as the handlers see it. The head is complete and has passed the framing checks;
// the body is read through ReadBody.
class Request : public HttpRequest {
 public:
  // The percent-decoded path ("/a b") and the path as written on the request line ("/a%20b").
  std::string path;
  std::string rawPath;
  std::string rawQuery;  // without the "?"
  bool hasQuery = false;
  // Scheme and authority when the request line carried an absolute URL; empty otherwise.
  std::string absoluteScheme;
  std::string absoluteHost;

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

 private:
  friend class HttpConnection;
  HttpConnection* conn_ = nullptr;
};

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
  asio::awaitable<Error> StartStream(unsigned status, std::optional<std::uint64_t> length);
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

 private:
  friend class HttpConnection;
  HttpConnection* conn_ = nullptr;
  http::fields header_;
  unsigned status_ = 0;
  std::string body_;
  bool streaming_ = false;
  bool streamEnded_ = false;
  bool chunked_ = false;
  bool noBody_ = false;
  bool closeDelimited_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::optional<std::uint64_t> remaining_;
};

using Handler = std::function<asio::awaitable<void>(Response& w, Request& r)>;

// "http: Server closed": what Serve returns after Shutdown.
const Error& ErrServerClosed();

// Writes the standard text answers of the server ("404 page not found" and friends).
void NotFound(ResponseWriter& w);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Connections run on new strands of ex; every request goes to handler.
  HttpServer(asio::any_io_executor ex, Handler handler);
  ~HttpServer();

  // Binds "address:port" (an empty address or 0.0.0.0 means every IPv4 interface; port 0 lets
  // the kernel choose). Errors read like "listen tcp 0.0.0.0:80: bind: Address already in use".
  Error Listen(const std::string& address, int port);
  // The bound port, once Listen succeeded.
  std::uint16_t Port() const { return port_; }

  // Accepts connections until Shutdown; returns ErrServerClosed() then, or the accept error.
  asio::awaitable<Error> Serve();

  // Stops accepting, closes idle connections and waits until every request in progress has
  // been answered. Connections taken over by Hijack are no longer the server's. Any executor.
  asio::awaitable<Error> Shutdown();

  // Connections now tracked (idle or serving a request).
  std::size_t ConnectionCount() const;

 private:
  friend class HttpConnection;
  struct Tracked {
    std::weak_ptr<ByteStream> stream;
    bool idle = true;
  };
  std::uint64_t Track(const std::shared_ptr<ByteStream>& s);
  void SetIdle(std::uint64_t id, bool idle);
  void Untrack(std::uint64_t id);
  bool Closing() const { return closing_.load(std::memory_order_acquire); }
  asio::awaitable<void> WaitDrained();
  static asio::awaitable<Error> AcceptLoop(std::shared_ptr<HttpServer> self);
  static asio::awaitable<void> ShutdownOnStrand(std::shared_ptr<HttpServer> self);
  static asio::awaitable<void> RunConnection(std::shared_ptr<HttpConnection> conn);

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  Handler handler_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Tracked> conns_;
  asio::steady_timer drained_;
};

// The path router in front of the handlers: exact patterns ("/tunnel") and subtrees ending in
// "/" ("/internal/", "/"); the longest pattern wins. Requests whose path is not clean get a 301
// to the cleaned path with the query kept; a subtree asked for without its slash gets a 301 to
// it; nothing matching gives "404 page not found".
class ServeMux {
 public:
  void Handle(std::string pattern, Handler handler);
  asio::awaitable<void> Serve(Response& w, Request& r) const;
  Handler AsHandler() const;

 private:
  const Handler* Match(const std::string& path) const;
  std::map<std::string, Handler> entries_;
};

// The cleaned form of a request path: leading "/", no "." or ".." segments, no repeated
// slashes, a trailing slash kept; "/" for an empty path.
std::string CleanPath(std::string_view path);

// Writes a 301 to location with the short note.
void RedirectPermanent(ResponseWriter& w, const Request& r, const std::string& location);

}  // namespace zephlin::http_server
