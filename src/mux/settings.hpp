#pragma once
// Intervals of the multiplexer, given to each session, endpoint and connector when it is made.

#include <chrono>

#include "net/byte_stream.hpp"

namespace zephlin::mux {

// Tests shorten the intervals; the commands take the keep-alive ones from flags.
struct Settings {
  Clock::duration pingInterval = std::chrono::seconds(5);
  // The keep-alive deadline: a websocket that hears no ping (accepting end) or pong (dialling
  // end) for this long ends. Also the data-write deadline after each and the default deadline.
  Clock::duration deadline = std::chrono::seconds(60);
  Clock::duration dialTimeout = std::chrono::seconds(60);
  Clock::duration handshakeTimeout = std::chrono::seconds(10);  // client side
  Clock::duration acceptHandshakeTimeout = std::chrono::seconds(5);  // server side
  Clock::duration retryWait = std::chrono::seconds(5);  // ClientConnect failure wait, peer loop
  // Per-stream credit: a client announces it in its upgrade request, a server accepts it in
  // its 101; a session uses it only when both did. Off, this end behaves as one that never
  // heard of it.
  bool streamCredit = true;
};

}  // namespace zephlin::mux
