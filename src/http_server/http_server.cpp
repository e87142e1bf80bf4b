#include "http_server/http_server.hpp"

#include <algorithm>
#include <chrono>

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

std::chrono::milliseconds NextBackoff(std::chrono::milliseconds wait) {
  return wait.count() == 0 ? std::chrono::milliseconds(5) : std::min(wait * 2, std::chrono::milliseconds(1000));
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
  for (;;) {
    if (self->Closing()) co_return ErrServerClosed();
    auto& pool = self->connectionExecutors_;
    auto strand = MakeStrand(pool.empty() ? self->ex_ : pool[self->nextExecutor_++ % pool.size()]);
    tcp::socket sock(strand);
    auto [ec] = co_await self->acceptor_->async_accept(sock, kTuple);
    if (!ec) {
      wait = std::chrono::milliseconds(0);
      self->StartConnection(strand, std::move(sock));
      continue;
    }
    if (self->Closing()) co_return ErrServerClosed();
    if (!AcceptErrorPasses(ec)) co_return Error::FromCode(ec, texts::kAcceptTcp + ec.message());
    wait = NextBackoff(wait);
    backoff.expires_after(wait);
    co_await backoff.async_wait(kTuple);
  }
}

// The connection runs on its own strand. The server tracks it and Shutdown waits for it; what
// escapes it is logged.
void HttpServer::StartConnection(asio::any_io_executor strand, tcp::socket sock) {
  auto conn = std::make_shared<HttpConnection>(shared_from_this(), std::make_shared<TcpStream>(std::move(sock)));
  asio::co_spawn(strand, RunConnection(std::move(conn)), LogConnectionException);
}

asio::awaitable<void> HttpServer::RunConnection(std::shared_ptr<HttpConnection> conn) { co_await conn->Run(); }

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

void HttpServer::CloseIdleConnections() {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : conns_) {
    if (!t.idle) continue;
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

std::uint64_t HttpServer::Track(const std::shared_ptr<ByteStream>& s) {
  std::lock_guard lock(mu_);
  auto id = nextId_++;
  conns_[id] = Tracked{s, true};
  return id;
}

void HttpServer::SetIdle(std::uint64_t id, bool idle) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second.idle = idle;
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
