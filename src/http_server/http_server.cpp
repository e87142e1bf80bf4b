#include "http_server/http_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_server/http_connection.hpp"
#include "http_server/texts.hpp"
#include "log/log.hpp"
#include "net/completion.hpp"
#include "net/strand.hpp"
#include "net/tcp_stream.hpp"
#include "net/tls_stream.hpp"

namespace zephlin::http_server {

using asio::ip::tcp;

namespace {

void LogConnectionException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Root().WithError(Error::New(ex.what())).Error(texts::kPanicServingConnection);
  }
}

// Running out of descriptors or buffers passes; the accept loop backs off instead of ending.
bool AcceptErrorPasses(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::connection_aborted || ec == asio::error::no_memory;
}

constexpr std::chrono::seconds kTlsHandshakeTime{10};

std::chrono::milliseconds NextBackoff(std::chrono::milliseconds wait) {
  return wait.count() == 0 ? std::chrono::milliseconds(5) : std::min(wait * 2, std::chrono::milliseconds(1000));
}

// The descriptors at the top of the open-files limit that connections leave to the rest of the
// process (an eighth of a small limit): a certificate reload, the sanitizers' runtime (whose
// checks open pipes) and the like still find one when every client slot is taken.
constexpr int kDescriptorReserve = 16;

// The first descriptor of the reserve; INT_MAX when there is none (no limit, or one so small that
// the descriptors in use at start reach into it). probe is any open descriptor.
int FirstReservedDescriptor(int probe) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > INT_MAX) return INT_MAX;
  const int limit = static_cast<int>(lim.rlim_cur);
  const int first = limit - std::min(kDescriptorReserve, limit / 8);
  const int lowestFree = ::fcntl(probe, F_DUPFD_CLOEXEC, 0);
  if (lowestFree < 0) return INT_MAX;
  ::close(lowestFree);
  return lowestFree < first ? first : INT_MAX;
}

// Descriptors are handed out lowest first, so a socket accepted into the reserve means every one
// below it is taken. Moves sock to a free descriptor below `first`; false while there is none.
// A socket that cannot be moved for another reason stays where it is (true).
bool MoveBelow(tcp::socket& sock, int first) {
  const int fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno != EMFILE && errno != ENFILE;
  if (fd >= first) {
    ::close(fd);
    return false;
  }
  error_code ec;
  const auto protocol = sock.local_endpoint(ec).protocol();
  tcp::socket moved(sock.get_executor());
  if (!ec) moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return true;
  }
  // Released before it closes, so that the reactor takes it out of its set: closing alone would
  // leave it registered, its connection being still open through the new descriptor.
  const int old = sock.release(ec);
  if (!ec) ::close(old);
  sock = std::move(moved);
  return true;
}

// Hands sock's descriptor to a socket of ex; false (sock unchanged or, when the descriptor could
// not be taken over, closed) if that failed.
bool MoveTo(tcp::socket& sock, const asio::any_io_executor& ex, const tcp& protocol) {
  error_code ec;
  const int fd = sock.release(ec);
  if (ec) return false;
  tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  sock = std::move(moved);
  return true;
}

}  // namespace

const Error& ErrServerClosed() {
  static const Error e = Error::New(texts::kServerClosed);
  return e;
}

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler)
    : ex_(ex), strand_(asio::make_strand(ex)), handler_(std::move(handler)), drained_(strand_) {
  drained_.expires_at(asio::steady_timer::time_point::max());
}

HttpServer::~HttpServer() = default;

Error HttpServer::Listen(const std::string& address, int port) {
  std::string host = address.empty() ? "0.0.0.0" : address;
  const std::string text = texts::kListenTcp + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                           ":" + std::to_string(port) + ": ";
  tcp::endpoint ep;
  if (auto err = ListenEndpoint(host, port, text, ep)) return err;
  error_code ec;
  auto acc = std::make_unique<tcp::acceptor>(strand_);
  acc->open(ep.protocol(), ec);
  if (ec) return Error::FromCode(ec, text + texts::kSocketStep + ec.message());
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return Error::FromCode(ec, text + texts::kBindStep + ec.message());
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec, text + texts::kListenStep + ec.message());
  port_ = acc->local_endpoint().port();
  acceptor_ = std::move(acc);
  return Error();
}

