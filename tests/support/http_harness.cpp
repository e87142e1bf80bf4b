/*
 * Provides loopback peers for tests: an HTTP server that passes requests to a test's handler, a
 * TCP echo server, blocking raw clients and a connected websocket pair. Both servers bind port 0
 * and start a detached accept loop in the constructor; the destructor closes the acceptor on its
 * own strand, which ends the loop. The io_context must still be running on another thread at that
 * point, because the destructor waits for the close and aborts the program if it does not run.
 */
#include "support/http_harness.hpp"
#include "mux/tunnel_stream.hpp"

#include <sys/socket.h>
#include <sys/time.h>

namespace zephlin::testing {

HttpHarness::HttpHarness(asio::io_context& io, Handler handler)
    : io_(io), acceptor_(asio::make_strand(io), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      handler_(std::move(handler)) {
  asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
}

HttpHarness::~HttpHarness() { CloseOn(acceptor_); }

unsigned short HttpHarness::Port() const { return acceptor_.local_endpoint().port(); }

asio::awaitable<void> HttpHarness::Accept() {
  for (;;) {
    // A new strand for each connection: the accepted socket takes it as its executor and Serve
    // runs on it, so the work of one connection is serialized while others may run in parallel.
    auto strand = asio::make_strand(io_);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(strand, Serve(std::make_shared<TcpStream>(std::move(socket)), handler_, hijackError),
                   asio::detached);
  }
}

// Takes its arguments by value, so the coroutine frame owns them and a connection can outlast the
// harness. One request is served per connection.
asio::awaitable<void> HttpHarness::Serve(std::shared_ptr<TcpStream> stream, Handler handler, Error hijackError) {
  StreamRef ref(stream);
  boost::beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  auto [ec, n] = co_await http::async_read_header(ref, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    stream->Close();
    co_return;
  }
  HttpRequest req{parser.get().base(), stream->RemoteAddress()};
  HarnessResponseWriter w;
  w.hijackError = hijackError;
  w.stream_ = stream;
  // The header read may have pulled in bytes beyond the header, such as the start of a body. They
  // are no longer in the socket, so they are kept for the handler.
  w.leftover_.assign(static_cast<const char*>(buf.data().data()), buf.size());
  co_await handler(w, req);
  // After a hijack the connection belongs to the handler; a response or a close from here would
  // disturb it.
  if (w.hijacked_) co_return;
  http::response<http::string_body> res;
  res.result(w.status_ == 0 ? 200 : w.status_);
  res.version(11);
  for (auto& f : w.header_) res.insert(f.name_string(), f.value());
  // Set after the handler's fields were copied, so it replaces any Connection value among them;
  // the stream is closed after this one answer.
  res.set(http::field::connection, "close");
  res.body() = w.body_;
  res.prepare_payload();
  co_await http::async_write(ref, res, asio::as_tuple(asio::use_awaitable));
  stream->Close();
}

EchoServer::EchoServer(asio::io_context& io)
    : acceptor_(asio::make_strand(io), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
}

EchoServer::~EchoServer() { CloseOn(acceptor_); }

std::string EchoServer::Address() const {
  return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

asio::awaitable<void> EchoServer::Accept() {
  for (;;) {
    // The accepted socket inherits the acceptor's executor, so all echo connections share one
    // strand.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor_.get_executor(), Echo(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> EchoServer::Echo(tcp::socket s) {
  char data[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Sends all n bytes before the next read, which keeps the order. Input longer than 4096 bytes
    // goes back in several pieces.
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

std::string RawExchange(const std::string& address, const std::string& bytes, std::chrono::seconds maxWait) {
  asio::io_context io;
  tcp::socket s(io);
  std::string host, port;
  SplitHostPort(address, host, port);
  // The host has to be a numeric address: make_address throws on a name such as "localhost".
  s.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port))));
  timeval tv{static_cast<time_t>(maxWait.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(s, asio::buffer(bytes));
  return ReadToEnd(s);
}

std::string ReadToEnd(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    error_code ec;
    auto n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error check; a failed read gives n as 0. The end of the stream and a
    // real failure both end the loop, and the caller gets the bytes read so far.
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

WsPair MakeWsPair(IoPool& pool, std::chrono::steady_clock::duration maxWait) {
  auto acceptor = std::make_shared<tcp::acceptor>(pool.Io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "/";
  auto strand = asio::make_strand(pool.Io());
  // The accepting side has to be under way before the dial below blocks this thread, since the
  // handshake needs both ends at work.
  auto accepted = pool.Start(asio::co_spawn(
      strand,
      [acceptor, strand]() -> asio::awaitable<mux::WebSocketPtr> {
        auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return nullptr;
        auto ws = mux::MakeWebSocket(std::make_shared<TcpStream>(std::move(socket)));
        auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
        co_return aec ? nullptr : ws;
      },
      asio::use_awaitable));
  auto dialed = pool.Run(mux::DialWebsocket(pool.Ex(), mux::WebsocketDialer{}, url, http::fields{}), maxWait);
  EXPECT_FALSE(dialed.err) << dialed.err.Text();
  EXPECT_EQ(accepted.wait_for(maxWait), std::future_status::ready);
  // The accepted side is null if its accept or handshake failed.
  return WsPair{accepted.get(), dialed.ws};
}

std::size_t OpenFdCount() {
  std::size_t n = 0;
  // The count includes the descriptor that the iterator itself holds open, so compare two counts
  // rather than relying on one.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

asio::awaitable<std::string> EchoThrough(zephlin::Dialer dial, std::string address, std::string msg) {
  auto r = co_await dial("tcp", address, DeadlineIn(kMaxWait));
  if (r.err) co_return "dial error: " + r.err.Text();
  StreamRef ref(r.conn);
  auto [wec, wn] = co_await asio::async_write(ref, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
  // Sized to the message, so the read completes after exactly that many bytes without waiting for
  // the peer to close.
  std::string got(msg.size(), '\0');
  auto [rec, rn] = co_await asio::async_read(ref, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
  r.conn->Close();
  if (wec || rec) co_return "io error: " + r.conn->ErrorFor(wec ? wec : rec).Text();
  co_return got;
}

}  // namespace zephlin::testing
