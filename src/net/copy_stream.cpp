/*
 * Relays one direction strictly in turn, so a slow sink holds back the source.
 */
#include "net/copy_stream.hpp"

#include <vector>

#include <boost/asio/write.hpp>

#include "net/completion.hpp"

namespace zephlin {

asio::awaitable<void> CopyStream(ByteStream& from, ByteStream& to, std::size_t bufferSize) {
  std::vector<char> buf(bufferSize);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      // async_write repeats short writes until all n bytes are out or one fails.
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (rec) break;
  }
}

}  // namespace zephlin
