/*
 * Queues bytes from a producer for one waiting reader, with a close reason, a read deadline and
 * back-pressure. Offer fills a waiting read directly and stores the rest; once kFlowControlMark
 * unread bytes are held, the producer waits in DoWaitDrained until a read brings the count below
 * the mark. mu_ guards the state they share, and handlers are moved out under it but completed
 * after it is released. Generation numbers let late cancellations and timer wake-ups see that
 * their wait is already over.
 */
#include "tethermux/readbuffer.hpp"

#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

#include "base/completion.hpp"
#include "base/context.hpp"

namespace zephlin::tethermux {

// Reasons other than Eof and ClosedPipe collapse into one code here; the full Error stays
// available through Reason().
error_code CodeForReason(const Error& reason) {
  if (reason.Is(zephlin::errors::Eof())) return asio::error::eof;
  if (reason.Is(zephlin::errors::ClosedPipe())) return StreamErrc::closed_pipe;
  return StreamErrc::closed_with_reason;
}

readBuffer::readBuffer(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

readBuffer::~readBuffer() = default;

void readBuffer::Append(const unsigned char* data, std::size_t n) {
  if (n == 0) return;
  if (w_ + n > cap_) {
    std::size_t unread = w_ - r_;
    // Sliding is enough when the unread bytes and the new ones fit: with cap_ 4096, r_ 1000, w_
    // 4000 and n 500, the 3000 unread bytes move to the front and w_ ends at 3500. The two ranges
    // can overlap, hence memmove.
    if (unread + n <= cap_) {
      std::memmove(buf_.get(), buf_.get() + r_, unread);
    } else {
      // With cap_ 4096, 4000 bytes unread and 5000 more coming, this picks max(8192, 9000, 4096) =
      // 9000.
      std::size_t cap = std::max({cap_ * 2, unread + n, std::size_t{4096}});
      std::unique_ptr<unsigned char[]> nb(new unsigned char[cap]);
      if (unread) std::memcpy(nb.get(), buf_.get() + r_, unread);
      buf_ = std::move(nb);
      cap_ = cap;
    }
    r_ = 0;
    w_ = unread;
  }
  std::memcpy(buf_.get() + w_, data, n);
  w_ += n;
}

std::size_t readBuffer::Take(asio::mutable_buffer out) {
  std::size_t n = std::min(out.size(), w_ - r_);
  if (n) std::memcpy(out.data(), buf_.get() + r_, n);
  r_ += n;
  if (r_ == w_) {
    // Drained: the storage goes back, so that a connection idle after a burst holds none.
    r_ = w_ = 0;
    buf_.reset();
    cap_ = 0;
  }
  return n;
}

// Returns the close reason and takes nothing once the buffer is closed. Otherwise the whole
// payload is accepted, even beyond the mark, and mustWait tells the caller to wait before offering
// more. A waiting read of 100 bytes offered 250 completes with 100, and 150 are stored.
Error readBuffer::Offer(const void* data, std::size_t n, bool& mustWait) {
  mustWait = false;
  auto p = static_cast<const unsigned char*>(data);
  IoHandler reader;
  std::size_t delivered = 0;
  {
    std::lock_guard lock(mu_);
    if (reason_) return reason_;
    if (read_ && n > 0) {
      // A waiting read implies an empty buffer: fill it straight from the message.
      delivered = std::min(n, ReaderBuffer().size());
      if (delivered) std::memcpy(readBuf_.data(), p, delivered);
      MoveHandler(reader, read_);
      ++readGen_;
    }
    Append(p + delivered, n - delivered);
    mustWait = (w_ - r_) >= kFlowControlMark;
  }
  if (reader) Dispatch(ex_, std::move(reader), error_code{}, delivered);
  return {};
}

void readBuffer::DoWaitDrained(DrainHandler handler) {
  Error result;
  {
    std::lock_guard lock(mu_);
    // A read may have drained the buffer since Offer set mustWait, so the mark is checked again
    // under the lock; otherwise the handler could wait for a read that has already happened.
    if (!reason_ && (w_ - r_) >= kFlowControlMark) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      MoveHandler(drain_, handler);
      auto gen = ++drainGen_;
      if (slot.is_connected()) {
        std::weak_ptr<readBuffer> weak = weak_from_this();
        slot.emplace<std::function<void(asio::cancellation_type_t)>>(
            [weak, gen](asio::cancellation_type_t) {
              if (auto self = weak.lock()) self->CancelDrain(gen);
            });
      }
      return;
    }
    result = reason_;
  }
  Post(ex_, std::move(handler), result);
}

void readBuffer::Read(asio::mutable_buffer buffer, IoHandler handler) {
  // An empty read completes at once, as it does on a socket: asio::ssl::stream issues one to
  // run a handler as if posted, and would wait forever for data that never comes.
  if (buffer.size() == 0) {
    Post(ex_, std::move(handler), error_code{}, std::size_t{0});
    return;
  }
  StartRead(buffer, nullptr, nullptr, false, std::move(handler));
}

void readBuffer::ReadLazy(BufferSource source, void* ctx, IoHandler handler) {
  StartRead({}, source, ctx, false, std::move(handler));
}

// Asks a lazy read for its memory only when there are bytes to put in it. Clearing source_ makes
// this happen once per read.
asio::mutable_buffer readBuffer::ReaderBuffer() {
  if (source_) {
    readBuf_ = source_(sourceCtx_);
    source_ = nullptr;
  }
  return readBuf_;
}

// Called with mu_ held. The order matters: stored bytes are delivered before a close reason or an
// expired deadline is reported, so closing loses no data already queued. A drain handler released
// here is passed out for the caller to post after unlocking.
bool readBuffer::EndsNow(asio::mutable_buffer out, bool take, std::size_t& n, error_code& ec,
                         DrainHandler& drained) {
  if (w_ > r_) {
    if (take) n = Take(out);
    if (drain_ && (w_ - r_) < kFlowControlMark) MoveHandler(drained, drain_);
    return true;
  }
  if (reason_) {
    ec = CodeForReason(reason_);
    return true;
  }
  if (deadline_ != Deadline{} && Clock::now() >= deadline_) {
    ec = StreamErrc::deadline_exceeded;
    return true;
  }
  return false;
}

std::size_t readBuffer::TryRead(asio::mutable_buffer buffer, error_code& ec) {
  ec = {};
  DrainHandler drained;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    // An empty buffer with nothing to report gives zero bytes and no error, not would_block.
    if (!EndsNow(buffer, true, n, ec, drained) && buffer.size() != 0) ec = asio::error::would_block;
  }
  if (drained) Post(ex_, std::move(drained), Error{});
  return n;
}

