#include "net/tcp_stream.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace zephlin {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::kMaxWait;

// The pipe writes without waiting while the peer keeps up: a write that takes what fits, then
// would_block once the socket's buffers are full, then the peer's close as the write's error.
TEST(TcpStreamTest, TryWriteTakesWhatFitsThenWouldBlockThenFailsOnClosedPeer) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  TcpStream stream(acceptor.accept());

  const std::string chunk(64 * 1024, 'w');
  error_code ec;
  EXPECT_EQ(stream.TryWriteSome(asio::buffer(chunk), ec), chunk.size());
  EXPECT_FALSE(ec);
  std::size_t written = chunk.size();
  for (int i = 0; i < 100000 && !ec; ++i) written += stream.TryWriteSome(asio::buffer(chunk), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a full socket must not block the caller";

  // Every byte taken reaches the peer.
  std::string got(written, '\0');
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(got, std::string(written, 'w'));

  // The first write after the close may still be taken; the peer's reset, which the kernel may
  // handle a little later on a busy machine, fails a later one.
  peer.close();
  for (auto until = std::chrono::steady_clock::now() + kMaxWait; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    ec = {};
    stream.TryWriteSome(asio::buffer(chunk), ec);
    if (ec && ec != asio::error::would_block) break;
  }
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace zephlin
