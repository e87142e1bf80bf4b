#include "net/io_runner.hpp"

#include "net/strand.hpp"

#include <boost/asio/steady_timer.hpp>

namespace zephlin {

IoRunner::IoRunner(std::size_t threads) : work_(boost::asio::make_work_guard(ioc_)) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  if (threads == 1) MarkOneThread(ioc_);
  // The reactor (an epoll, an eventfd and a timerfd) is made now, as the first timer makes it,
  // rather than by the first socket: the descriptors a process holds at rest do not depend on
  // which contexts its connections happened to land on.
  boost::asio::steady_timer(ioc_.get_executor());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

IoRunner::~IoRunner() { Stop(); }

void IoRunner::Stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace zephlin