// An address literal as it is, a name through the resolver.
Error HttpServer::ListenEndpoint(const std::string& host, int port, const std::string& text, tcp::endpoint& ep) {
  if (port < 0 || port > 65535) {
    return Error::New(text + texts::kAddressStep + std::to_string(port) + texts::kInvalidPort);
  }
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    ep = tcp::endpoint(addr, static_cast<std::uint16_t>(port));
    return Error();
  }
  tcp::resolver resolver(ex_);
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) return Error::FromCode(ec, text + texts::kLookupStep + host + ": " + ec.message());
  ep = results.begin()->endpoint();
  return Error();
}

void HttpServer::SetConnectionExecutors(std::vector<asio::any_io_executor> exs) {
  connectionExecutors_ = std::move(exs);
}

asio::awaitable<Error> HttpServer::Serve() {
  if (!acceptor_) co_return Error::New(texts::kServeBeforeListen);
  co_return co_await asio::co_spawn(strand_, AcceptLoop(shared_from_this()), asio::use_awaitable);
}

// Coroutines below take their owners as parameters rather than lambda captures: a parameter is
// copied into the coroutine frame, a capture lives in a closure that co_spawn may move.
asio::awaitable<Error> HttpServer::AcceptLoop(std::shared_ptr<HttpServer> self) {
  asio::steady_timer backoff(self->strand_);
  std::chrono::milliseconds wait{0};
  const int reserveFrom = FirstReservedDescriptor(self->acceptor_->native_handle());
  const auto protocol = self->acceptor_->local_endpoint().protocol();
  for (;;) {
    if (self->Closing()) co_return ErrServerClosed();
    auto& pool = self->connectionExecutors_;
    const bool shared = self->SharesConstructorExecutor();
    auto executorFor = [&](bool onShared) {
      return onShared || pool.empty() ? self->ex_ : pool[self->nextExecutor_ % pool.size()];
    };
    auto strand = MakeStrand(executorFor(shared));
    tcp::socket sock(strand);
    auto [ec] = co_await self->acceptor_->async_accept(sock, kTuple);
    if (!ec) {
      wait = std::chrono::milliseconds(0);
      // The choice was made before the wait; the connections open now decide. Moved, the
      // socket leaves one reactor for the other (two epoll_ctl calls), which happens only when
      // the load crossed the line meanwhile.
      bool onShared = shared;
      if (const bool nowShared = self->SharesConstructorExecutor(); nowShared != shared && !pool.empty()) {
        auto other = MakeStrand(executorFor(nowShared));
        if (MoveTo(sock, other, protocol)) {
          strand = std::move(other);
          onShared = nowShared;
        } else if (!sock.is_open()) {
          continue;
        }
      }
      if (!onShared) ++self->nextExecutor_;
      // Accepted into the reserve: every descriptor below it is taken. The new connection waits
      // there, unread, until the longest-waiting one has given way, then moves into its place;
      // no other is accepted meanwhile.
      while (sock.native_handle() >= reserveFrom && !MoveBelow(sock, reserveFrom)) {
        if (self->Closing()) co_return ErrServerClosed();
        if (self->CloseLongestWaiting()) wait = std::chrono::milliseconds(0);
        wait = NextBackoff(wait);
        backoff.expires_after(wait);
        co_await backoff.async_wait(kTuple);
      }
      wait = std::chrono::milliseconds(0);
      self->StartConnection(strand, std::move(sock));
      continue;
    }
    if (self->Closing()) co_return ErrServerClosed();
    if (!AcceptErrorPasses(ec)) co_return Error::FromCode(ec, texts::kAcceptTcp + ec.message());
    // At the open-files limit (the reserve used up by the rest of the process) the connection
    // that has waited longest for a request gives way, or idle and slow clients would lock
    // everyone else out. Its descriptor is freed on its own strand, so the next try comes after
    // the shortest pause.
    if (ec == asio::error::no_descriptors && self->CloseLongestWaiting()) {
      wait = std::chrono::milliseconds(0);
    }
    wait = NextBackoff(wait);
    backoff.expires_after(wait);
    co_await backoff.async_wait(kTuple);
  }
}

