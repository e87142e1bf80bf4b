#pragma once
// zephlin's HTTP/1.1 server: an accept loop with a strand per connection (HttpConnection),
// connection tracking for a graceful shutdown. The handler side is in request.hpp and
// response.hpp, the checks a request head passes in request_checks.hpp, and the path router
// that sits in front of the handlers in path_router.hpp.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http_server/handler.hpp"
#include "http_server/request.hpp"
#include "http_server/request_checks.hpp"
#include "http_server/response.hpp"

namespace zephlin::http_server {

class HttpConnection;

// "http: Server closed": what Serve returns after Shutdown.
const Error& ErrServerClosed();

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

  // A client that takes no byte of a response for this long has its connection closed (zero:
  // no limit). Progress resets it, so a slow reader is served as long as it reads. Set before
  // Serve.
  void SetWriteTimeout(Clock::duration timeout) { writeTimeout_ = timeout; }
  Clock::duration WriteTimeout() const { return writeTimeout_; }

 private:
  friend class HttpConnection;
  struct Tracked {
    std::weak_ptr<ByteStream> stream;
    bool idle = true;
  };
  // The connection table; any thread.
  std::uint64_t Track(const std::shared_ptr<ByteStream>& s);
  void SetIdle(std::uint64_t id, bool idle);
  void Untrack(std::uint64_t id);
  void CloseIdleConnections();
  bool Closing() const { return closing_.load(std::memory_order_acquire); }
  asio::awaitable<void> WaitDrained();
  Error ListenEndpoint(const std::string& host, int port, const std::string& text, asio::ip::tcp::endpoint& ep);
  void StartConnection(asio::any_io_executor strand, asio::ip::tcp::socket sock);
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
  Clock::duration writeTimeout_{};
};

}  // namespace zephlin::http_server
