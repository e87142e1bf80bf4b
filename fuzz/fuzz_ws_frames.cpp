// Decodes arbitrary bytes as the frames a peer sends on a tunnel websocket, read in pieces of
// the sizes the input picks, and checks what the decoder hands out.
//
// Input: byte 0 picks the end (bit 0: the peer must mask) and a small message limit (bit 1);
// byte 1 seeds the read sizes; the rest is the wire.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mux/websocket_frames.hpp"

using zephlin::mux::FrameDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool masked = (data[0] & 1) != 0;
  const std::uint64_t maxMessage = (data[0] & 2) != 0 ? 300 : std::uint64_t{16} << 20;
  unsigned seed = data[1];
  const std::uint8_t* wire = data + 2;
  const std::size_t wireSize = size - 2;
  FrameDecoder d(masked, maxMessage);
  std::size_t fed = 0;
  for (;;) {
    auto r = d.Next();
    using Event = FrameDecoder::Event;
    switch (r.event) {
      case Event::NeedMore: {
        if (fed == wireSize) return 0;
        auto room = d.Prepare();
        if (room.size() < FrameDecoder::kMinRead) std::abort();
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = 1 + (seed >> 16) % 1500;
        const std::size_t n = std::min({piece, room.size(), wireSize - fed});
        std::memcpy(room.data(), wire + fed, n);
        d.Commit(n);
        fed += n;
        break;
      }
      case Event::Message:
        if (r.size > maxMessage) std::abort();
        if (r.type != zephlin::mux::kOpBinary && r.type != zephlin::mux::kOpText) std::abort();
        // Every byte handed out is readable.
        if (r.size != 0) {
          volatile std::uint8_t ends = r.data[0] ^ r.data[r.size - 1];
          (void)ends;
        }
        break;
      case Event::Ping:
      case Event::Pong:
        if (r.size > zephlin::mux::kMaxControlPayload) std::abort();
        break;
      case Event::Close:
        if (!zephlin::mux::IsValidCloseCode(r.closeCode) && r.closeCode != zephlin::mux::kCloseNoStatus) std::abort();
        return 0;
      case Event::Fail:
        if (!r.error) std::abort();
        return 0;
    }
  }
}
