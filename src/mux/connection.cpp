/*
 * Moves bytes between one virtual connection and its session: reads are served from the
 * ReadBuffer, and writes become DATA frames given to the session. With per-stream credit a write
 * is trimmed to what sendCredit_ allows, or parked in stalled_ when there is none, until
 * AddCredit, its deadline, a cancellation or a close takes it out. mu_ guards err_, the write
 * deadline, the credit and the parked write. Whoever swaps stalled_ out under that lock owns the
 * handler and completes or resumes it after unlocking, so a parked write is finished once.
 */
#include "mux/connection.hpp"

#include <limits>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/completion.hpp"
#include "net/strand.hpp"
#include "mux/message.hpp"
#include "mux/metrics.hpp"
#include "mux/session.hpp"

namespace zephlin::mux {

// Credit is set up here, before the pointer is returned, so no other thread can see credit_ or
// sendCredit_ change without the lock.
std::shared_ptr<Connection> Connection::NewConnection(std::int64_t connID,
                                                      const std::shared_ptr<Session>& session,
                                                      std::string proto, std::string address,
                                                      asio::any_io_executor ex) {
  metrics::IncSMTotalAddConnectionsForWS(session->ClientKey(), proto, address);
  auto conn = std::shared_ptr<Connection>(
      new Connection(connID, session, std::move(proto), std::move(address), std::move(ex)));
  if (session->StreamCredit()) {
    conn->credit_ = true;
    conn->sendCredit_ = kStreamWindow;
    // The callback holds the session weakly: a strong pointer would let the buffer keep the
    // session alive. Once the session is gone, credit to return is dropped.
    conn->buffer_->UseCredit(kStreamWindow, kMaxStreamWindow, [weak = std::weak_ptr<Session>(session), connID](std::size_t n) {
      if (auto s = weak.lock()) s->SendCredit(connID, n);
    });
  }
  return conn;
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

// With the session gone there is nobody to notify, so just the local state is closed.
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

// The write deadline is copied when a write starts. A write already parked keeps the timer it was
// parked with, but reads the new value when credit resumes it through DoWrite.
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
  // Executor and cancellation slot are taken before the handler is moved into the lambda, then
  // bound to the wrapper. Without this the wrapper would hide them, and the read would run on the
  // wrong executor and ignore cancellation.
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

namespace {
// The first n bytes of b.
ConstBuffers Prefix(const ConstBuffers& b, std::size_t n) {
  ConstBuffers out;
  for (std::size_t i = 0; i < b.count && n > 0; ++i) {
    std::size_t k = std::min(n, b.bufs[i].size());
    out.bufs[out.count++] = asio::const_buffer(b.bufs[i].data(), k);
    n -= k;
  }
  return out;
}
}  // namespace

void Connection::DoWrite(ConstBuffers buffers, IoHandler handler) {
  Deadline deadline;
  bool closed;
  std::size_t n = buffers.TotalSize();
  {
    std::lock_guard lock(mu_);
    closed = static_cast<bool>(err_);
    deadline = writeDeadline_;
    // An empty write needs no credit, so it goes on even when sendCredit_ is 0.
    if (!closed && credit_ && n > 0) {
      if (sendCredit_ == 0) {
        StallWrite(buffers, std::move(handler), deadline);
        return;
      }
      // A write beyond the credit sends what it allows and reports that much, as a socket's
      // write_some does; the caller's write loop sends the rest once more credit comes.
      if (n > sendCredit_) {
        buffers = Prefix(buffers, sendCredit_);
        n = sendCredit_;
      }
      // Taken under the same lock as the check, so two writes cannot spend the same credit. With
      // 1000 left, a write of 1300 sends and reports 1000, leaves 0, and the next one parks.
      sendCredit_ -= n;
    }
  }
  auto session = closed ? nullptr : session_.lock();
  if (!session) {
    asio::post(strand_, asio::append(std::move(handler), error_code(StreamErrc::closed_pipe),
                                std::size_t{0}));
    return;
  }
  auto ex = asio::get_associated_executor(handler, strand_);
  // The session reports just an error code; n, already trimmed to the credit, is added here so the
  // caller learns how much of its data was taken.
  auto done = asio::bind_executor(ex, [h = std::move(handler), n](error_code ec) mutable { h(ec, n); });
  // A completely full gather list also takes the copying path below.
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

void Connection::StallWrite(const ConstBuffers& buffers, IoHandler handler, Deadline deadline) {
  // Each parked write gets its own number, which its timer and cancellation callbacks carry. If
  // write 1 is resumed and another parks later, a late callback of write 1 finds a different
  // number and does nothing.
  const auto gen = ++stallGen_;
  auto w = std::make_unique<StalledWrite>();
  w->buffers = buffers;
  // Must be read before the handler is moved away on the next line.
  auto slot = handler.get_cancellation_slot();
  w->handler = std::move(handler);
  std::weak_ptr<Connection> weak = weak_from_this();
  if (deadline != Deadline{}) {
    // Even a deadline already past fires later through the strand, not inside this call, so
    // EndStalledWrite does not try to lock mu_ while the caller holds it.
    w->timer = std::make_shared<asio::steady_timer>(strand_, deadline);
    w->timer->async_wait([weak, gen](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->EndStalledWrite(gen, StreamErrc::io_timeout);
    });
  }
  if (slot.is_connected()) {
    slot.emplace<std::function<void(asio::cancellation_type_t)>>([weak, gen](asio::cancellation_type_t) {
      if (auto self = weak.lock()) self->EndStalledWrite(gen, asio::error::operation_aborted);
    });
  }
  stalled_ = std::move(w);
}

void Connection::EndStalledWrite(std::uint64_t gen, error_code ec) {
  std::unique_ptr<StalledWrite> w;
  {
    std::lock_guard lock(mu_);
    if (!stalled_ || stallGen_ != gen) return;
    w.swap(stalled_);
  }
  // The timer is used on the strand and this may run on another thread, so the cancel is posted;
  // the captured pointer keeps the timer alive until then.
  if (w->timer) asio::post(strand_, [t = w->timer] { t->cancel(); });
  Post(strand_, std::move(w->handler), ec, std::size_t{0});
}

void Connection::AddCredit(std::int64_t bytes) {
  // Also keeps a negative count from turning into a huge grant in the unsigned cast below.
  if (bytes <= 0) return;
  std::unique_ptr<StalledWrite> w;
  {
    std::lock_guard lock(mu_);
    if (!credit_) return;
    // A far end that grants more than it could ever have been sent only harms itself; the sum
    // just must not wrap.
    const auto grant = static_cast<std::uint64_t>(bytes);
    const std::size_t room = std::numeric_limits<std::size_t>::max() - sendCredit_;
    // Saturates: with sendCredit_ 5 below the maximum, a grant of 8 adds 5.
    sendCredit_ += grant > room ? room : static_cast<std::size_t>(grant);
    if (stalled_) {
      w.swap(stalled_);
      ++stallGen_;
    }
  }
  if (!w) return;
  if (w->timer) asio::post(strand_, [t = w->timer] { t->cancel(); });
  // Called without the lock, since DoWrite takes mu_ itself. It checks everything afresh: the
  // write may find the connection closed, or park again if another write spent the credit first.
  DoWrite(w->buffers, std::move(w->handler));
}

// Just the local close is guarded against repeats; the removal is counted on each call, and a
// frame is sent whenever err is set and the session lives.
void Connection::TunnelClose(Error err) {
  metrics::IncSMTotalRemoveConnectionsForWS(clientKey_, proto_, address_);
  WriteErr(err);
  DoTunnelClose(err);
}

void Connection::DoTunnelClose(Error err) {
  Error stored;
  std::unique_ptr<StalledWrite> w;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    // err_ doubles as the closed flag, so it must not stay empty: a close without a reason would
    // otherwise leave the connection open to writes.
    err_ = err ? err : zephlin::errors::ClosedPipe();
    stored = err_;
    if (stalled_) {
      w.swap(stalled_);
      ++stallGen_;
    }
  }
  // Runs after err_ is set and the lock released, so woken readers can ask CloseReason without
  // blocking on this thread.
  buffer_->Close(stored);
  if (w) {
    if (w->timer) asio::post(strand_, [t = w->timer] { t->cancel(); });
    Post(strand_, std::move(w->handler), error_code(StreamErrc::closed_pipe), std::size_t{0});
  }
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
