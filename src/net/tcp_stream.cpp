/*
 * Wraps a connected socket as a ByteStream and makes such streams by dialing. DialTcp splits the
 * address, resolves the host, connects, and moves the socket into a TcpStream only once that has
 * succeeded. The stream then offers asynchronous operations that pass the handler on to Asio, and
 * Try calls that attempt one transfer at once. Both kinds work on the same socket, which the Try
 * calls switch to non-blocking mode on first use.
 */
#include "net/tcp_stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/texts.hpp"

namespace zephlin {

using asio::ip::tcp;

TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
  error_code ignored;
  // A failure here is ignored: the option affects only latency, and the stream works without it.
  socket_.set_option(tcp::no_delay(true), ignored);
}

TcpStream::~TcpStream() { Close(); }

void TcpStream::Close() {
  error_code ignored;
  // The check makes a second Close, or the destructor after a Close, do nothing. Shutdown comes
  // first because it needs the open descriptor; its error is dropped, as the peer may already be
  // gone.
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

std::string TcpStream::LocalAddress() const {
  error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string TcpStream::RemoteAddress() const {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

void TcpStream::DoRead(asio::mutable_buffer buffer, IoHandler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}

namespace {
// Asio runs its own operations non-blocking either way; this only keeps the synchronous calls
// below from waiting.
bool NonBlocking(tcp::socket& socket, error_code& ec) {
  // When the socket is already non-blocking nothing below writes to ec, so an error left by an
  // earlier call would otherwise be taken for a new one.
  ec.clear();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return !ec;
}
}  // namespace

std::size_t TcpStream::TryReadSome(asio::mutable_buffer buffer, error_code& ec) {
  if (!NonBlocking(socket_, ec)) return 0;
  // With no data waiting this returns 0 and sets ec to would_block rather than waiting.
  return socket_.read_some(buffer, ec);
}

std::size_t TcpStream::TryWriteSome(asio::const_buffer buffer, error_code& ec) {
  if (!NonBlocking(socket_, ec)) return 0;
  return socket_.write_some(buffer, ec);
}

void TcpStream::DoWaitReadable(IoHandler handler) {
  // A wait completes with an error code alone, while an IoHandler also takes a byte count, so a
  // constant 0 is appended.
  socket_.async_wait(asio::socket_base::wait_read, asio::append(std::move(handler), std::size_t{0}));
}

void TcpStream::DoWrite(ConstBuffers buffers, IoHandler handler) {
  // A count of zero must not read bufs[0], so an empty buffer stands in for it.
  if (buffers.count <= 1) {
    socket_.async_write_some(buffers.count ? buffers.bufs[0] : asio::const_buffer(),
                             std::move(handler));
    return;
  }
  socket_.async_write_some(buffers, std::move(handler));
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) {
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  if (addr.is_v6()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string() + ":" +
           std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// In "[::1]:443" the bracket closes at index 4, so the host is the 3 characters from index 1 and
// the port starts at index 6. An empty port, as in "host:", is accepted. On false, host and port
// are left untouched.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':')
      return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (address.find(':') != colon) return false;  // bare IPv6 without brackets
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return true;
}

asio::awaitable<DialResult> DialTcp(asio::any_io_executor ex, std::string address,
                                    Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  const std::string prefix = texts::kDialTcp + address + ": ";
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    co_return DialResult{nullptr, Error::New(prefix + texts::kMissingPort)};
  }
  tcp::resolver resolver(ex);
  tcp::socket socket(ex);

  // Capturing by reference works because the coroutine is awaited inside this frame. Failures come
  // back as values, not exceptions, so a quick failure also wins the race against the timer below.
  auto attempt = [&]() -> asio::awaitable<Error> {
    auto [rec, results] = co_await resolver.async_resolve(
        host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error::FromCode(rec, prefix + texts::kLookup + host + ": " + rec.message());
    auto [cec, ep] = co_await asio::async_connect(socket, results,
                                                   asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Error::FromCode(cec, prefix + texts::kConnect + cec.message());
    co_return Error();
  };

  Error err;
  if (deadline == Deadline{}) {
    err = co_await attempt();
  } else {
    asio::steady_timer timer(ex, deadline);
    // Whichever side finishes first cancels the other; index 0 means the attempt did, with or
    // without success.
    auto r = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      err = std::get<0>(r);
    } else {
      err = Error::FromCode(asio::error::timed_out, prefix + texts::kIoTimeout);
    }
  }
  if (err) co_return DialResult{nullptr, err};
  co_return DialResult{std::make_shared<TcpStream>(std::move(socket)), {}};
}

}  // namespace zephlin
