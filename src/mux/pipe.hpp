#pragma once
// The pipe between a virtual connection and a local stream: bytes copied both ways until either
// side ends.

#include <memory>

#include "net/byte_stream.hpp"

namespace zephlin::mux {

class Connection;

// Bytes moved per read in each direction (and so the largest DATA payload this end sends).
inline constexpr std::size_t kPipeBufferSize = 32 * 1024;

// Starts copying both ways on the connection's strand and returns. Each direction that ends
// closes both sides; once both have stopped, the local-to-tunnel copy's error (end of stream
// for a clean end) goes to the far end and the connection is closed. A copy that ends by an
// exception is logged.
void Pipe(std::shared_ptr<Connection> conn, std::shared_ptr<ByteStream> local);

}  // namespace zephlin::mux
