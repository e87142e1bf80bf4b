#pragma once
// TcpStream: a connected TCP socket as a ByteStream, and the plain TCP dialer.

#include <boost/asio/ip/tcp.hpp>

#include "net/byte_stream.hpp"

namespace zephlin {

class TcpStream final : public ByteStream {
 public:
  // Takes a connected socket; sets TCP_NODELAY.
  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  executor_type get_executor() override { return socket_.get_executor(); }
  void Close() override;
  std::size_t TryReadSome(asio::mutable_buffer buffer, error_code& ec) override;
  std::size_t TryWriteSome(asio::const_buffer buffer, error_code& ec) override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  asio::ip::tcp::socket& Socket() { return socket_; }

 protected:
  void DoRead(asio::mutable_buffer buffer, IoHandler handler) override;
  void DoWrite(ConstBuffers buffers, IoHandler handler) override;
  void DoWaitReadable(IoHandler handler) override;

 private:
  asio::ip::tcp::socket socket_;
};

// "host:port" text of an endpoint; IPv6 addresses in square brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// Splits "host:port" (IPv6 hosts in square brackets); false when there is no port.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

// Dials a TCP address ("host:port") on the given executor. Honours the deadline (zero: none,
// only the operating system's limits) and cancellation of the awaiting coroutine. The error
// texts read like "dial tcp 127.0.0.1:1: connect: connection refused".
asio::awaitable<DialResult> DialTcp(asio::any_io_executor ex, std::string address,
                                    Deadline deadline);

}  // namespace zephlin
