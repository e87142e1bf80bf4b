#include "net/copy_stream.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/tcp_stream.hpp"

namespace zephlin {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
constexpr auto kMaxWait = 10s;

// A source socket whose far end the test writes, and a destination socket whose far end the
// test reads, both on loopback; the copy runs on its own thread.
class CopyStreamTest : public ::testing::Test {
 protected:
  CopyStreamTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    srcPeer_.connect(acceptor_.local_endpoint());
    src_ = std::make_shared<TcpStream>(acceptor_.accept());
    dstPeer_.connect(acceptor_.local_endpoint());
    dst_ = std::make_shared<TcpStream>(acceptor_.accept());
  }
  ~CopyStreamTest() override {
    src_->Close();
    dst_->Close();
    guard_.reset();
    if (runner_.joinable()) runner_.join();
  }

  std::future<void> StartCopy(std::size_t bufferSize) {
    auto done = asio::co_spawn(io_, CopyStream(*src_, *dst_, bufferSize), asio::use_future);
    runner_ = std::thread([this] { io_.run(); });
    return done;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  tcp::socket srcPeer_{io_}, dstPeer_{io_};
  std::shared_ptr<TcpStream> src_, dst_;
  std::thread runner_;
};

TEST_F(CopyStreamTest, EverythingBeforeTheSourceEndsArrivesAndTheDestinationStaysOpen) {
  std::string sent(300 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  auto done = StartCopy(4096);  // far smaller than what is sent: many rounds
  asio::write(srcPeer_, asio::buffer(sent));
  srcPeer_.shutdown(tcp::socket::shutdown_send);
  ASSERT_EQ(done.wait_for(kMaxWait), std::future_status::ready) << "the copy ends with its source";

  std::string got(sent.size(), '\0');
  asio::read(dstPeer_, asio::buffer(got));
  EXPECT_EQ(got, sent);

  // Neither stream was closed: the destination still carries bytes.
  std::promise<error_code> wrote;
  asio::post(io_, [&] {
    static const char kOne = '!';
    asio::async_write(*dst_, asio::buffer(&kOne, 1), [&](error_code ec, std::size_t) { wrote.set_value(ec); });
  });
  auto wroteEc = wrote.get_future();
  ASSERT_EQ(wroteEc.wait_for(kMaxWait), std::future_status::ready);
  EXPECT_FALSE(wroteEc.get());
  char last = 0;
  asio::read(dstPeer_, asio::buffer(&last, 1));
  EXPECT_EQ(last, '!');
}

TEST_F(CopyStreamTest, ADestinationThatFailsEndsTheCopy) {
  dstPeer_.close();
  auto done = StartCopy(4096);
  // The source keeps sending; the writes into the closed peer fail and the copy stops reading.
  std::thread writer([this] {
    const std::string chunk(64 * 1024, 'x');
    error_code ec;
    while (!ec) asio::write(srcPeer_, asio::buffer(chunk), ec);
  });
  EXPECT_EQ(done.wait_for(kMaxWait), std::future_status::ready);
  // Closing the unread source resets the connection, which ends a writer blocked on it.
  asio::post(io_, [this] { src_->Close(); });
  writer.join();
}

}  // namespace
}  // namespace zephlin
