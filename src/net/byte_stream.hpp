#pragma once
// ByteStream: the one type-erased byte stream of zephlin. TCP sockets, TLS sessions and the
// multiplexer's virtual connections all implement it, so Beast's HTTP and websocket code,
// asio::ssl and plain copy loops are instantiated once, over StreamRef, and run over any of them.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "net/error.hpp"
#include "net/handler.hpp"

namespace zephlin {

namespace asio = boost::asio;
using boost::system::error_code;

// An absolute point in time; the zero value (Deadline{}) means "no deadline".
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline Deadline NoDeadline() { return Deadline{}; }
inline Deadline DeadlineIn(Clock::duration d) { return Clock::now() + d; }

// Error codes that zephlin's own streams complete with.
enum class StreamErrc {
  // The stream was closed with a reason other than end of stream; ByteStream::CloseReason()
  // holds its text (for example a dial error sent by the far end of a tunnel).
  closed_with_reason = 1,
  deadline_exceeded,  // "deadline exceeded"
  io_timeout,         // "i/o timeout"
  closed_pipe,        // "io: read/write on closed pipe"
};
const boost::system::error_category& StreamCategory();
inline error_code make_error_code(StreamErrc e) { return {static_cast<int>(e), StreamCategory()}; }

using IoHandler = Handler<void(error_code, std::size_t)>;

// Up to kMaxGather buffers of one write; a stream may write fewer bytes than offered, as
// async_write_some allows. Itself a buffer sequence (the first `count` buffers), so that a
// socket operation keeps it by value without allocating.
struct ConstBuffers {
  static constexpr std::size_t kMaxGather = 16;
  std::array<asio::const_buffer, kMaxGather> bufs;
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return bufs.data(); }
  const asio::const_buffer* end() const { return bufs.data() + count; }
  std::size_t TotalSize() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += bufs[i].size();
    return n;
  }
};

// An asynchronous byte stream. One outstanding read and one outstanding write at a time, as
// for any Asio stream; Close() may be called from any thread and completes outstanding
// operations with an error.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  virtual ~ByteStream() = default;

  virtual executor_type get_executor() = 0;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { DoRead(b, IoHandler(std::move(handler))); },
        token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers cb;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && cb.count < ConstBuffers::kMaxGather; ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) cb.bufs[cb.count++] = b;
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, ConstBuffers b) { DoWrite(b, IoHandler(std::move(handler))); }, token,
        cb);
  }

  // Completes, with no bytes, once a read would not wait: data is there, or the stream ended
  // or failed (the read that follows says which). A copy loop waits so and holds no buffer
  // while its source is idle. Streams that cannot tell complete at once.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) { DoWaitReadable(IoHandler(std::move(handler))); }, token);
  }

  // Reads what is there without waiting, on the stream's executor and with no read under way:
  // asio::error::would_block when nothing is, the read's error (end of stream, the close reason)
  // when it ended. Streams that cannot read so fail with asio::error::operation_not_supported;
  // async_read_some is then the way.
  virtual std::size_t TryReadSome(asio::mutable_buffer buffer, error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }

  // Writes what the stream takes at once, on the stream's executor and with no write under way:
  // the byte count, possibly short, or asio::error::would_block when it takes nothing now.
  // Streams that cannot write so fail with asio::error::operation_not_supported;
  // async_write_some is then the way. A copy loop writes so and saves a completion per write.
  virtual std::size_t TryWriteSome(asio::const_buffer buffer, error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }

  // Closes the stream; idempotent.
  virtual void Close() = 0;
  // Why the stream ended, when an operation failed with StreamErrc::closed_with_reason; no
  // error otherwise.
  virtual Error CloseReason() const { return {}; }
  // Addresses as "host:port" texts (for a virtual connection: the target it was opened to).
  virtual std::string LocalAddress() const { return {}; }
  virtual std::string RemoteAddress() const { return {}; }

  // The best error for a failed operation: the close reason when the code says so.
  Error ErrorFor(error_code ec) const;

 protected:
  virtual void DoRead(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void DoWrite(ConstBuffers buffers, IoHandler handler) = 0;
  virtual void DoWaitReadable(IoHandler handler);
};

// A copyable reference to a shared ByteStream that models Asio's AsyncReadStream and
// AsyncWriteStream; it is the next layer of every Beast websocket and asio::ssl stream here.
class StreamRef {
 public:
  using executor_type = ByteStream::executor_type;
  StreamRef() = default;
  explicit StreamRef(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  executor_type get_executor() { return s_->get_executor(); }
  template <class B, class T>
  auto async_read_some(const B& b, T&& t) {
    return s_->async_read_some(b, std::forward<T>(t));
  }
  template <class B, class T>
  auto async_write_some(const B& b, T&& t) {
    return s_->async_write_some(b, std::forward<T>(t));
  }
  ByteStream& operator*() const { return *s_; }
  ByteStream* operator->() const { return s_.get(); }
  const std::shared_ptr<ByteStream>& Get() const { return s_; }

 private:
  std::shared_ptr<ByteStream> s_;
};

// Websocket teardown over a StreamRef: closing the stream is all the shutdown it needs.
void teardown(boost::beast::role_type role, StreamRef& s, error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, StreamRef& s, TeardownHandler&& handler) {
  s->Close();
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  asio::post(ex, [h = std::forward<TeardownHandler>(handler)]() mutable { h(error_code{}); });
}

// Beast's websocket timers close the lowest layer through this hook when a timeout passes.
inline void beast_close_socket(StreamRef& s) { s->Close(); }

// The result of a dial: a connected stream, or an error.
struct DialResult {
  std::shared_ptr<ByteStream> conn;
  Error err;
};

// A dial function: (network, address, deadline) → stream. Cancelling the awaiting coroutine
// (for example when it loses an awaitable_operators race) abandons the dial; a stream opened
// after all is closed by the dialer, never leaked.
using Dialer =
    std::function<asio::awaitable<DialResult>(std::string network, std::string address, Deadline)>;

}  // namespace zephlin

namespace boost::system {
template <>
struct is_error_code_enum<zephlin::StreamErrc> : std::true_type {};
}  // namespace boost::system
