#pragma once
// WebsocketWriter: the one writer, the frame reader and the keep-alive of a tunnel websocket.
// Every message goes through one queue drained by one writer coroutine on the websocket's
// strand; the session's receive loop reads messages through NextReader. The websocket library
// does the opening handshake; the frames after it are this class's own (websocket_frames.hpp):
// it answers pings, takes part in the closing handshake and fails a peer that breaks the
// protocol with the close code RFC 6455 asks for. The read deadline and the data-write deadline
// move with each ping or pong received.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mux/message.hpp"
#include "mux/websocket_frames.hpp"
#include "mux/interfaces.hpp"
#include "mux/settings.hpp"
#include "net/handler.hpp"

namespace zephlin::mux {

class TunnelStream;

// Websocket message types as numbered by RFC 6455.
enum WsMessageType : int { TextMessage = 1, BinaryMessage = 2, CloseMessage = 8, PingMessage = 9, PongMessage = 10 };

// True for errors that mean a network deadline passed (the websocket read deadline).
bool IsNetTimeout(const Error& err);

// The payload of a close message: the code (two bytes, most significant first) and the text.
FrameBuffer ClosePayload(std::uint16_t code, std::string_view text);

class WebsocketWriter : public std::enable_shared_from_this<WebsocketWriter> {
 public:
  using WriteHandler = Handler<void(error_code)>;

  struct ReadResult {
    int type = 0;
    const unsigned char* data = nullptr;  // valid until the next NextReader
    std::size_t size = 0;
    Error err;
  };

  // The read and data-write deadlines are settings.deadline after each ping or pong. `ws` runs
  // over a TunnelStream (MakeWebSocket); `masked` for the end that dialled it, whose frames
  // are masked.
  WebsocketWriter(WebSocketPtr ws, const Settings& settings, bool masked);
  ~WebsocketWriter();

  // Sets the websocket's options, the first read deadline and the ping/pong handling, and
  // starts the writer. Called once, right after construction.
  void SetupDeadline();

  // Queues one whole message (binary, close: code and text as ClosePayload, ping, pong) and
  // completes once it is written, with the websocket's error if it failed. With a deadline the
  // completion comes at the deadline at the latest, with StreamErrc::io_timeout, while the
  // message stays queued and is written later. Any thread; messages go out in queue order.
  template <class Token>
  auto WriteMessage(int type, Deadline deadline, FrameBuffer data, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, int type, Deadline deadline, FrameBuffer data) {
          Enqueue(type, deadline, std::move(data), WriteHandler(std::move(handler)));
        },
        token, type, deadline, std::move(data));
  }
  // The same with a type-erased handler (never pass one as a token above: Asio 1.81 would
  // wrap it in itself).
  void Write(int type, Deadline deadline, FrameBuffer data, WriteHandler handler) {
    Enqueue(type, deadline, std::move(data), std::move(handler));
  }
  // Queues one binary message made of `head` and then the bytes of `tail`, which are not copied:
  // they must stay valid until the handler runs. No deadline.
  void WriteGathered(FrameBuffer head, const ConstBuffers& tail, WriteHandler handler);
  // Queues a message whose result nobody waits for.
  void WriteDetached(int type, FrameBuffer data);

  // The next data message. Only the session's receive loop calls it, on the strand. Messages
  // already read in are handed out without a pass through the io queue.
  asio::awaitable<ReadResult> NextReader();
  // The code of the close frame the peer sent (1005 for one without a code), 0 before one came.
  // On the strand, or once the receive loop has ended.
  unsigned PeerCloseCode() const { return peerCloseCode_; }
  // Runs before every read of NextReader's that goes to the network (where it may wait), on
  // the strand. Empty: nothing.
  void OnNetworkRead(std::function<void()> hook);

  // Closes the websocket's network connection (on the strand). Any thread.
  void CloseNetwork();
  // Cancelled once the network connection is closed here (CloseNetwork, or the read deadline
  // passed): lets a receive loop that is not reading, stalled by flow control, see the end.
  const ContextPtr& NetworkClosed() const { return networkClosed_; }
  // Ends the writer once its queue is empty and stops the timers. Any thread.
  void Stop();

  asio::any_io_executor get_executor() const { return ex_; }
  const WebSocketPtr& Socket() const { return ws_; }

 private:
  struct DeadlineWait;
  struct Item {
    int type = 0;
    FrameBuffer data;
    ConstBuffers tail;  // borrowed bytes after `data` (WriteGathered)
    WriteHandler handler;
    std::shared_ptr<DeadlineWait> wait;
  };

  void Enqueue(int type, Deadline deadline, FrameBuffer data, WriteHandler handler,
               const ConstBuffers* tail = nullptr);
  static asio::awaitable<void> Writer(std::shared_ptr<WebsocketWriter> self);
  // Parks the writer until the queue has a message or the writer is stopped.
  void Park(asio::any_completion_handler<void()> handler);
  asio::awaitable<error_code> WriteOne(Item& item);
  // One control frame (ping, pong, close) on its own; the payload is cut at 125 bytes.
  asio::awaitable<error_code> WriteControl(int opcode, const unsigned char* payload, std::size_t size);
  // Our close frame with `code`, unless one went out already.
  asio::awaitable<void> SendClose(std::uint16_t code);
  // The network connection closed here, at the end of the closing handshake or on a failure.
  void EndNetwork();
  // Writes data messages, each one frame, in one write on the network connection.
  asio::awaitable<error_code> WriteFrames(std::vector<Item>& batch);
  void NextMaskKey(unsigned char* key);
  void Complete(Item& item, error_code ec);
  void MoveDeadlines();
  void ArmReadTimer();

  WebSocketPtr ws_;
  TunnelStream& stream_;  // the websocket's
  const Settings settings_;
  const bool masked_;
  // Strand only: the frames of one batch, as far as copied (never zeroed: every byte used is
  // written first).
  std::unique_ptr<unsigned char[]> out_;
  std::size_t outCapacity_ = 0;
  // A piece of a batch's payloads: copied into out_ or written from where it lies. A piece
  // without data ends a message.
  struct Piece {
    const unsigned char* data;
    std::size_t size;
    bool copy;
  };
  std::vector<Piece> pieces_;  // strand only
  unsigned char maskKeys_[256];     // strand only
  std::size_t maskKeysUsed_ = sizeof(maskKeys_);
  asio::any_io_executor ex_;
  asio::steady_timer readTimer_;  // strand only
  Deadline readDeadline_{};       // strand only
  Deadline writeDeadline_{};      // strand only; zero until the first ping or pong
  bool readTimedOut_ = false;     // strand only
  FrameDecoder decoder_;          // strand only
  bool closeSent_ = false;        // strand only: no frame may follow ours
  unsigned peerCloseCode_ = 0;    // strand only
  const ContextPtr networkClosed_ = Context::Background();

  std::mutex mu_;
  std::deque<Item> queue_;
  // The writer while it waits for a message; whoever queues one or stops the writer posts it.
  asio::any_completion_handler<void()> waiter_;
  bool stopped_ = false;
};

}  // namespace zephlin::mux
