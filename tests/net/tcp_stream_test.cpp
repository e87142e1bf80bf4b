#include "net/tcp_stream.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace zephlin {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::kMaxWait;

// A copy loop waits for readability without a buffer, then reads: the wait must end when
// bytes arrive and when the peer closes, and must take no bytes itself.
TEST(TcpStreamTest, ReadinessWaitEndsOnDataAndOnCloseAndTakesNothing) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  auto stream = std::make_shared<TcpStream>(acceptor.accept(asio::make_strand(io)));

  auto wait = [&] {
    return asio::co_spawn(
        stream->get_executor(),
        [stream]() -> asio::awaitable<std::pair<error_code, std::size_t>> {
          auto [ec, n] = co_await stream->async_wait_readable(asio::as_tuple(asio::use_awaitable));
          co_return std::pair{ec, n};
        },
        asio::use_future);
  };

  auto w1 = wait();
  EXPECT_EQ(w1.wait_for(50ms), std::future_status::timeout) << "nothing to read yet";
  asio::write(peer, asio::buffer(std::string("hello")));
  ASSERT_EQ(w1.wait_for(kMaxWait), std::future_status::ready);
  auto [ec1, n1] = w1.get();
  EXPECT_FALSE(ec1);
  EXPECT_EQ(n1, 0u);

  auto read = asio::co_spawn(
      stream->get_executor(),
      [stream]() -> asio::awaitable<std::string> {
        char buf[16];
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        co_return std::string(buf, n);
      },
      asio::use_future);
  ASSERT_EQ(read.wait_for(kMaxWait), std::future_status::ready);
  EXPECT_EQ(read.get(), "hello") << "the wait took nothing";

  auto w2 = wait();
  EXPECT_EQ(w2.wait_for(50ms), std::future_status::timeout);
  peer.close();
  ASSERT_EQ(w2.wait_for(kMaxWait), std::future_status::ready) << "end of stream is readable";
  EXPECT_FALSE(w2.get().first);

  asio::post(stream->get_executor(), [stream] { stream->Close(); });
  guard.reset();
  runner.join();
}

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
