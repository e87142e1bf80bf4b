#pragma once
// Runs a test's coroutine on a small thread pool, bounded by the file's maximum wait.

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace zephlin::test {

// Spawns make() on io and runs io on `threads` threads until the coroutine ends or maxWait
// passes (then the test fails). io is stopped either way; declare it before anything its
// pending work refers to. The coroutine resumes on any of the threads, so it must not use
// per-thread gtest state (SCOPED_TRACE, ASSERT_* returns).
template <class MakeAwaitable>
void RunOn(boost::asio::io_context& io, std::chrono::steady_clock::duration maxWait,
           MakeAwaitable make, int threads = 4) {
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::steady_timer guard(io, maxWait);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      ADD_FAILURE() << "test did not finish within its maximum wait";
      io.stop();
    }
  });
  // On a strand: awaitable operators (|| and &&) run their branches on the coroutine's
  // executor, and the objects they share are not safe across threads.
  boost::asio::co_spawn(boost::asio::make_strand(io), make(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();  // servers of the test may still be accepting
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  (void)finished;
}

}  // namespace zephlin::test
