#pragma once
// zephlin's HTTP/1.1 server: an accept loop with a strand per connection (HttpConnection),
// connection tracking for a graceful shutdown. The handler side is in request.hpp and
// response.hpp, the checks a request head passes in request_checks.hpp, and the path router
// that sits in front of the handlers in path_router.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http_server/handler.hpp"
#include "http_server/request.hpp"
#include "http_server/request_checks.hpp"
#include "http_server/response.hpp"

namespace zephlin {
class TcpStream;
}  // namespace zephlin

namespace zephlin::http_server {

class HttpConnection;

// "http: Server closed": what Serve returns after Shutdown.
const Error& ErrServerClosed();

// The time and size limits of every connection; zero switches a limit off.
struct ConnectionLimits {
  // To receive a complete request head: from the accept for a connection's first request, from
  // the first byte for a later one. A head that has begun gets 408, then the connection closes.
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(60);
  // A kept-alive connection waits this long for the first byte of its next request.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(75);
  std::size_t maxHeaderFields = 100;  // more: 431
  std::size_t maxTargetBytes = 8192;  // longer: 414
};

// What a connection tells the table of itself: set by the connection alone, without the
// table's lock, and read under it.
struct ConnectionState {
  std::atomic<bool> idle{true};
  // Waiting for a request head (idle, or a head in part) since `since`.
  std::atomic<bool> waiting{true};
  std::atomic<std::chrono::steady_clock::rep> since{std::chrono::steady_clock::now().time_since_epoch().count()};
  void SetIdle(bool v) { idle.store(v); }
  void SetWaiting(bool v) {
    if (v) since.store(std::chrono::steady_clock::now().time_since_epoch().count());
    waiting.store(v);
  }
};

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

  // Serves TLS: every accepted connection first completes a server handshake, within 10 s,
  // with the context that contexts() gives at that moment (so a reloaded certificate applies to
  // new connections). Call before Serve.
  using TlsContextSource = std::function<std::shared_ptr<asio::ssl::context>()>;
  void SetTls(TlsContextSource contexts) { tls_ = std::move(contexts); }
  // Spreads the accepted connections over these executors in turn, each connection on a new
  // strand of one (default: the constructor's executor). Before Serve.
  void SetConnectionExecutors(std::vector<asio::any_io_executor> exs);
  // While fewer than `upTo` of the accepted connections are open, a new one runs on the
  // constructor's executor instead (zero: never): at light load a request then crosses no
  // thread on this side when the work it hands on (a tunnel session) runs there too. Before
  // Serve.
  void ShareConstructorExecutor(std::size_t upTo) { shareUpTo_ = upTo; }

  // Accepts connections until Shutdown; returns ErrServerClosed() then, or the accept error.
  asio::awaitable<Error> Serve();

  // Stops accepting, closes idle connections and waits until every request in progress has
  // been answered. Connections taken over by Hijack are no longer the server's. Any executor.
  asio::awaitable<Error> Shutdown();

  // Closes every tracked connection, busy ones too: the end of a drain that ran out of time.
  void CloseConnections();

  // Connections now tracked (idle or serving a request).
  std::size_t ConnectionCount() const;
  // Accepted connections whose task has not ended yet: the tracked ones, those still in their
  // TLS handshake and those taken over by Hijack.
  std::size_t OpenConnections() const { return open_.load(std::memory_order_relaxed); }

  // Set before Serve.
  void SetLimits(const ConnectionLimits& limits) { limits_ = limits; }
  const ConnectionLimits& Limits() const { return limits_; }
  // A client that takes no byte of a response for this long has its connection closed (zero:
  // no limit). Progress resets it, so a slow reader is served as long as it reads. Set before
  // Serve.
  void SetWriteTimeout(Clock::duration timeout) { writeTimeout_ = timeout; }
  Clock::duration WriteTimeout() const { return writeTimeout_; }

 private:
  friend class HttpConnection;
  struct Tracked {
    std::weak_ptr<ByteStream> stream;
    std::shared_ptr<ConnectionState> state;
  };
  // The connection table; any thread. Track gives the connection's number and its state.
  std::shared_ptr<ConnectionState> Track(const std::shared_ptr<ByteStream>& s, std::uint64_t& id);
  // Out of descriptors (or down to the reserve the process keeps): closes the connection that
  // has waited longest for a request head, so that a new client can be taken in. False when
  // there is none.
  bool CloseLongestWaiting();
  void Untrack(std::uint64_t id);
  void CloseIdleConnections();
  bool Closing() const { return closing_.load(std::memory_order_acquire); }
  asio::awaitable<void> WaitDrained();
  Error ListenEndpoint(const std::string& host, int port, const std::string& text, asio::ip::tcp::endpoint& ep);
  void StartConnection(asio::any_io_executor strand, asio::ip::tcp::socket sock);
  bool SharesConstructorExecutor() const { return open_.load(std::memory_order_relaxed) < shareUpTo_; }
  // The completion of a connection's task: counts it out of open_ and logs what escaped it.
  std::function<void(std::exception_ptr)> Ended();
  static asio::awaitable<Error> AcceptLoop(std::shared_ptr<HttpServer> self);
  static asio::awaitable<void> ShutdownOnStrand(std::shared_ptr<HttpServer> self);
  static asio::awaitable<void> RunConnection(std::shared_ptr<HttpConnection> conn);
  static asio::awaitable<void> RunTlsConnection(std::shared_ptr<HttpServer> self, std::shared_ptr<TcpStream> tcp,
                                                std::shared_ptr<asio::ssl::context> ctx);

  asio::any_io_executor ex_;
  std::vector<asio::any_io_executor> connectionExecutors_;  // accept loop only
  std::size_t nextExecutor_ = 0;                             // accept loop only
  std::size_t shareUpTo_ = 0;
  // Accepted connections whose task has not ended yet (TLS handshakes and hijacked ones too).
  std::atomic<std::size_t> open_{0};
  asio::strand<asio::any_io_executor> strand_;
  Handler handler_;
  TlsContextSource tls_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  // A connection closed to make room whose descriptor is not given back yet: until it is, no
  // other is chosen (under load the accept loop would otherwise give up every waiting
  // connection, the newest one too, before the first close ran).
  std::atomic<bool> victimClosing_{false};
  mutable std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Tracked> conns_;
  ConnectionLimits limits_;
  asio::steady_timer drained_;
  Clock::duration writeTimeout_{};
};

}  // namespace zephlin::http_server
