#include "mux/websocket_frames.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <boost/beast/websocket/error.hpp>

namespace zephlin::mux {

namespace websocket = boost::beast::websocket;

std::size_t PutFrameHeader(unsigned char* out, int opcode, std::uint64_t length, const unsigned char* maskKey) {
  std::size_t n = 0;
  out[n++] = static_cast<unsigned char>(0x80 | opcode);
  const unsigned char maskBit = maskKey ? 0x80 : 0;
  if (length < 126) {
    out[n++] = static_cast<unsigned char>(maskBit | length);
  } else if (length <= 0xffff) {
    out[n++] = static_cast<unsigned char>(maskBit | 126);
    out[n++] = static_cast<unsigned char>(length >> 8);
    out[n++] = static_cast<unsigned char>(length & 0xff);
  } else {
    out[n++] = static_cast<unsigned char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<unsigned char>((length >> shift) & 0xff);
  }
  if (maskKey) {
    std::memcpy(out + n, maskKey, 4);
    n += 4;
  }
  return n;
}

void MaskCopy(unsigned char* out, const unsigned char* in, std::size_t n, const unsigned char* key,
              std::size_t offset) {
  // The key repeated over a block, blocks of it at a time: the compiler turns the inner loop
  // into vector instructions.
  constexpr std::size_t kBlock = 32;
  unsigned char pattern[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pattern[i] = key[(offset + i) & 3];
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    unsigned char block[kBlock];
    std::memcpy(block, in + i, kBlock);
    for (std::size_t j = 0; j < kBlock; ++j) block[j] ^= pattern[j];
    std::memcpy(out + i, block, kBlock);
  }
  for (; i < n; ++i) out[i] = in[i] ^ pattern[i % kBlock];
}

bool IsValidCloseCode(std::uint16_t code) {
  if (code < 1000) return false;
  switch (code) {
    case 1004:  // reserved
    case 1005:  // no status: never in a frame
    case 1006:  // abnormal closure: never in a frame
    case 1015:  // TLS handshake: never in a frame
      return false;
  }
  // 1016-2999 are reserved for the protocol itself; 3000 and up belong to applications.
  return code <= 1014 || code >= 3000;
}

bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n + 1;
  }
  return true;
}

namespace {
// A buffer grown past this is given back once frames are small again.
constexpr std::size_t kDoubledUpTo = 256 * 1024;
// Frames in a row that fit the idle capacity before a grown buffer is given back.
constexpr std::size_t kSmallRunToShrink = 64;
}  // namespace

FrameDecoder::FrameDecoder(bool masked, std::uint64_t maxMessage) : masked_(masked), maxMessage_(maxMessage) {}

FrameDecoder::Result FrameDecoder::Failed(boost::system::error_code ec, std::uint16_t closeCode) {
  Result r;
  r.event = Event::Fail;
  r.error = ec;
  r.closeCode = closeCode;
  return r;
}

