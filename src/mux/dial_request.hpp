#pragma once
// Serving the far end's connect requests: dial the target, then pipe it to the virtual
// connection.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/byte_stream.hpp"
#include "net/context.hpp"

namespace zephlin::mux {

class Connection;

// Dials (proto, address) within `dialTimeout` with `dialer`, or DialTcp when it is empty, and pipes the result to `conn`. A dial failure closes `conn` with the dial error's
// text, which reaches the far end's reader, and ends with conn->Close(); a dial that succeeds
// ends once the pipe has started. Runs on any executor.
asio::awaitable<void> ServeDialRequest(ContextPtr ctx, Dialer dialer, std::shared_ptr<Connection> conn,
                                       std::string proto, std::string address, Clock::duration dialTimeout);

}  // namespace zephlin::mux
