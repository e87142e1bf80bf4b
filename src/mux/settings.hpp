#pragma once
// Intervals of the multiplexer, given to each session, endpoint and connector when it is made.

#include <chrono>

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
};

}  // namespace zephlin::mux
