#pragma once
// TunnelStream: the network connection beneath a tunnel websocket.
//
// Reads ahead for the opening handshake: the websocket library's reads of the HTTP request or
// response are served from a buffer and end where its header does, so the frames that may
// follow it in the same socket read stay here for the session's own frame reader. Once the
// handshake is done (EndHandshake), reads of 4 KiB or more go straight to the network.
//
// Writes whole: each write completes only once every byte of it is written, and writes queued
// meanwhile follow in order. The session writes batches of frames of its own beside the control
// frames the websocket library sends from inside its reads (pongs, close replies); neither can
// then cut into the other's frames.
//
// All operations run on the stream's executor (the session's strand); Close may come from any
// thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "net/byte_stream.hpp"
#include "mux/interfaces.hpp"

namespace zephlin::mux {

class TunnelStream final : public ByteStream, public std::enable_shared_from_this<TunnelStream> {
 public:
  // Holds what one read of the handshake brings in; larger reads bypass it after the handshake.
  static constexpr std::size_t kReadAhead = 16 * 1024;

  explicit TunnelStream(std::shared_ptr<ByteStream> inner);
  ~TunnelStream() override;

  executor_type get_executor() override { return inner_->get_executor(); }
  void Close() override { inner_->Close(); }
  Error CloseReason() const override { return inner_->CloseReason(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

  const std::shared_ptr<ByteStream>& Inner() const { return inner_; }
  // Reads no longer stop at the end of an HTTP header. Bytes read ahead are still handed out
  // first; the buffer then goes.
  void EndHandshake();
  // Runs (on the strand) before each read that goes to the network, the one point at which a
  // read may wait. Empty: nothing.
  void OnNetworkRead(std::function<void()> hook) { onNetworkRead_ = std::move(hook); }

 protected:
  void DoRead(asio::mutable_buffer buffer, IoHandler handler) override;
  void DoWrite(ConstBuffers buffers, IoHandler handler) override;

 private:
  struct PendingWrite {
    ConstBuffers buffers;
    IoHandler handler;
  };
  class WriteDone;

  std::size_t TakeBuffered(asio::mutable_buffer buffer);
  // How many of the buffered bytes, at most `limit`, may be handed out: during the handshake
  // none past the blank line that ends the HTTP header.
  std::size_t HeaderPart(std::size_t limit);
  // After the handshake, once what it read ahead is handed out: the buffer goes.
  void ReleaseAheadIfDone();
  void StartWrite(ConstBuffers buffers, IoHandler handler);

  const std::shared_ptr<ByteStream> inner_;
  std::vector<unsigned char> ahead_;  // allocated at the handshake's first read, gone after it
  std::size_t aheadPos_ = 0;
  std::size_t aheadEnd_ = 0;
  bool inHandshake_ = true;
  int headerEndSeen_ = 0;  // of "\r\n\r\n", the bytes handed out so far
  std::function<void()> onNetworkRead_;
  bool writing_ = false;
  std::deque<PendingWrite> pending_;
};

// A websocket over a TunnelStream on `stream`, the way every tunnel websocket is built: the
// session's writer needs the whole writes.
WebSocketPtr MakeWebSocket(std::shared_ptr<ByteStream> stream);

}  // namespace zephlin::mux
