#include "net/context.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace zephlin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::kMaxWait;

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    if (HasFailure()) io_.stop();  // a lost wait would keep the pool busy for ever
    for (auto& t : threads_) t.join();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// The waiter runs on the pool's plain executor (no strand), where a cancel from another thread
// can land while the wait is being set up; every one of these waits must still end.
TEST_F(ContextTest, CancelRacingTheStartOfAWaitIsNeverLost) {
  for (int i = 0; i < 2000; ++i) {
    auto ctx = Context::Background();
    auto waited = asio::co_spawn(io_, ctx->Wait(), asio::use_future);
    if (i % 2) {
      ctx->Cancel();
    } else {
      asio::post(io_, [ctx] { ctx->Cancel(); });
    }
    ASSERT_EQ(waited.wait_for(kMaxWait), std::future_status::ready) << "iteration " << i;
  }
}

TEST_F(ContextTest, WaitEndsWhenItsCoroutineIsCancelledAndWhenTheContextAlreadyIs) {
  using namespace asio::experimental::awaitable_operators;
  auto open = Context::Background();
  auto raced = asio::co_spawn(
      io_,
      [open]() -> asio::awaitable<std::size_t> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || open->Wait());
        co_return r.index();
      },
      asio::use_future);
  ASSERT_EQ(raced.wait_for(kMaxWait), std::future_status::ready);
  EXPECT_EQ(raced.get(), 0u) << "the timer wins; the wait is cancelled";
  EXPECT_FALSE(open->Done());

  auto done = Context::Background();
  done->Cancel();
  auto waited = asio::co_spawn(io_, done->Wait(), asio::use_future);
  EXPECT_EQ(waited.wait_for(kMaxWait), std::future_status::ready);
}

}  // namespace
}  // namespace zephlin
