#pragma once
// Test support for the multiplexer endpoints: a minimal loopback HTTP/1.1 acceptor that parses
// one request head per connection and hands it to a handler with a ResponseWriter that can be
// hijacked, plus an io thread pool, a log capture, a TCP echo service and raw-socket helpers.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "net/http_request.hpp"
#include "net/tcp_stream.hpp"
#include "support/close_on.hpp"
#include "support/io_pool.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "log/log.hpp"
#include "mux/connector.hpp"
#include "mux/interfaces.hpp"

namespace zephlin::testing {

using tcp = asio::ip::tcp;

// A buffered ResponseWriter over one harness connection.
class HarnessResponseWriter final : public ResponseWriter {
 public:
  http::fields& Header() override { return header_; }
  void WriteHeader(unsigned status) override {
    if (hijacked_ || status_ != 0) return;
    status_ = status;
  }
  void Write(std::string_view data) override {
    if (hijacked_) return;
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  bool HeaderWritten() const override { return status_ != 0; }
  Error Hijack(std::shared_ptr<ByteStream>& stream, std::string& buffered) override {
    if (hijackError) return hijackError;
    if (hijacked_) return Error::New("connection already hijacked");
    hijacked_ = true;
    stream = stream_;
    buffered = leftover_;
    return {};
  }

  Error hijackError;
  std::shared_ptr<ByteStream> stream_;
  std::string leftover_;
  http::fields header_;
  unsigned status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

// Accepts loopback connections on a kernel-chosen port; each on its own strand.
class HttpHarness {
 public:
  using Handler = std::function<asio::awaitable<void>(ResponseWriter&, HttpRequest&)>;

  HttpHarness(asio::io_context& io, Handler handler);
  ~HttpHarness();
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Url(const std::string& path = "/tunnel") const { return "ws://" + Address() + path; }
  unsigned short Port() const;

  // When set, every Hijack fails with this error.
  Error hijackError;

 private:
  asio::awaitable<void> Accept();
  static asio::awaitable<void> Serve(std::shared_ptr<TcpStream> stream, Handler handler, Error hijackError);

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Handler handler_;
};

// A TCP service that echoes every byte back, on a kernel-chosen loopback port.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io);
  ~EchoServer();
  std::string Address() const;

 private:
  asio::awaitable<void> Accept();
  static asio::awaitable<void> Echo(tcp::socket s);
  tcp::acceptor acceptor_;
};

// Writes the bytes to a fresh loopback connection and reads until the server closes it.
std::string RawExchange(const std::string& address, const std::string& bytes, std::chrono::seconds maxWait);

// All that s reads until the peer closes it or a read fails (its receive timeout included).
std::string ReadToEnd(tcp::socket& s);

// The body of a raw HTTP response (after the blank line), and its status code.
inline unsigned RawStatus(const std::string& response) {
  if (response.size() < 12 || response.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return static_cast<unsigned>(std::stoi(response.substr(9, 3)));
}
inline std::string RawBody(const std::string& response) {
  auto pos = response.find("\r\n\r\n");
  return pos == std::string::npos ? std::string() : response.substr(pos + 4);
}

// Two ends of one websocket over loopback TCP: the accepted end and the dialled end, each on
// its own strand.
struct WsPair {
  mux::WebSocketPtr accepted;
  mux::WebSocketPtr dialed;
};
WsPair MakeWsPair(IoPool& pool, std::chrono::steady_clock::duration maxWait);

std::size_t OpenFdCount();

// Dials `address` with `dial`, writes `msg`, reads as many bytes back and closes: what came back,
// or "dial error: ..." / "io error: ..." with the error's text.
asio::awaitable<std::string> EchoThrough(zephlin::Dialer dial, std::string address, std::string msg);

}  // namespace zephlin::testing
