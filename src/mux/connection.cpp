#include "mux/connection.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/strand.hpp"
#include "mux/message.hpp"
#include "mux/metrics.hpp"
#include "mux/session.hpp"

namespace zephlin::mux {

std::shared_ptr<Connection> Connection::NewConnection(std::int64_t connID,
                                                      const std::shared_ptr<Session>& session,
                                                      std::string proto, std::string address,
                                                      asio::any_io_executor ex) {
  metrics::IncSMTotalAddConnectionsForWS(session->ClientKey(), proto, address);
  return std::shared_ptr<Connection>(
      new Connection(connID, session, std::move(proto), std::move(address), std::move(ex)));
}

Connection::Connection(std::int64_t connID, const std::shared_ptr<Session>& session,
                       std::string proto, std::string address, asio::any_io_executor ex)
    : connID_(connID),
      session_(session),
      clientKey_(session->ClientKey()),
      proto_(std::move(proto)),
      address_(std::move(address)),
      strand_(MakeStrand(ex)),
      buffer_(std::make_shared<ReadBuffer>(strand_)) {}

Connection::~Connection() = default;

void Connection::Close() {
  if (auto s = session_.lock()) {
    s->CloseConnection(connID_, zephlin::errors::Eof());
  } else {
    DoTunnelClose(zephlin::errors::Eof());
  }
}

Error Connection::CloseReason() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Connection::SetDeadline(Deadline d) {
  buffer_->SetDeadline(d);
  std::lock_guard lock(mu_);
  writeDeadline_ = d;
}

void Connection::SetReadDeadline(Deadline d) { buffer_->SetDeadline(d); }

void Connection::SetWriteDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  writeDeadline_ = d;
}

std::size_t Connection::TryReadSome(asio::mutable_buffer buffer, error_code& ec) {
  std::size_t n = buffer_->TryRead(buffer, ec);
  if (n && metrics::Enabled()) metrics::AddSMTotalReceiveBytesOnWS(clientKey_, static_cast<double>(n));
  return n;
}

namespace {
// A read handler that counts the bytes it gets.
IoHandler Counted(IoHandler handler, const std::string& key, const asio::any_io_executor& fallback) {
  auto ex = asio::get_associated_executor(handler, fallback);
  auto slot = asio::get_associated_cancellation_slot(handler);
  return asio::bind_executor(
      ex, asio::bind_cancellation_slot(slot, [h = std::move(handler), key](error_code ec, std::size_t n) mutable {
        metrics::AddSMTotalReceiveBytesOnWS(key, static_cast<double>(n));
        h(ec, n);
      }));
}
}  // namespace

void Connection::DoReadLazy(ReadBuffer::BufferSource source, void* ctx, IoHandler handler) {
  // Handlers are only ever moved by construction (see MoveHandler).
  if (metrics::Enabled()) {
    buffer_->ReadLazy(source, ctx, Counted(std::move(handler), clientKey_, strand_));
    return;
  }
  buffer_->ReadLazy(source, ctx, std::move(handler));
}

void Connection::DoRead(asio::mutable_buffer buffer, IoHandler handler) {
  if (metrics::Enabled()) {
    buffer_->Read(buffer, Counted(std::move(handler), clientKey_, strand_));
    return;
  }
  buffer_->Read(buffer, std::move(handler));
}

void Connection::DoWrite(ConstBuffers buffers, IoHandler handler) {
  Deadline deadline;
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = static_cast<bool>(err_);
    deadline = writeDeadline_;
  }
  auto session = closed ? nullptr : session_.lock();
  if (!session) {
    asio::post(strand_, asio::append(std::move(handler), error_code(StreamErrc::closed_pipe),
                                std::size_t{0}));
    return;
  }
  const std::size_t n = buffers.TotalSize();
  auto ex = asio::get_associated_executor(handler, strand_);
  auto done = asio::bind_executor(ex, [h = std::move(handler), n](error_code ec) mutable { h(ec, n); });
  if (deadline == Deadline{} && buffers.count < ConstBuffers::kMaxGather) {
    // The caller keeps its bytes until this write completes, which is only once the frame is
    // written: the payload goes out from them, uncopied.
    auto len = session->WriteData(connID_, buffers, std::move(done));
    metrics::AddSMTotalTransmitBytesOnWS(clientKey_, static_cast<double>(len));
    return;
  }
  // With a deadline the write may complete ("i/o timeout") while the frame still waits to be
  // sent, so the frame carries a copy.
  auto frame = Message::NewData(connID_, buffers);
  metrics::AddSMTotalTransmitBytesOnWS(clientKey_, static_cast<double>(frame.FrameLength()));
  session->WriteMessage(deadline, frame, std::move(done));
}

void Connection::TunnelClose(Error err) {
  metrics::IncSMTotalRemoveConnectionsForWS(clientKey_, proto_, address_);
  WriteErr(err);
  DoTunnelClose(err);
}

void Connection::DoTunnelClose(Error err) {
  Error stored;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err ? err : zephlin::errors::ClosedPipe();
    stored = err_;
  }
  buffer_->Close(stored);
}

void Connection::WriteErr(Error err) {
  if (!err) return;
  auto session = session_.lock();
  if (!session) return;
  auto frame = Message::NewError(connID_, std::move(err));
  metrics::AddSMTotalTransmitErrorBytesOnWS(clientKey_, static_cast<double>(frame.FrameLength()));
  session->WriteDetached(frame);
}

}  // namespace zephlin::mux
