#pragma once
// IoPool: an io_context run by a few threads for the life of a test. Stopping it lets it drain:
// whatever a test started must have ended by itself once the work guard is gone. Work still
// pending after kMaxWait (a session left serving, a frame waiting on a handler its own objects
// hold) fails the test before the pool is stopped.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace zephlin::testing {

class IoPool {
 public:
  explicit IoPool(int threads = 4) : guard_(boost::asio::make_work_guard(io_)), running_(threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mu_);
        --running_;
        drained_.notify_all();
      });
    }
  }
  ~IoPool() { Stop(); }
  void Stop() {
    guard_.reset();
    {
      std::unique_lock lock(mu_);
      if (!drained_.wait_for(lock, kMaxWait, [this] { return running_ == 0; })) {
        ADD_FAILURE() << "the io pool still had work when the test ended";
        io_.stop();
      }
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  boost::asio::io_context& Io() { return io_; }
  boost::asio::any_io_executor Ex() { return io_.get_executor(); }

  // Each coroutine runs on a strand of its own: on the bare pool it would resume on any thread,
  // and Asio's awaitable operators are not safe there (a branch can complete on one thread
  // while the group is still being launched on another).
  template <class T>
  std::future<T> Start(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(aw), boost::asio::use_future);
  }
  template <class T>
  std::future<T> StartOn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(ex, std::move(aw), boost::asio::use_future);
  }
  // Runs a coroutine and waits for its result; past maxWait the test fails and this throws.
  template <class T>
  T Run(boost::asio::awaitable<T> aw, std::chrono::steady_clock::duration maxWait) {
    auto fut = Start(std::move(aw));
    if (fut.wait_for(maxWait) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      throw std::runtime_error("timeout");
    }
    return fut.get();
  }
  // The same within kMaxWait; a result that never comes ends the test program.
  template <class T>
  T Run(boost::asio::awaitable<T> aw) {
    return Wait(Start(std::move(aw)));
  }
  template <class T>
  static T Wait(std::future<T> f) {
    if (f.wait_for(kMaxWait) != std::future_status::ready) {
      ADD_FAILURE() << "no result within the maximum wait";
      std::abort();
    }
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::mutex mu_;
  std::condition_variable drained_;
  int running_;
  std::vector<std::thread> threads_;
};

}  // namespace zephlin::testing
