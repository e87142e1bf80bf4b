#pragma once
// Closing sockets from a test's own thread races the io threads that read and write them; these
// close on the socket's executor and wait for it.

#include <chrono>
#include <cstdlib>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "net/byte_stream.hpp"
#include "support/wait.hpp"

namespace zephlin::testing {

// The posted close refers to the caller's objects, so the caller may not go on before it ran:
// an executor that never runs it ends the test program.
inline void AwaitClose(std::future<void> done) {
  if (done.wait_for(kMaxWait) != std::future_status::ready) {
    ADD_FAILURE() << "the close posted to the socket's executor never ran";
    std::abort();
  }
}

// Closes an acceptor from its own executor (a strand) and waits for that, so a pending accept
// ends before the owner goes away and the close never races the accept loop.
inline void CloseOn(boost::asio::ip::tcp::acceptor& acceptor) {
  std::promise<void> done;
  boost::asio::post(acceptor.get_executor(), [&] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    done.set_value();
  });
  AwaitClose(done.get_future());
}

// Closes a stream from its own executor and waits for that: a close from the test's thread
// would race the io thread's reads and writes on the same socket.
inline void CloseOn(ByteStream& stream) {
  std::promise<void> done;
  boost::asio::post(stream.get_executor(), [&] {
    stream.Close();
    done.set_value();
  });
  AwaitClose(done.get_future());
}

}  // namespace zephlin::testing
