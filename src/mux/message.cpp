/*
 * Turns multiplexer frames into wire bytes and back. A frame is three varints, the id, the
 * connection id and the kind, then one more varint for DATA and CONNECT, then the payload. The
 * builders share Build, which writes the header and leaves room for the payload. NewServerMessage
 * reads the same layout and keeps pointers into the caller's memory. Ids come from one atomic
 * counter for the whole process.
 */
#include "mux/message.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "net/texts.hpp"
#include "mux/texts.hpp"

namespace zephlin {

namespace errors {
const Error& UnexpectedEof() {
  static const Error e = Error::New(mux::texts::kUnexpectedEof);
  return e;
}
const Error& VarintOverflow() {
  static const Error e = Error::New(mux::texts::kVarintOverflow);
  return e;
}
const Error& BadConnectAddress() {
  static const Error e = Error::New(mux::texts::kBadConnectAddress);
  return e;
}
}  // namespace errors

namespace mux {

namespace {

std::atomic<std::int64_t>& IdCounter() {
  static std::atomic<std::int64_t> counter{[] {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
    std::mt19937_64 gen(static_cast<std::uint64_t>(nanos));
    // The shift clears the top bit, so the starting id is never negative.
    return static_cast<std::int64_t>(gen() >> 1);
  }()};
  return counter;
}

// Ensures the counter is seeded at start-up rather than at the first frame.
[[maybe_unused]] const bool g_seeded = (IdCounter(), true);

// Must agree with PutVarint byte for byte, because buffers are allocated from this size and
// written without a bounds check. Zig-zag keeps small negative values short: -1 becomes 1 and
// takes one byte, 64 becomes 128 and takes two, and 15000 becomes 30000 and takes three.
std::size_t VarintSize(std::int64_t v) {
  auto u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  std::size_t n = 1;
  while (u >= 0x80) {
    u >>= 7;
    ++n;
  }
  return n;
}

bool HasExtraVarint(std::int64_t kind) { return kind == DATA || kind == CONNECT; }

}  // namespace

// fetch_add returns the old value, hence the + 1. Relaxed order is enough because ids only need to
// be distinct and order no other memory.
std::int64_t NextFrameID() { return IdCounter().fetch_add(1, std::memory_order_relaxed) + 1; }

// Writes seven bits per byte, lowest first, with the top bit set on all but the last. For 150
// zig-zag gives 300, written as 0xAC 0x02.
std::size_t PutVarint(unsigned char* out, std::int64_t v) {
  auto u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  std::size_t n = 0;
  while (u >= 0x80) {
    out[n++] = static_cast<unsigned char>(u) | 0x80;
    u >>= 7;
  }
  out[n++] = static_cast<unsigned char>(u);
  return n;
}

// `*p` moves past the bytes consumed even on an error, while `v` is written only on success.
Error ReadVarint(const unsigned char** p, const unsigned char* end, std::int64_t& v) {
  std::uint64_t x = 0;
  unsigned shift = 0;
  const unsigned char* cur = *p;
  for (int i = 0; i < 10; ++i) {
    if (cur == end) {
      *p = cur;
      return i == 0 ? errors::Eof() : errors::UnexpectedEof();
    }
    unsigned char b = *cur++;
    if (b < 0x80) {
      // Nine bytes have filled 63 bits, so the tenth may add a single bit; a larger value would
      // not fit.
      if (i == 9 && b > 1) {
        *p = cur;
        return errors::VarintOverflow();
      }
      x |= static_cast<std::uint64_t>(b) << shift;
      *p = cur;
      // Undoes the zig-zag: 300 gives 150 ^ 0 = 150, and 299 gives 149 ^ -1 = -150.
      v = static_cast<std::int64_t>(x >> 1) ^ -static_cast<std::int64_t>(x & 1);
      return {};
    }
    x |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  *p = cur;
  // Reached when ten bytes in a row had the continuation bit set.
  return errors::VarintOverflow();
}

FrameBuffer Message::Encode(std::int64_t id, std::int64_t connID, std::int64_t kind,
                           std::string_view payload) {
  std::size_t header = VarintSize(id) + VarintSize(connID) + VarintSize(kind) +
                       (HasExtraVarint(kind) ? VarintSize(kExtraVarintValue) : 0);
  FrameBuffer b(header + payload.size());
  unsigned char* out = b.data();
  std::size_t n = PutVarint(out, id);
  n += PutVarint(out + n, connID);
  n += PutVarint(out + n, kind);
  if (HasExtraVarint(kind)) n += PutVarint(out + n, kExtraVarintValue);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out + n, payload.data(), payload.size());
  return b;
}

// Allocates the whole frame once and returns where the payload starts. The caller must fill
// exactly `payloadSize` bytes, since the buffer is uninitialised. The pointer stays valid when the
// message is moved, because the heap block only changes owner.
Message Message::Build(std::int64_t kind, std::int64_t connID, std::size_t payloadSize,
                       unsigned char** payloadOut) {
  Message m;
  m.id = NextFrameID();
  m.connID = connID;
  m.messageType = kind;
  std::size_t header = VarintSize(m.id) + VarintSize(connID) + VarintSize(kind) +
                       (HasExtraVarint(kind) ? VarintSize(kExtraVarintValue) : 0);
  m.wire_ = FrameBuffer(header + payloadSize);
  unsigned char* out = m.wire_.data();
  std::size_t n = PutVarint(out, m.id);
  n += PutVarint(out + n, connID);
  n += PutVarint(out + n, kind);
  if (HasExtraVarint(kind)) n += PutVarint(out + n, kExtraVarintValue);
  m.headerLen_ = n;
  *payloadOut = out + n;
  return m;
}

Message Message::NewConnect(std::int64_t connID, std::string proto, std::string address) {
  unsigned char* p;
  Message m = Build(CONNECT, connID, proto.size() + 1 + address.size(), &p);
  std::memcpy(p, proto.data(), proto.size());
  // The receiver splits at the first slash, so the address may contain slashes but `proto` may
  // not.
  p[proto.size()] = '/';
  std::memcpy(p + proto.size() + 1, address.data(), address.size());
  m.proto = std::move(proto);
  m.address = std::move(address);
  return m;
}

Message Message::NewData(std::int64_t connID, const ConstBuffers& payload) {
  unsigned char* p;
  Message m = Build(DATA, connID, payload.TotalSize(), &p);
  for (std::size_t i = 0; i < payload.count; ++i) {
    std::memcpy(p, payload.bufs[i].data(), payload.bufs[i].size());
    p += payload.bufs[i].size();
  }
  return m;
}

Message Message::NewData(std::int64_t connID, std::string_view payload) {
  unsigned char* p;
  Message m = Build(DATA, connID, payload.size(), &p);
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return m;
}

// The buffer holds the header alone, so Payload() is empty here and only FrameLength() counts the
// outside bytes. The header carries no length; the caller must send exactly `payloadSize` bytes
// behind it.
Message Message::NewDataHeader(std::int64_t connID, std::size_t payloadSize) {
  unsigned char* p;
  Message m = Build(DATA, connID, 0, &p);
  m.outsidePayload_ = payloadSize;
  return m;
}

Message Message::NewError(std::int64_t connID, Error err) {
  unsigned char* p;
  const std::string& text = err.Text();
  Message m = Build(ERROR, connID, text.size(), &p);
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  // Moved last, because `text` refers to the error's own string.
  m.err_ = std::move(err);
  return m;
}

Message Message::NewAddClient(std::string address) {
  unsigned char* p;
  // Connection id 0, since the frame is about a client's session and not about a connection.
  Message m = Build(ADDCLIENT, 0, address.size(), &p);
  if (!address.empty()) std::memcpy(p, address.data(), address.size());
  m.address = std::move(address);
  return m;
}

Message Message::NewRemoveClient(std::string address) {
  unsigned char* p;
  Message m = Build(REMOVECLIENT, 0, address.size(), &p);
  if (!address.empty()) std::memcpy(p, address.data(), address.size());
  m.address = std::move(address);
  return m;
}

Message Message::NewCredit(std::int64_t connID, std::int64_t bytes) {
  unsigned char* p;
  // Encoded on the stack first because the payload size must be known before the frame is
  // allocated; a varint never exceeds ten bytes.
  unsigned char payload[10];
  std::size_t n = PutVarint(payload, bytes);
  Message m = Build(CREDIT, connID, n, &p);
  std::memcpy(p, payload, n);
  m.credit = bytes;
  return m;
}

// The view points into the received memory, so callers copy what they keep. With a 150-byte body
// it returns the first 100 bytes and leaves the body empty.
std::string_view Message::ReadLimited() {
  std::size_t n = std::min<std::size_t>(kControlPayloadLimit, bodyEnd_ - bodyPos_);
  std::string_view s(reinterpret_cast<const char*>(bodyPos_), n);
  // Bytes beyond the limit are never looked at; the rest of the message is dropped.
  bodyPos_ = bodyEnd_;
  return s;
}

// A header that fails to parse yields an empty message with the error. Unknown kinds are accepted
// with their body unread, and a DATA body also stays in place for Read or Body.
std::pair<Message, Error> Message::NewServerMessage(const void* data, std::size_t size) {
  Message m;
  auto p = static_cast<const unsigned char*>(data);
  auto end = p + size;
  if (auto e = ReadVarint(&p, end, m.id)) return {Message(), e};
  if (auto e = ReadVarint(&p, end, m.connID)) return {Message(), e};
  if (auto e = ReadVarint(&p, end, m.messageType)) return {Message(), e};
  m.hasBody_ = true;
  if (HasExtraVarint(m.messageType)) {
    // The value is not checked, but the varint must be present and well formed, or the payload
    // would start at the wrong byte.
    std::int64_t ignored;
    if (auto e = ReadVarint(&p, end, ignored)) return {Message(), e};
  }
  m.bodyPos_ = p;
  m.bodyEnd_ = end;
  switch (m.messageType) {
    case CONNECT: {
      m.bytes_ = std::string(m.ReadLimited());
      // "tcp/a/b" gives "tcp" and "a/b". The slash must lie within the first 100 bytes, as the
      // rest is already cut off.
      auto slash = m.bytes_.find('/');
      if (slash == std::string::npos) return {Message(), errors::BadConnectAddress()};
      m.proto = m.bytes_.substr(0, slash);
      m.address = m.bytes_.substr(slash + 1);
      break;
    }
    case ADDCLIENT:
    case REMOVECLIENT:
      m.bytes_ = std::string(m.ReadLimited());
      m.address = m.bytes_;
      break;
    case CREDIT: {
      // A payload that is no varint grants nothing; the frame is then ignored.
      const unsigned char* q = m.bodyPos_;
      // ReadVarint returns an error that tests true on failure. Bytes after a valid varint are
      // dropped.
      if (ReadVarint(&q, m.bodyEnd_, m.credit)) m.credit = 0;
      m.bodyPos_ = m.bodyEnd_;
      break;
    }
    default:
      break;
  }
  return {std::move(m), Error()};
}

std::size_t Message::Read(void* out, std::size_t n) {
  // Clamping to what is left makes a read at the end return 0.
  n = std::min<std::size_t>(n, bodyEnd_ - bodyPos_);
  if (n) std::memcpy(out, bodyPos_, n);
  bodyPos_ += n;
  return n;
}

Error Message::Err() {
  // Built frames already hold their error. For received ones the cache is needed, because
  // ReadLimited empties the body and a second read would find no text.
  if (err_) return err_;
  std::string_view text = ReadLimited();
  // The end-of-stream text is mapped back to the shared value, so that callers can recognise it
  // with Is().
  err_ = text == zephlin::texts::kEof ? zephlin::errors::Eof() : Error::New(std::string(text));
  return err_;
}

std::string Message::String() {
  switch (messageType) {
    case DATA:
      // A received payload is left out of the line and stays unread.
      if (hasBody_) return fmt::format("{} DATA         [{}]: buffered", id, connID);
      return fmt::format("{} DATA         [{}]: {} bytes: {}", id, connID, Payload().size(),
                         Payload());
    case CONNECT: return fmt::format("{} CONNECT      [{}]: {}/{}", id, connID, proto, address);
    // On a received frame Err() consumes the body and caches the error, which is why this method
    // is not const.
    case ERROR: return fmt::format("{} ERROR        [{}]: {}", id, connID, Err().Text());
    case ADDCLIENT: return fmt::format("{} ADDCLIENT    [{}]", id, address);
    case REMOVECLIENT: return fmt::format("{} REMOVECLIENT [{}]", id, address);
    case CREDIT: return fmt::format("{} CREDIT       [{}]: {}", id, connID, credit);
    default: return fmt::format("{} UNKNOWN[{}]: {}", id, connID, messageType);
  }
}

}  // namespace mux
}  // namespace zephlin
