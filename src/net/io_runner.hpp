#pragma once
// IoRunner: an io_context and the threads that drive it (the server command runs one).

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zephlin {

class IoRunner {
 public:
  // Starts `threads` threads (0: one per core, at least one) running the io_context until Stop.
  // A context of one thread is marked so (MarkOneThread): strands over it are left out.
  explicit IoRunner(std::size_t threads = 0);
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  boost::asio::io_context::executor_type Executor() { return ioc_.get_executor(); }
  // Stops the io_context and joins the threads; repeatable. Not from an io thread.
  void Stop();
  // After Stop: destroys the handlers still queued, as destroying the io_context would, but
  // leaves the context itself. Handlers of one context can hold strands of another: once every
  // context has shut down, none is left to outlive the context of its strands.
  void Shutdown() { ioc_.Shutdown(); }

 private:
  struct OwnedContext : boost::asio::io_context {
    void Shutdown() { shutdown(); }
  };
  OwnedContext ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zephlin
