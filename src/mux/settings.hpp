#pragma once
// Intervals of the multiplexer, given to each session, endpoint and connector when it is made.

#include <chrono>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "net/byte_stream.hpp"

namespace zephlin::mux {

// The program always uses the defaults; tests shorten them.
struct Settings {
  Clock::duration pingInterval = std::chrono::seconds(5);
  Clock::duration deadline = std::chrono::seconds(60);  // read/write deadlines, default deadline
  Clock::duration dialTimeout = std::chrono::seconds(60);
  Clock::duration handshakeTimeout = std::chrono::seconds(10);  // client side
  Clock::duration acceptHandshakeTimeout = std::chrono::seconds(5);  // server side
  Clock::duration retryWait = std::chrono::seconds(5);  // ClientConnect failure wait, peer loop
  // Where the connections that the far end opens run (their dial and everything their reader
  // does), in turn, each on a new strand of one; empty: beside the session's strand.
  std::vector<asio::any_io_executor> connectionExecutors;
};

}  // namespace zephlin::mux
