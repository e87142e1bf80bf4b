/*
 * DoRead takes one of three paths: held bytes are copied out by Take, a large or empty read goes
 * straight to inner_, and any other fills buf_ first. The surplus stays in [r_, w_) for later
 * reads, with no lock.
 */
#include "base/read_ahead_stream.hpp"

#include <cstring>
#include <span>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

namespace zephlin {

ReadAheadStream::ReadAheadStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

ReadAheadStream::~ReadAheadStream() = default;

// With 100 bytes held, a 30-byte buffer gets 30 and moves r_ to 30; a 200-byte one then gets the
// other 70, and both indexes return to 0.
std::size_t ReadAheadStream::Take(asio::mutable_buffer out) {
  std::size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.get() + r_, n);
  r_ += n;
  if (r_ == w_) r_ = w_ = 0;
  return n;
}

void ReadAheadStream::DoRead(asio::mutable_buffer buffer, IoHandler handler) {
  // Held bytes go out first, even to a large read, or the stream would be delivered out of order.
  if (w_ > r_ && buffer.size() > 0) {
    std::size_t n = Take(buffer);
    // Runs on the handler's own executor, the stream's as the fallback.
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, n));
    return;
  }
  // Taken before handler is moved into the lambda, which carries neither association unless they
  // are bound again.
  auto ex = asio::get_associated_executor(handler, get_executor());
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (buffer.size() >= kReadAhead || buffer.size() == 0) {
    inner_->async_read_some(
        buffer, asio::bind_executor(
                    ex, asio::bind_cancellation_slot(
                            slot, [h = std::move(handler)](error_code ec, std::size_t n) mutable {
                              h(ec, n);
                            })));
    return;
  }
  // Allocated on the first small read, then kept.
  if (!buf_) buf_.reset(new unsigned char[kReadAhead]);
  inner_->async_read_some(
      asio::buffer(buf_.get(), kReadAhead),
      asio::bind_executor(
          ex, asio::bind_cancellation_slot(
                  slot, [self = shared_from_this(), buffer, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                    self->w_ = n;
                    self->r_ = 0;
                    std::size_t got = n ? self->Take(buffer) : 0;
                    // The error is passed on only when no bytes came.
                    h(n ? error_code{} : ec, got);
                  })));
}

void ReadAheadStream::DoWrite(ConstBuffers buffers, IoHandler handler) {
  auto ex = asio::get_associated_executor(handler, get_executor());
  auto slot = asio::get_associated_cancellation_slot(handler);
  inner_->async_write_some(
      std::span<const asio::const_buffer>(buffers.bufs.data(), buffers.count),
      asio::bind_executor(
          ex, asio::bind_cancellation_slot(
                  slot, [h = std::move(handler)](error_code ec, std::size_t n) mutable { h(ec, n); })));
}

}  // namespace zephlin
