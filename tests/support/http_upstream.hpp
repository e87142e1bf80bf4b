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

#include "net/tcp_stream.hpp"
#include "routing/transport.hpp"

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
class PatternSource final : public routing::BodySource {
 public:
  explicit PatternSource(std::uint64_t size) : size_(size) {}
  asio::awaitable<std::pair<std::size_t, Error>> Read(asio::mutable_buffer buf) override;

 private:
  std::uint64_t size_, off_ = 0, reads_ = 0;
};

// Reads a response body to its end; the checksum and how it ended.
asio::awaitable<std::pair<Checksum, Error>> Drain(routing::BodyReader& body);

// One upstream connection's handling; the socket closes when it returns.
using ConnHandler = std::function<asio::awaitable<void>(tcp::socket&)>;

class HttpUpstream {
 public:
  HttpUpstream(asio::io_context& io, ConnHandler h);
  std::string Address() const { return EndpointText(acceptor_.local_endpoint()); }
  int Accepts() const { return accepts_.load(); }
  // A dialer straight to this upstream over TCP, whatever address it is given.
  Dialer DirectDialer(asio::any_io_executor ex);

 private:
  asio::awaitable<void> Loop();
  static asio::awaitable<void> Serve(tcp::socket sock, ConnHandler h);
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
asio::awaitable<ReadRequest> ReadOneRequest(tcp::socket& s, beast::flat_buffer& buf, bool readBody = true);

asio::awaitable<error_code> WriteRaw(tcp::socket& s, std::string text);

// Answers every request on the connection with 200 and a text body naming the request.
asio::awaitable<void> KeepAliveHello(tcp::socket& s);

routing::OutgoingRequest MakeRequest(http::verb method, std::string target, std::string host = "upstream.test");

// An https upstream answering every request with 200 "secure".
ConnHandler TlsHello(std::shared_ptr<asio::ssl::context> ctx);

}  // namespace zephlin::test
