#pragma once
// Holds a coroutine back until the test opens the gate. The open flag is read and the wait begun
// on the gate's strand, where Open runs too: an Open that comes before the wait is not lost.

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zephlin::test {

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  explicit Gate(boost::asio::any_io_executor ex)
      : strand_(boost::asio::make_strand(ex)), timer_(strand_, boost::asio::steady_timer::time_point::max()) {}
  void Open() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->open_ = true;
      self->timer_.cancel();
    });
  }
  boost::asio::awaitable<void> Wait() {
    co_await boost::asio::co_spawn(strand_, WaitOnStrand(shared_from_this()), boost::asio::use_awaitable);
  }

 private:
  // The gate is a parameter, copied into the coroutine frame: a lambda's capture would live in
  // a closure that co_spawn moves and destroys while the coroutine still runs.
  static boost::asio::awaitable<void> WaitOnStrand(std::shared_ptr<Gate> self) {
    if (!self->open_) co_await self->timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  bool open_ = false;
};

}  // namespace zephlin::test
