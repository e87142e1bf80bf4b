#pragma once
// The plain byte copy between two streams, for relays and test upstreams. The multiplexer's
// pipe keeps a copy of its own, tuned for idle virtual connections (mux/pipe.cpp).

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "net/byte_stream.hpp"

namespace zephlin {

// Copies `from` into `to` through one buffer of `bufferSize` bytes until the source ends or a
// read or a write fails; the bytes of a read that also reported the end are written first.
// Closes neither stream. Runs on the streams' executor; it reads only `from` and writes only
// `to`, so the opposite direction may be copied alongside.
asio::awaitable<void> CopyStream(ByteStream& from, ByteStream& to, std::size_t bufferSize);

}  // namespace zephlin
