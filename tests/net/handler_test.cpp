#include "net/handler.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "support/allocation_counter.hpp"
#include "net/strand.hpp"

namespace zephlin {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using IoDone = Handler<void(error_code, std::size_t)>;

// Asio asks for a handler's executor when an operation starts and when it completes: the
// answer is the wrapped handler's own executor, or the asker's candidate when it has none,
// and asking allocates nothing.
TEST(HandlerTest, ReportsTheWrappedExecutorOrTheCandidateWithoutAllocating) {
  asio::io_context io;
  auto strand = MakeStrand(io.get_executor());
  asio::any_io_executor candidate = io.get_executor();

  IoDone bound(asio::bind_executor(strand, [](error_code, std::size_t) {}));
  long before = testing::Allocations();
  for (int i = 0; i < 100; ++i) {
    auto ex = asio::get_associated_executor(bound, candidate);
    auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    EXPECT_EQ(ex, strand);
    (void)tracked;
  }
  EXPECT_EQ(testing::Allocations() - before, 0);

  IoDone plain([](error_code, std::size_t) {});
  EXPECT_EQ(asio::get_associated_executor(plain, candidate), candidate);
}

// The wrapped handler's cancellation slot reaches the operation: emitting its signal cancels
// a socket read that waits.
TEST(HandlerTest, CancellationSlotOfTheWrappedHandlerCancelsTheOperation) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();

  asio::cancellation_signal signal;
  error_code got;
  bool done = false;
  char buf[16];
  IoDone h(asio::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t) {
    got = ec;
    done = true;
  }));
  server.async_read_some(asio::buffer(buf), std::move(h));
  io.poll();
  EXPECT_FALSE(done);
  signal.emit(asio::cancellation_type::all);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
  EXPECT_EQ(got, asio::error::operation_aborted);
}

// Runs once with its arguments; one dropped unrun releases what it holds, as does one moved from.
TEST(HandlerTest, RunsOnceAndReleasesItsCapturesWhenDropped) {
  auto token = std::make_shared<int>(7);
  std::size_t seen = 0;
  IoDone h([&seen, token](error_code, std::size_t n) { seen = n + static_cast<std::size_t>(*token); });
  IoDone moved(std::move(h));
  EXPECT_FALSE(h);
  ASSERT_TRUE(moved);
  moved(error_code{}, 5);
  EXPECT_EQ(seen, 12u);
  EXPECT_FALSE(moved);
  EXPECT_EQ(token.use_count(), 1) << "the run handler's captures are gone";

  {
    IoDone dropped([token](error_code, std::size_t) {});
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace zephlin
