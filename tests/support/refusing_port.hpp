#pragma once
// A loopback address that refuses connections for as long as the object lives.

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zephlin::testing {

// Bound but never listening: a dial to it is refused, and while it is held the kernel gives the
// port to no other socket. A port merely let go of may go to another test's listener at once (the
// suite runs in parallel), and a dial meant to fail would then reach that test.
class RefusingPort {
 public:
  RefusingPort() : sock_(io_) {
    sock_.open(boost::asio::ip::tcp::v4());
    sock_.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  }
  std::uint16_t Port() const { return sock_.local_endpoint().port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
};

}  // namespace zephlin::testing
