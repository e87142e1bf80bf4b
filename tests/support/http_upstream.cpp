/*
 * Runs a loopback server for transport tests and checks bodies by checksum rather than by keeping
 * their bytes. The constructor starts Loop, which spawns a detached Serve for each accepted
 * socket, and Serve runs the handler, such as KeepAliveHello or TlsHello, then closes the socket.
 * PatternSource makes a body from byte offsets alone, so what Drain or ReadOneRequest adds up can
 * be compared with PatternChecksum of the same size.
 */
#include "support/http_upstream.hpp"

namespace zephlin::test {

asio::awaitable<std::pair<std::size_t, Error>> PatternSource::Read(asio::mutable_buffer buf) {
  // The piece limit cycles through 10000, 19000 and so on to 64000, then starts again. With a
  // 50000-byte buffer, a 25000-byte body comes out as 10000, 15000 and then 0, which marks its
  // end.
  std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>({buf.size(), size_ - off_, 10000 + (reads_++ % 7) * 9000}));
  FillPattern(static_cast<char*>(buf.data()), n, off_);
  off_ += n;
  co_return std::pair{n, Error()};
}

asio::awaitable<std::pair<Checksum, Error>> Drain(routing::BodyReader& body) {
  Checksum c;
  std::string buf(50000, '\0');
  for (;;) {
    auto [n, err] = co_await body.Read(asio::buffer(buf));
    // Added before the error is looked at, so bytes delivered together with the ending still
    // count.
    c.Add(buf.data(), n);
    if (err) co_return std::pair{c, err};
    if (n == 0) co_return std::pair{c, Error::New("zero-byte read without an ending")};
  }
}

HttpUpstream::HttpUpstream(asio::io_context& io, ConnHandler h)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(h)) {
  asio::co_spawn(acceptor_.get_executor(), Loop(), asio::detached);
}

Dialer HttpUpstream::DirectDialer(asio::any_io_executor ex) {
  // The address is copied into the lambda, so the dialer does not refer back to this object.
  std::string addr = Address();
  return [ex, addr](std::string, std::string, Deadline d) { return DialTcp(ex, addr, d); };
}

asio::awaitable<void> HttpUpstream::Loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), Tuple());
    if (ec) co_return;
    ++accepts_;
    // Serve gets its own copy of the handler and owns the socket, so a connection needs nothing
    // from this object once spawned.
    asio::co_spawn(sock.get_executor(), Serve(std::move(sock), handler_), asio::detached);
  }
}

asio::awaitable<void> HttpUpstream::Serve(tcp::socket sock, ConnHandler h) {
  co_await h(sock);
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

asio::awaitable<ReadRequest> ReadOneRequest(tcp::socket& s, beast::flat_buffer& buf, bool readBody) {
  ReadRequest out;
  http::request_parser<http::buffer_body> p;
  // Lifts the parser's default body limit, which would fail large uploads.
  p.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(s, buf, p, Tuple());
  if (ec) co_return out;
  out.head = p.get().base();
  out.keepAlive = p.get().keep_alive();
  if (readBody) {
    std::string chunk(65536, '\0');
    while (!p.is_done()) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      auto [rec, rn] = co_await http::async_read(s, buf, p, Tuple());
      // need_buffer only means that the chunk is full. The parser leaves the unused space in size,
      // so a 100000-byte body adds 65536 bytes, then 65536 - 31072 = 34464.
      if (rec && rec != http::error::need_buffer) co_return out;
      out.body.Add(chunk.data(), chunk.size() - p.get().body().size);
    }
  }
  out.ok = true;
  co_return out;
}

asio::awaitable<error_code> WriteRaw(tcp::socket& s, std::string text) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), Tuple());
  co_return ec;
}

asio::awaitable<void> KeepAliveHello(tcp::socket& s) {
  // Kept across requests, because a read may already hold the start of the next one.
  beast::flat_buffer buf;
  for (;;) {
    auto r = co_await ReadOneRequest(s, buf);
    if (!r.ok) co_return;
    http::response<http::string_body> res(http::status::ok, 11);
    res.set("X-Request-Body", r.body.Text());
    res.set("X-Host", std::string(r.head[http::field::host]));
    res.body() = "hello " + std::string(r.head.target());
    res.prepare_payload();
    res.keep_alive(r.keepAlive);
    auto [ec, n] = co_await http::async_write(s, res, Tuple());
    if (ec || !r.keepAlive) co_return;
  }
}

routing::OutgoingRequest MakeRequest(http::verb method, std::string target, std::string host) {
  routing::OutgoingRequest req;
  req.head.method(method);
  req.head.target(target);
  req.head.version(11);
  req.head.set(http::field::host, host);
  return req;
}

ConnHandler TlsHello(std::shared_ptr<asio::ssl::context> ctx) {
  return [ctx](tcp::socket& s) -> asio::awaitable<void> {
    asio::ssl::stream<tcp::socket&> tls(s, *ctx);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, Tuple());
    if (hec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(tls, buf, req, Tuple());
      if (ec) co_return;
      http::response<http::string_body> res(http::status::ok, 11);
      res.body() = "secure";
      res.prepare_payload();
      // Head and body in TLS records of their own, as most servers send them.
      http::response_serializer<http::string_body> sr(res);
      auto [hwec, hwn] = co_await http::async_write_header(tls, sr, Tuple());
      if (hwec) co_return;
      // The serializer remembers that the head has gone out, so this sends just the body.
      auto [wec, wn] = co_await http::async_write(tls, sr, Tuple());
      if (wec) co_return;
    }
  };
}

}  // namespace zephlin::test
