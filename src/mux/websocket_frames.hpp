#pragma once
// The websocket framing of a tunnel (RFC 6455 section 5), after the opening handshake: frame
// headers and masking for the writer, and the decoder the session's receive loop reads with.
//
// No extension is negotiated on a tunnel websocket, so every reserved bit must be zero.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace zephlin::mux {

// Opcodes (RFC 6455 section 5.2).
inline constexpr int kOpContinuation = 0x0;
inline constexpr int kOpText = 0x1;
inline constexpr int kOpBinary = 0x2;
inline constexpr int kOpClose = 0x8;
inline constexpr int kOpPing = 0x9;
inline constexpr int kOpPong = 0xA;

// Close codes this end sends of its own.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;  // never sent: a close frame without a code
inline constexpr std::uint16_t kCloseTooBig = 1009;

inline constexpr std::size_t kMaxFrameHeader = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

// Writes the header of one unfragmented frame: 2 to 14 bytes, the count returned. With a mask
// key the frame is marked masked and the key follows the length.
std::size_t PutFrameHeader(unsigned char* out, int opcode, std::uint64_t length, const unsigned char* maskKey);

// Copies n payload bytes that start `offset` bytes into their frame's payload, masked with the
// frame's key; out may be in.
void MaskCopy(unsigned char* out, const unsigned char* in, std::size_t n, const unsigned char* key,
              std::size_t offset);

// True for a close code a peer may send (RFC 6455 section 7.4).
bool IsValidCloseCode(std::uint16_t code);
// True for well-formed UTF-8.
bool IsUtf8(std::string_view text);

// Decodes the frames a peer sends, from a buffer of its own that reads go straight into.
// Unfragmented messages are handed out where they lie in that buffer; fragmented ones are
// joined. Control frames are handed out as they come, between the fragments of a message too.
class FrameDecoder {
 public:
  enum class Event {
    NeedMore,  // read into Prepare() and Commit, then call Next again
    Message,   // a whole data message: type, data, size
    Ping,      // data, size: the payload, to be echoed in a pong
    Pong,
    Close,     // closeCode (kCloseNoStatus if the frame had none), data, size: the reason text
    Fail,      // the peer broke the protocol: error, and closeCode for the close frame to send
  };
  struct Result {
    Event event = Event::NeedMore;
    int type = 0;  // kOpBinary or kOpText
    const unsigned char* data = nullptr;  // valid until the next Next or Prepare
    std::size_t size = 0;
    std::uint16_t closeCode = 0;
    boost::system::error_code error;
  };

  // Holds this much while idle; reads are never offered less room than kMinRead.
  static constexpr std::size_t kInitialCapacity = 16 * 1024;
  static constexpr std::size_t kMinRead = 4 * 1024;

  // `masked`: the peer must mask its frames (it dialled us); else it must not. Data messages
  // longer than `maxMessage` fail with close code 1009 before their payload is taken in.
  FrameDecoder(bool masked, std::uint64_t maxMessage);

  Result Next();
  // Room for the next read: the frame under way fits, and there are kMinRead bytes at least; a
  // rest of kMinRead or less is moved to the front first. Moves what is buffered, so it
  // invalidates the last result.
  boost::asio::mutable_buffer Prepare();
  void Commit(std::size_t n);

  std::size_t Buffered() const { return end_ - pos_; }
  std::size_t Capacity() const { return capacity_; }

 private:
  Result Failed(boost::system::error_code ec, std::uint16_t closeCode);

  const bool masked_;
  const std::uint64_t maxMessage_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;   // the first byte not yet decoded
  std::size_t end_ = 0;   // one past the last byte read
  std::size_t want_ = 0;  // bytes from pos_ the frame under way needs
  // Frames in a row that fitted the idle capacity: a buffer grown for large frames is given back
  // after a run of small ones.
  std::size_t smallRun_ = 0;
  // A fragmented message being joined.
  bool inMessage_ = false;
  int messageType_ = 0;
  std::vector<unsigned char> message_;
  bool messageDone_ = false;  // message_ was handed out: cleared at the next Next
};

}  // namespace zephlin::mux
