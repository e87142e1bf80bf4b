// Decodes arbitrary bytes as one received frame, then exercises what a receiver does with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mux/message.hpp"

using zephlin::mux::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [m, err] = Message::NewServerMessage(data, size);
  if (err) {
    if (err.Text().empty()) std::abort();
    return 0;
  }
  // Control payloads are read through the 100-byte limit.
  if (m.ControlBytes().size() > 100) std::abort();
  (void)m.String();
  auto e = m.Err();
  if (e.Text().size() > 100 && m.messageType == zephlin::mux::ERROR) std::abort();
  if (m.Err() != e) std::abort();  // cached
  // Re-encoding the header and the rest gives the same frame back.
  auto rest = m.Body();
  if (m.messageType == zephlin::mux::DATA || m.messageType > 5 || m.messageType < 1) {
    auto again = Message::Encode(m.id, m.connID, m.messageType, rest);
    auto [m2, err2] = Message::NewServerMessage(again.data(), again.size());
    if (err2 || m2.id != m.id || m2.connID != m.connID || m2.messageType != m.messageType ||
        m2.Body() != rest) {
      std::abort();
    }
  }
  return 0;
}
