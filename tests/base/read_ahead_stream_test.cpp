/*
 * Runs ReadAheadStream over a real loopback TCP connection and checks that it changes neither the
 * bytes nor their order. Coroutines on one io thread drive both ends of a Pair, while the test
 * thread waits on their futures for at most kMaxWait. The first test sends through the plain
 * socket and reads through the wrapper; the second writes through the wrapper and reads from the
 * plain socket.
 */
#include "base/read_ahead_stream.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/tcp_stream.hpp"

namespace zephlin {
namespace {

using asio::ip::tcp;
using asio::use_awaitable;
constexpr auto kMaxWait = std::chrono::seconds(30);

// A connected loopback pair: the writing end as a socket, the reading end wrapped.
struct Pair {
  tcp::socket writer;
  std::shared_ptr<ReadAheadStream> reader;
};

// Port 0 lets the kernel choose a free port, which local_endpoint() then gives to the writer. The
// acceptor closes on return; the accepted connection does not depend on it.
Pair Connect(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket writer(io);
  // Before the io thread runs: the kernel completes the connect from its backlog.
  writer.connect(acceptor.local_endpoint());
  return {std::move(writer), std::make_shared<ReadAheadStream>(std::make_shared<TcpStream>(acceptor.accept()))};
}

// Reads until end of stream with read sizes taken in turn from `sizes`; returns what arrived
// and the code that ended it.
asio::awaitable<std::pair<std::string, error_code>> ReadAll(ByteStream& s, std::vector<std::size_t> sizes) {
  std::string got;
  // One buffer of the largest size serves each read. `sizes` must not be empty: the maximum is
  // dereferenced here and the size is the divisor below.
  std::vector<char> buf(*std::max_element(sizes.begin(), sizes.end()));
  for (std::size_t i = 0;; ++i) {
    std::size_t want = sizes[i % sizes.size()];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(use_awaitable));
    EXPECT_LE(n, want);
    // Appended before the code is looked at, so bytes that arrive together with an error still
    // count.
    got.append(buf.data(), n);
    if (ec) co_return std::pair{got, ec};
  }
}

TEST(ReadAheadStream, DeliversEveryByteInOrderThenEndOfStream) {
  struct Case {
    const char* name;
    std::vector<std::size_t> reads;
  };
  const Case cases[] = {
      {"small reads only (served from the read-ahead buffer)", {1, 7, 1536}},
      {"large reads only (straight into the caller's buffer)", {ReadAheadStream::kReadAhead, 200 * 1024}},
      {"small and large in turn, as a websocket reads header and payload", {2, 1536, 100 * 1024, 14, 70000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [writer, reader] = Connect(io);
    std::string sent(700 * 1024 + 13, '\0');
    // The i / 977 term shifts the pattern, which would otherwise repeat every 256 bytes, so a lost
    // or swapped block shows up.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 977);
    auto read = asio::co_spawn(io, ReadAll(*reader, c.reads), asio::use_future);
    auto write = asio::co_spawn(
        io,
        [&, w = &writer]() -> asio::awaitable<void> {
          // Uneven writes, so reads see both partial and several-write fills.
          std::size_t pos = 0, step = 1;
          while (pos < sent.size()) {
            std::size_t n = std::min(sent.size() - pos, step);
            co_await asio::async_write(*w, asio::buffer(sent.data() + pos, n), use_awaitable);
            pos += n;
            // Gives 1, 8, 57, 400, 2801, 19608, 47256 and so on: never 0, so the loop advances,
            // and at most 90001.
            step = step * 7 % 90001 + 1;
          }
          // ReadAll returns only on an error code, so this end of stream is what lets it finish.
          w->shutdown(tcp::socket::shutdown_send);
        },
        asio::use_future);
    std::thread t([&] { io.run(); });
    ASSERT_EQ(read.wait_for(kMaxWait), std::future_status::ready);
    auto [got, ec] = read.get();
    write.get();
    t.join();
    EXPECT_EQ(ec, asio::error::eof);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

TEST(ReadAheadStream, WritesAndCloseReachTheStreamBeneath) {
  asio::io_context io;
  auto [writer, reader] = Connect(io);
  auto done = asio::co_spawn(
      io,
      [&, r = reader, w = &writer]() -> asio::awaitable<std::string> {
        // Both strings live in the coroutine frame, because the buffers only point at them while
        // the write is suspended.
        std::string a = "gathered ", b = "write";
        std::array<asio::const_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
        co_await asio::async_write(*r, bufs, use_awaitable);
        // Closing ends the loop below: the peer first gets the bytes already written, then an
        // error code.
        r->Close();
        std::string got;
        char buf[64];
        for (;;) {
          auto [ec, n] = co_await w->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
          got.append(buf, n);
          if (ec) break;
        }
        co_return got;
      },
      asio::use_future);
  std::thread t([&] { io.run(); });
  ASSERT_EQ(done.wait_for(kMaxWait), std::future_status::ready);
  EXPECT_EQ(done.get(), "gathered write");
  t.join();
}

}  // namespace
}  // namespace zephlin
