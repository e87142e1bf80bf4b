#pragma once
// Intervals of the multiplexer, given to each session, endpoint and connector when it is made.

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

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
  // The largest websocket message either end reads (0: no limit). A larger one is refused from
  // its frame header, before its payload is read, with close code 1009. Our own writers send
  // one frame per message and never more than a request head (at most 1 MiB) with the bytes
  // read behind it, or one 64 KiB body chunk, each with a header of at most 24 bytes; 16 MiB
  // leaves a wide margin over that.
  std::uint64_t maxMessageBytes = std::uint64_t{16} << 20;
  // Where the connections that the far end opens run (their dial and everything their reader
  // does), in turn, each on a new strand of one; empty: beside the session's strand.
  std::vector<asio::any_io_executor> connectionExecutors;
  // Per-stream credit: a client announces it in its upgrade request, a server accepts it in
  // its 101; a session uses it only when both did. Off, this end behaves as one that never
  // heard of it.
  bool streamCredit = true;
};

}  // namespace zephlin::mux
