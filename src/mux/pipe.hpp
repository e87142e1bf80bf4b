#pragma once
// Serving the far end's connect requests: dial the target, then copy bytes both ways between
// it and the virtual connection until either side ends.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/byte_stream.hpp"
#include "net/context.hpp"

namespace zephlin::mux {

class Connection;

// Bytes moved per read in each direction (and so the largest DATA payload this end sends).
inline constexpr std::size_t kPipeBufferSize = 32 * 1024;

// Dials (proto, address) within `dialTimeout` with `dialer`, or DialTcp when it is empty, and
// pipes the result to `conn`. A dial failure closes `conn` with the dial error's
// text, which reaches the far end's reader, and ends with conn->Close(); a dial that succeeds
// ends once the pipe has started. Runs on any executor.
asio::awaitable<void> ClientDial(ContextPtr ctx, Dialer dialer, std::shared_ptr<Connection> conn,
                                 std::string proto, std::string address, Clock::duration dialTimeout);

// Starts copying both ways on the connection's strand and returns. Each direction that ends
// closes both sides; once both have stopped, the local-to-tunnel copy's error (end of stream
// for a clean end) goes to the far end and the connection is closed.
void Pipe(std::shared_ptr<Connection> conn, std::shared_ptr<ByteStream> local);

}  // namespace zephlin::mux
