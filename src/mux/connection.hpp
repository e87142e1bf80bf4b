#pragma once
// Connection: one virtual connection inside a session's websocket, as a ByteStream. Each write
// becomes one DATA frame; received DATA payloads wait in its ReadBuffer; closing sends ERROR.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/byte_stream.hpp"
#include "net/error.hpp"
#include "mux/read_buffer.hpp"

namespace zephlin::mux {

class Session;

class Connection final : public ByteStream, public std::enable_shared_from_this<Connection> {
 public:
  // A new open connection with an empty read buffer, on a strand of its own; counted as added.
  // It is not filed with the session: the caller does that.
  static std::shared_ptr<Connection> NewConnection(std::int64_t connID,
                                                   const std::shared_ptr<Session>& session,
                                                   std::string proto, std::string address,
                                                   asio::any_io_executor ex);
  ~Connection() override;

  executor_type get_executor() override { return strand_; }

  // Asks the session to close this connection with end of stream: the far end gets ERROR
  // "EOF", readers here get what is buffered, then end of stream. Any thread; idempotent.
  void Close() override;
  std::size_t TryReadSome(asio::mutable_buffer buffer, error_code& ec) override;
  // The reason the connection ended; no error while open. Reads that end with a reason other
  // than end of stream complete with StreamErrc::closed_with_reason.
  Error CloseReason() const override;
  // Both are the target of the connection ("host:port").
  std::string LocalAddress() const override { return address_; }
  std::string RemoteAddress() const override { return address_; }
  const std::string& Network() const { return proto_; }
  const std::string& Address() const { return address_; }
  std::int64_t ID() const { return connID_; }

  // Zero removes a deadline. A read past its deadline fails with "deadline exceeded"
  // (StreamErrc::deadline_exceeded); a write not done by its deadline with "i/o timeout"
  // (StreamErrc::io_timeout), the frame still being sent later.
  void SetDeadline(Deadline d);
  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);

  // A read that holds no buffer while it waits (ReadBuffer::ReadLazy): `source` gives one when
  // bytes arrive. Completes as async_read_some.
  template <class Token>
  auto async_read_lazy(ReadBuffer::BufferSource source, void* ctx, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, ReadBuffer::BufferSource source, void* ctx) {
          DoReadLazy(source, ctx, IoHandler(std::move(handler)));
        },
        token, source, ctx);
  }

  // A CREDIT frame from the far end: it may be sent this many more bytes. Wakes a write that
  // waits for credit. Receive loop; ignored unless the session uses per-stream credit.
  void AddCredit(std::int64_t bytes);

  // Hands one received payload to the read buffer (see ReadBuffer::Offer).
  Error OnData(const void* data, std::size_t n, bool& mustWait, WakeBatch* wakes = nullptr) {
    return buffer_->Offer(data, n, mustWait, wakes);
  }
  ReadBuffer& Buffer() { return *buffer_; }

  // Full close with notice to the far end: counts the removal, writeErr, doTunnelClose.
  void TunnelClose(Error err);
  // Local close without notice; the first reason wins (none: the closed-pipe error).
  void DoTunnelClose(Error err);
  // Notice to the far end without local close: an ERROR frame with the error's text. Nothing
  // for no error. The send's result is not awaited.
  void WriteErr(Error err);

 protected:
  void DoRead(asio::mutable_buffer buffer, IoHandler handler) override;
  void DoWaitReadable(IoHandler handler) override { buffer_->WaitReadable(std::move(handler)); }
  void DoWrite(ConstBuffers buffers, IoHandler handler) override;

 private:
  void DoReadLazy(ReadBuffer::BufferSource source, void* ctx, IoHandler handler);
  Connection(std::int64_t connID, const std::shared_ptr<Session>& session, std::string proto,
             std::string address, asio::any_io_executor ex);
  // Under mu_: parks a write until credit comes, its deadline passes, it is cancelled or the
  // connection closes.
  void StallWrite(const ConstBuffers& buffers, IoHandler handler, Deadline deadline);
  // Ends the parked write of generation `gen`, if it still waits, with `ec`.
  void EndStalledWrite(std::uint64_t gen, error_code ec);

  const std::int64_t connID_;
  const std::weak_ptr<Session> session_;
  const std::string clientKey_;
  const std::string proto_, address_;
  asio::any_io_executor strand_;
  std::shared_ptr<ReadBuffer> buffer_;

  mutable std::mutex mu_;
  Error err_;
  Deadline writeDeadline_{};
  // Per-stream credit: with it a write sends no more than sendCredit_ allows, and one that
  // finds none waits in stalled_. credit_ is set at creation, before the connection is shared.
  bool credit_ = false;
  std::size_t sendCredit_ = 0;
  struct StalledWrite {
    ConstBuffers buffers;
    IoHandler handler;
    std::shared_ptr<asio::steady_timer> timer;  // the write deadline, when there is one
  };
  std::unique_ptr<StalledWrite> stalled_;  // apart: most connections never wait
  std::uint64_t stallGen_ = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace zephlin::mux