void readBuffer::WaitReadable(IoHandler handler) {
  StartRead({}, nullptr, nullptr, true, std::move(handler));
}

// A waiting read with an empty buffer is a readiness wait: Offer then buffers the whole payload
// and completes it with no bytes.
void readBuffer::StartRead(asio::mutable_buffer buffer, BufferSource source, void* ctx,
                           bool waitOnly, IoHandler handler) {
  DrainHandler drained;
  error_code ec;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (source && w_ > r_) buffer = source(ctx);  // bytes are there: the lazy read takes its buffer
    if (!EndsNow(buffer, !waitOnly, n, ec, drained)) {
      MoveHandler(read_, handler);
      readBuf_ = buffer;
      source_ = source;
      sourceCtx_ = ctx;
      // Ties the cancellation and timer below to this one read; when it completes, readGen_ moves
      // on and they do nothing.
      auto gen = ++readGen_;
      auto slot = asio::get_associated_cancellation_slot(read_);
      if (slot.is_connected()) {
        std::weak_ptr<readBuffer> weak = weak_from_this();
        slot.emplace<std::function<void(asio::cancellation_type_t)>>(
            [weak, gen](asio::cancellation_type_t) {
              if (auto self = weak.lock()) self->CancelRead(gen);
            });
      }
      if (deadline_ != Deadline{}) ArmTimer(gen);
      return;
    }
  }
  // The reader may finish and drop this buffer as soon as its handler is posted: nothing here
  // touches a member after that.
  const auto ex = ex_;
  Post(ex, std::move(handler), ec, n);
  if (drained) Post(ex, std::move(drained), Error{});
}

void readBuffer::CancelRead(std::uint64_t gen) {
  IoHandler h;
  {
    std::lock_guard lock(mu_);
    if (!read_ || readGen_ != gen) return;
    MoveHandler(h, read_);
    ++readGen_;
  }
  Post(ex_, std::move(h), error_code(asio::error::operation_aborted), std::size_t{0});
}

void readBuffer::CancelDrain(std::uint64_t gen) {
  DrainHandler h;
  {
    std::lock_guard lock(mu_);
    if (!drain_ || drainGen_ != gen) return;
    MoveHandler(h, drain_);
  }
  Post(ex_, std::move(h), zephlin::errors::Canceled());
}

// Posted because callers hold mu_ and may be on another thread, while timer_ is set only from ex_.
// The read may have ended by the time this runs, so its generation is checked again. Setting a new
// expiry cancels the previous wait, which then returns with an error.
void readBuffer::ArmTimer(std::uint64_t gen) {
  asio::post(ex_, [self = shared_from_this(), gen] {
    Deadline d;
    {
      std::lock_guard lock(self->mu_);
      if (!self->read_ || self->readGen_ != gen || self->deadline_ == Deadline{}) return;
      d = self->deadline_;
    }
    self->timer_.expires_at(d);
    self->timer_.async_wait([weak = std::weak_ptr<readBuffer>(self), gen](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->OnTimer(gen);
    });
  });
}

void readBuffer::OnTimer(std::uint64_t gen) {
  IoHandler h;
  {
    std::lock_guard lock(mu_);
    if (!read_ || readGen_ != gen || deadline_ == Deadline{}) return;
    if (Clock::now() < deadline_) {
      // The deadline was moved later while the read waited.
      ArmTimer(gen);
      return;
    }
    MoveHandler(h, read_);
    ++readGen_;
  }
  Post(ex_, std::move(h), error_code(StreamErrc::deadline_exceeded), std::size_t{0});
}

// The first reason is kept and later calls do not replace it; an empty one becomes ClosedPipe.
// Unread bytes stay readable, while a waiting producer is woken with the reason even if the buffer
// is still above the mark.
Error readBuffer::Close(Error reason) {
  IoHandler reader;
  DrainHandler drained;
  Error stored;
  {
    std::lock_guard lock(mu_);
    if (!reason_) reason_ = reason ? reason : zephlin::errors::ClosedPipe();
    stored = reason_;
    if (read_) {
      MoveHandler(reader, read_);
      ++readGen_;
    }
    MoveHandler(drained, drain_);
  }
  const auto ex = ex_;  // as in Read: the reader may drop this buffer once it is woken
  if (reader) Post(ex, std::move(reader), CodeForReason(stored), std::size_t{0});
  if (drained) Post(ex, std::move(drained), stored);
  return {};
}

// Applies to a read already waiting and to later ones. Deadline{} means no limit: a timer still
// running then finds it cleared and leaves the read waiting.
void readBuffer::SetDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  deadline_ = d;
  if (read_ && d != Deadline{}) ArmTimer(readGen_);
}

Error readBuffer::Reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

std::size_t readBuffer::Unread() const {
  std::lock_guard lock(mu_);
  return w_ - r_;
}

}  // namespace zephlin::tethermux