// The connection runs on its own strand. The server tracks it and Shutdown waits for it; what
// escapes it is logged.
void HttpServer::StartConnection(asio::any_io_executor strand, tcp::socket sock) {
  auto tcpStream = std::make_shared<TcpStream>(std::move(sock));
  if (tls_) {
    auto ctx = tls_();
    if (!ctx) {
      tcpStream->Close();
      return;
    }
    open_.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(strand, RunTlsConnection(shared_from_this(), std::move(tcpStream), std::move(ctx)), Ended());
    return;
  }
  auto conn = std::make_shared<HttpConnection>(shared_from_this(), std::move(tcpStream));
  open_.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(strand, RunConnection(std::move(conn)), Ended());
}

std::function<void(std::exception_ptr)> HttpServer::Ended() {
  return [self = shared_from_this()](std::exception_ptr e) {
    self->open_.fetch_sub(1, std::memory_order_relaxed);
    LogConnectionException(e);
  };
}

asio::awaitable<void> HttpServer::RunConnection(std::shared_ptr<HttpConnection> conn) { co_await conn->Run(); }

// A client that fails the handshake (a plain-HTTP request, an unknown CA, a stalled peer) only
// loses its connection; it is logged at debug level.
asio::awaitable<void> HttpServer::RunTlsConnection(std::shared_ptr<HttpServer> self, std::shared_ptr<TcpStream> tcp,
                                                   std::shared_ptr<asio::ssl::context> ctx) {
  const std::string remote = tcp->RemoteAddress();
  auto secured = co_await TlsServerHandshake(tcp, std::move(ctx), DeadlineIn(kTlsHandshakeTime));
  if (secured.err) {
    log::Root().With(texts::kFieldRemote, remote).WithError(secured.err).Debug(texts::kTlsHandshakeFailed);
    co_return;
  }
  if (self->Closing()) {
    secured.conn->Close();
    co_return;
  }
  auto conn = std::make_shared<HttpConnection>(self, std::move(tcp), std::move(secured.conn));
  co_await conn->Run();
}

asio::awaitable<Error> HttpServer::Shutdown() {
  closing_.store(true, std::memory_order_release);
  co_await asio::co_spawn(strand_, ShutdownOnStrand(shared_from_this()), asio::use_awaitable);
  co_return Error();
}

asio::awaitable<void> HttpServer::ShutdownOnStrand(std::shared_ptr<HttpServer> self) {
  if (self->acceptor_) {
    error_code ignored;
    self->acceptor_->close(ignored);
  }
  self->CloseIdleConnections();
  co_await self->WaitDrained();
}

void HttpServer::CloseConnections() {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : conns_) {
    if (auto s = t.stream.lock()) {
      asio::post(s->get_executor(), [s] { s->Close(); });
    }
  }
}

void HttpServer::CloseIdleConnections() {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : conns_) {
    if (!t.state->idle) continue;
    if (auto s = t.stream.lock()) {
      asio::post(s->get_executor(), [s] { s->Close(); });
    }
  }
}

asio::awaitable<void> HttpServer::WaitDrained() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) co_return;
    }
    co_await drained_.async_wait(kTuple);
  }
}

std::shared_ptr<ConnectionState> HttpServer::Track(const std::shared_ptr<ByteStream>& s, std::uint64_t& id) {
  auto state = std::make_shared<ConnectionState>();
  std::lock_guard lock(mu_);
  id = nextId_++;
  conns_[id] = Tracked{s, state};
  return state;
}

bool HttpServer::CloseLongestWaiting() {
  // The previous one's descriptor comes back first; the accept loop tries again meanwhile.
  if (victimClosing_.load()) return true;
  std::shared_ptr<ByteStream> victim;
  {
    std::lock_guard lock(mu_);
    auto oldest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (!it->second.state->waiting || it->second.stream.expired()) continue;
      if (oldest == conns_.end() || it->second.state->since < oldest->second.state->since) oldest = it;
    }
    if (oldest == conns_.end()) return false;
    oldest->second.state->waiting = false;  // not chosen twice
    victim = oldest->second.stream.lock();
  }
  if (!victim) return false;
  victimClosing_ = true;
  asio::post(victim->get_executor(), [self = shared_from_this(), victim] {
    victim->Close();
    self->victimClosing_ = false;
  });
  return true;
}

void HttpServer::Untrack(std::uint64_t id) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (conns_.erase(id) == 0) return;
    wake = conns_.empty() && Closing();
  }
  if (wake) {
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->drained_.cancel(); });
  }
}

std::size_t HttpServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace zephlin::http_server