FrameDecoder::Result FrameDecoder::Next() {
  using websocket::error;
  if (messageDone_) {
    messageDone_ = false;
    inMessage_ = false;
    // A joined message's buffer grown past 1 MiB is kept while messages stay that large.
    if (message_.capacity() > 1024 * 1024 && message_.size() < message_.capacity() / 4) {
      std::vector<unsigned char>().swap(message_);
    }
    message_.clear();
  }
  for (;;) {
    const unsigned char* p = buf_.get() + pos_;
    const std::size_t avail = end_ - pos_;
    if (avail < 2) {
      want_ = 2;
      return {};
    }
    const bool fin = (p[0] & 0x80) != 0;
    const int opcode = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    const unsigned len7 = p[1] & 0x7f;
    const std::size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t headerSize = 2 + lengthBytes + (masked ? 4 : 0);
    if (avail < headerSize) {
      want_ = headerSize;
      return {};
    }
    if ((p[0] & 0x70) != 0) return Failed(error::bad_reserved_bits, kCloseProtocolError);
    const bool control = opcode >= 8;
    switch (opcode) {
      case kOpContinuation:
        if (!inMessage_) return Failed(error::bad_continuation, kCloseProtocolError);
        break;
      case kOpText:
      case kOpBinary:
        if (inMessage_) return Failed(error::bad_data_frame, kCloseProtocolError);
        break;
      case kOpClose:
      case kOpPing:
      case kOpPong:
        if (!fin) return Failed(error::bad_control_fragment, kCloseProtocolError);
        if (len7 > kMaxControlPayload) return Failed(error::bad_control_size, kCloseProtocolError);
        break;
      default:
        return Failed(error::bad_opcode, kCloseProtocolError);
    }
    if (masked != masked_) {
      return Failed(masked_ ? error::bad_unmasked_frame : error::bad_masked_frame, kCloseProtocolError);
    }
    std::uint64_t length = len7;
    if (lengthBytes != 0) {
      length = 0;
      for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | p[2 + i];
      // Lengths in their shortest form only.
      if ((lengthBytes == 2 && length < 126) || (lengthBytes == 8 && length <= 0xffff)) {
        return Failed(error::bad_size, kCloseProtocolError);
      }
    }
    if (!control) {
      // Before the top bit's check: a frame that announces more than any message may hold is
      // refused as too big, whatever its length's form.
      const std::uint64_t sofar = inMessage_ ? message_.size() : 0;
      if (length > maxMessage_ || sofar > maxMessage_ - length) {
        return Failed(error::message_too_big, kCloseTooBig);
      }
    }
    if ((length >> 63) != 0) return Failed(error::bad_size, kCloseProtocolError);
    // length is bounded by maxMessage_ or 125 here.
    const std::size_t frameSize = headerSize + static_cast<std::size_t>(length);
    if (avail < frameSize) {
      want_ = frameSize;
      return {};
    }
    unsigned char* payload = buf_.get() + pos_ + headerSize;
    const std::size_t size = static_cast<std::size_t>(length);
    if (masked) MaskCopy(payload, payload, size, p + 2 + lengthBytes, 0);
    pos_ += frameSize;
    want_ = 0;
    smallRun_ = frameSize <= kInitialCapacity / 2 ? smallRun_ + 1 : 0;

    Result r;
    r.data = payload;
    r.size = size;
    switch (opcode) {
      case kOpPing:
        r.event = Event::Ping;
        return r;
      case kOpPong:
        r.event = Event::Pong;
        return r;
      case kOpClose:
        r.event = Event::Close;
        r.closeCode = kCloseNoStatus;
        if (size == 1) return Failed(error::bad_close_size, kCloseProtocolError);
        if (size >= 2) {
          const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
          if (!IsValidCloseCode(code)) return Failed(error::bad_close_code, kCloseProtocolError);
          if (!IsUtf8(std::string_view(reinterpret_cast<const char*>(payload) + 2, size - 2))) {
            return Failed(error::bad_close_payload, kCloseProtocolError);
          }
          r.closeCode = code;
          r.data += 2;
          r.size -= 2;
        }
        return r;
    }
    if (fin && !inMessage_) {
      r.event = Event::Message;
      r.type = opcode;
      return r;
    }
    if (!inMessage_) {
      inMessage_ = true;
      messageType_ = opcode;
    }
    message_.insert(message_.end(), payload, payload + size);
    if (fin) {
      messageDone_ = true;
      r.event = Event::Message;
      r.type = messageType_;
      if (!message_.empty()) r.data = message_.data();
      r.size = message_.size();
      return r;
    }
  }
}

boost::asio::mutable_buffer FrameDecoder::Prepare() {
  if (pos_ == end_) pos_ = end_ = 0;
  const std::size_t have = end_ - pos_;
  // Room from pos_ for the frame under way and for a read of kMinRead at least.
  const std::size_t needed = std::max(want_, have + kMinRead);
  const bool shrink =
      have == 0 && capacity_ > kInitialCapacity && smallRun_ >= kSmallRunToShrink && needed <= kInitialCapacity;
  if (buf_ && !shrink && capacity_ >= needed) {
    // A short rest (a frame cut by the last read) moves to the front, so that the next read
    // has the whole buffer to fill: a copy of a few bytes against a system call more.
    if (capacity_ - pos_ < needed || (pos_ != 0 && have <= kMinRead)) {
      std::memmove(buf_.get(), buf_.get() + pos_, have);
      pos_ = 0;
      end_ = have;
    }
  } else {
    std::size_t capacity = kInitialCapacity;
    if (needed > kInitialCapacity) {
      // Room for a few frames of this size up to kDoubledUpTo; beyond it, the frame itself.
      capacity = std::bit_ceil(needed);
      if (capacity < kDoubledUpTo) capacity *= 2;
      else if (capacity > 4 * kDoubledUpTo) capacity = (needed + kMinRead + 0xffff) & ~std::size_t{0xffff};
    }
    std::unique_ptr<unsigned char[]> fresh(new unsigned char[capacity]);
    if (have != 0) std::memcpy(fresh.get(), buf_.get() + pos_, have);
    buf_ = std::move(fresh);
    capacity_ = capacity;
    pos_ = 0;
    end_ = have;
  }
  return boost::asio::mutable_buffer(buf_.get() + end_, capacity_ - end_);
}

void FrameDecoder::Commit(std::size_t n) { end_ += std::min(n, capacity_ - end_); }

}  // namespace zephlin::mux
