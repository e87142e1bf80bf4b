#pragma once
// Intervals of the multiplexer, given to each session, endpoint and connector when it is made.

#include <chrono>
#include <cstdint>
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
  // The largest websocket message either end reads (0: no limit). A larger one is refused from
  // its frame header, before its payload is read, with close code 1009. Our own writers send
  // one frame per message and never more than a request head (at most 1 MiB) with the bytes
  // read behind it, or one 64 KiB body chunk, each with a header of at most 24 bytes; 16 MiB
  // leaves a wide margin over that.
  std::uint64_t maxMessageBytes = std::uint64_t{16} << 20;
  // Where the connections that the far end opens run (their dial and everything their reader
  // does), in turn, each on a new strand of one; empty: beside the session's strand.
  std::vector<asio::any_io_executor> connectionExecutors;
};

}  // namespace zephlin::mux
