#pragma once
// A small HTTP/1.1 upstream for transport tests: a loopback acceptor (port 0) that counts
// connections and hands each to a per-connection coroutine; plus streamed bodies with
// checksums on both sides.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/tcp_stream.hpp"
#include "pkg/router/transport.hpp"

namespace zephlin::test {

namespace beast = boost::beast;
using asio::ip::tcp;

inline auto Tuple() { return asio::as_tuple(asio::use_awaitable); }

// FNV-1a, fed piece by piece.
struct Checksum {
  std::uint64_t h = 1469598103934665603ull;
  std::uint64_t size = 0;
  void Add(const void* data, std::size_t n) {
    auto p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    size += n;
  }
  std::string Text() const { return std::to_string(size) + ":" + std::to_string(h); }
};

// Deterministic bytes: byte i of a body is a function of i.
inline void FillPattern(char* out, std::size_t n, std::uint64_t offset) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((offset + i) * 131 + 17) >> 3);
}
inline std::string PatternChecksum(std::uint64_t size) {
  Checksum c;
  std::string buf(65536, '\0');
  for (std::uint64_t off = 0; off < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
    FillPattern(buf.data(), n, off);
    c.Add(buf.data(), n);
    off += n;
  }
  return c.Text();
}

// A request body of `size` pattern bytes, handed out in pieces of varying size.
class PatternSource final : public router::BodySource {
 public:
  explicit PatternSource(std::uint64_t size) : size_(size) {}
  asio::awaitable<std::pair<std::size_t, Error>> Read(asio::mutable_buffer buf) override {
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({buf.size(), size_ - off_, 10000 + (reads_++ % 7) * 9000}));
    FillPattern(static_cast<char*>(buf.data()), n, off_);
    off_ += n;
    co_return std::pair{n, Error()};
  }

 private:
  std::uint64_t size_, off_ = 0, reads_ = 0;
};

// Reads a response body to its end; the checksum and how it ended.
inline asio::awaitable<std::pair<Checksum, Error>> Drain(router::BodyReader& body) {
  Checksum c;
  std::string buf(50000, '\0');
  for (;;) {
    auto [n, err] = co_await body.Read(asio::buffer(buf));
    c.Add(buf.data(), n);
    if (err) co_return std::pair{c, err};
    if (n == 0) co_return std::pair{c, Error::New("zero-byte read without an ending")};
  }
}

// One upstream connection's handling; the socket closes when it returns.
using ConnHandler = std::function<asio::awaitable<void>(tcp::socket&)>;

class HttpUpstream {
 public:
  HttpUpstream(asio::io_context& io, ConnHandler h)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(h)) {
    asio::co_spawn(acceptor_.get_executor(), Loop(), asio::detached);
  }
  std::string Address() const { return EndpointText(acceptor_.local_endpoint()); }
  int Accepts() const { return accepts_.load(); }
  // A dialer straight to this upstream over TCP, whatever address it is given.
  Dialer DirectDialer(asio::any_io_executor ex) {
    std::string addr = Address();
    return [ex, addr](std::string, std::string, Deadline d) { return DialTcp(ex, addr, d); };
  }

 private:
  asio::awaitable<void> Loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), Tuple());
      if (ec) co_return;
      ++accepts_;
      asio::co_spawn(sock.get_executor(), Serve(std::move(sock), handler_), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(tcp::socket sock, ConnHandler h) {
    co_await h(sock);
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
  tcp::acceptor acceptor_;
  ConnHandler handler_;
  std::atomic<int> accepts_{0};
};

// Reads one request head and its whole body (checksummed); false at the end of the connection.
struct ReadRequest {
  http::request_header<> head;
  Checksum body;
  bool keepAlive = false;
  bool ok = false;
};
inline asio::awaitable<ReadRequest> ReadOneRequest(tcp::socket& s, beast::flat_buffer& buf,
                                                   bool readBody = true) {
  ReadRequest out;
  http::request_parser<http::buffer_body> p;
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
      if (rec && rec != http::error::need_buffer) co_return out;
      out.body.Add(chunk.data(), chunk.size() - p.get().body().size);
    }
  }
  out.ok = true;
  co_return out;
}

inline asio::awaitable<error_code> WriteRaw(tcp::socket& s, std::string text) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), Tuple());
  co_return ec;
}

// Answers every request on the connection with 200 and a text body naming the request.
inline asio::awaitable<void> KeepAliveHello(tcp::socket& s) {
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

inline router::OutgoingRequest MakeRequest(http::verb method, std::string target,
                                           std::string host = "upstream.test") {
  router::OutgoingRequest req;
  req.head.method(method);
  req.head.target(target);
  req.head.version(11);
  req.head.set(http::field::host, host);
  return req;
}

// An https upstream answering every request with 200 "secure".
inline ConnHandler TlsHello(std::shared_ptr<asio::ssl::context> ctx) {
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
      auto [wec, wn] = co_await http::async_write(tls, sr, Tuple());
      if (wec) co_return;
    }
  };
}

}  // namespace zephlin::test
