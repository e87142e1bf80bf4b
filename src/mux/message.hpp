#pragma once
// message: one multiplexer frame. Encoding builds the whole frame (header and payload) in one
// buffer; decoding reads one received websocket message in place, without copying a DATA payload.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/byte_stream.hpp"
#include "net/error.hpp"

namespace zephlin::errors {
// Decoding errors of frames.
const Error& UnexpectedEof();      // "unexpected EOF"
const Error& VarintOverflow();     // "binary: varint overflows a 64-bit integer"
const Error& BadConnectAddress();  // "failed to parse connect address"
}  // namespace zephlin::errors

namespace zephlin::mux {

// Frame kinds as numbered on the wire; a received frame keeps whatever number it carried.
enum MessageType : std::int64_t {
  DATA = 1,
  CONNECT = 2,
  ERROR = 3,
  ADDCLIENT = 4,
  REMOVECLIENT = 5,
  // Per-stream credit, only between ends that both announced it in the websocket handshake:
  // the payload is one signed varint, the bytes the sender has read on that connection since
  // its last CREDIT, which the far end may send on it on top of what it may still send.
  CREDIT = 7,
};

inline constexpr std::size_t kMaxHeaderSize = 24;  // three varints of 10 bytes max + 15000 (3)
inline constexpr std::size_t kControlPayloadLimit = 100;
inline constexpr std::int64_t kExtraVarintValue = 15000;

// An owned, uninitialised byte buffer: the wire form of one frame.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  explicit FrameBuffer(std::size_t n) : data_(n ? new unsigned char[n] : nullptr), size_(n) {}
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  void Shrink(std::size_t n) { size_ = n; }  // keeps the allocation
  std::string_view View() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
};

// Zig-zag (sint64) varints. PutVarint writes at most 10 bytes and returns how many.
std::size_t PutVarint(unsigned char* out, std::int64_t v);
// Reads one varint from [*p, end); advances *p past it. Errors: errors::Eof() when no byte is
// left, errors::UnexpectedEof() when the input ends inside the varint, VarintOverflow().
Error ReadVarint(const unsigned char** p, const unsigned char* end, std::int64_t& v);

// The process-wide frame id counter: returns the next id.
std::int64_t NextFrameID();

class Message {
 public:
  Message() = default;
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;

  // Frames built for sending; each takes a new id.
  static Message NewConnect(std::int64_t connID, std::string proto, std::string address);
  // DATA: gathers the buffers behind the header (one allocation, one copy).
  static Message NewData(std::int64_t connID, const ConstBuffers& payload);
  static Message NewData(std::int64_t connID, std::string_view payload);
  // DATA whose wire bytes are the header only: the payload of `payloadSize` bytes is sent from
  // the caller's buffers right behind it.
  static Message NewDataHeader(std::int64_t connID, std::size_t payloadSize);
  // ERROR: the payload is the error's text ("EOF" for the end-of-stream value).
  static Message NewError(std::int64_t connID, Error err);
  static Message NewAddClient(std::string address);
  static Message NewRemoveClient(std::string address);
  static Message NewCredit(std::int64_t connID, std::int64_t bytes);

  // The wire bytes of a frame with the given id (the extra varint included for DATA and
  // CONNECT); the frames above are built with this and a new id.
  static FrameBuffer Encode(std::int64_t id, std::int64_t connID, std::int64_t kind,
                            std::string_view payload);

  // Decodes one received websocket message. The frame refers to [data, data+size) for its
  // body: it is valid only while that memory is.
  static std::pair<Message, Error> NewServerMessage(const void* data, std::size_t size);

  std::int64_t id = 0;
  std::int64_t connID = 0;
  std::int64_t messageType = 0;
  std::string proto;    // CONNECT
  std::string address;  // CONNECT target; ADDCLIENT/REMOVECLIENT "clientKey/sessionKey"
  std::int64_t credit = 0;  // CREDIT; 0 on a received one whose payload is no varint

  // The error an ERROR frame reports; cached after the first call on a received frame.
  Error Err();
  // The debug line.
  std::string String();

  // Built frames: the exact bytes of the frame on the wire, and its payload.
  std::string_view Bytes() const { return wire_.View(); }
  std::string_view Payload() const { return Bytes().substr(headerLen_); }
  std::size_t FrameLength() const { return wire_.size() + outsidePayload_; }
  // Hands the wire bytes to the writer; the frame keeps its header fields.
  FrameBuffer TakeWire() { return std::move(wire_); }

  // Received frames: whether there is a body, and the unread rest of it.
  bool HasBody() const { return hasBody_; }
  std::string_view Body() const {
    return {reinterpret_cast<const char*>(bodyPos_), static_cast<std::size_t>(bodyEnd_ - bodyPos_)};
  }
  // Reads from the body; 0 at its end.
  std::size_t Read(void* out, std::size_t n);
  // Received CONNECT, ADDCLIENT, REMOVECLIENT: the payload bytes read (at most 100).
  const std::string& ControlBytes() const { return bytes_; }

 private:
  static Message Build(std::int64_t kind, std::int64_t connID, std::size_t payloadSize,
                       unsigned char** payloadOut);
  std::string_view ReadLimited();

  Error err_;
  FrameBuffer wire_;
  std::size_t headerLen_ = 0;
  std::size_t outsidePayload_ = 0;  // newDataHeader: payload bytes not in wire_
  bool hasBody_ = false;
  const unsigned char* bodyPos_ = nullptr;
  const unsigned char* bodyEnd_ = nullptr;
  std::string bytes_;
};

}  // namespace zephlin::mux
