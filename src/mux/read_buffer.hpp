#pragma once
// ReadBuffer: the bytes received for one virtual connection and not read yet, its close
// reason and read deadline, and the receiving half of the multiplexer's flow control: the
// 1 MiB mark that holds back the session, or the connection's own credit window.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/byte_stream.hpp"
#include "net/error.hpp"

namespace zephlin::mux {

inline constexpr std::size_t kFlowControlMark = 1048576;
// The credit window of each connection and direction when both ends use per-stream credit:
// what the sender may send ahead of the reader. It starts at the mark; a reader that keeps up
// (little left unread when it returns credit) has it doubled, up to kMaxStreamWindow, so that
// the window and not the reader is never what holds back a fast stream. A stream whose reader
// has stopped never grows its window.
inline constexpr std::size_t kStreamWindow = kFlowControlMark;
inline constexpr std::size_t kMaxStreamWindow = 4 * kStreamWindow;

// Readers that received data and are not resumed yet. The session's receive loop gathers them
// over the frames it has at hand and then resumes them together: one pass through each io
// context that they belong to, where resuming each one on its own would wake another thread per
// frame, or run the reader inside the receive loop. Used on the session's strand only.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  // Resumes whatever is still held: a reader's handler must never be dropped.
  ~WakeBatch() { Flush(); }

  void Add(const asio::any_io_executor& fallback, IoHandler handler, std::size_t n);
  std::size_t Size() const { return wakes_.size(); }
  // Resumes every reader held, each with its byte count.
  void Flush();

 private:
  struct Wake {
    asio::any_io_executor ex;  // the reader's own (its strand)
    IoHandler handler;
    std::size_t n = 0;
  };
  std::vector<Wake> wakes_;
};

// "stream window exceeded": the far end sent more on a connection than its credit allowed.
const Error& WindowExceeded();

// Moves a completion handler into dst. Asio 1.81's move assignment of any_completion_handler
// recurses without end (it re-wraps the lvalue through its converting constructor), so
// handlers are only ever moved by construction and swapped.
template <class H>
void MoveHandler(H& dst, H& src) {
  H tmp(std::move(src));
  dst.swap(tmp);
}

// The completion code of a read that ends with this close reason: asio::error::eof for the
// end-of-stream value, StreamErrc::closed_pipe for the closed-pipe error, otherwise
// StreamErrc::closed_with_reason (the reason itself is kept by the buffer).
error_code CodeForReason(const Error& reason);

// Bytes as a queue of fixed-size chunks: an append never moves what is stored (a growing flat
// buffer copies its contents at every growth, and a slow reader would have them moved up for
// every payload), and a drained queue holds no memory. Free chunks are kept in a small cache
// per thread, so a busy connection does not go to the allocator and the kernel for each one.
class ChunkQueue {
 public:
  ChunkQueue() = default;
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;
  ~ChunkQueue();

  void Append(const unsigned char* data, std::size_t n);
  // Moves up to `n` bytes out, oldest first; returns how many.
  std::size_t Take(unsigned char* out, std::size_t n);
  std::size_t Size() const { return size_; }

  struct Chunk;

 private:
  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  std::size_t r_ = 0;  // read offset in head_
  std::size_t w_ = 0;  // write offset in tail_
  std::size_t size_ = 0;
};

class ReadBuffer : public std::enable_shared_from_this<ReadBuffer> {
 public:
  using DrainHandler = asio::any_completion_handler<void(Error)>;

  // The deadline timer runs on `ex` (the connection's strand).
  explicit ReadBuffer(asio::any_io_executor ex);
  ~ReadBuffer();

  // Per-stream credit in place of the mark: the far end may have `window` bytes under way
  // ahead of the reader (growing up to `maxWindow` while the reader keeps up); once the reader
  // has taken half the starting window, `returnCredit` gets the bytes taken since its last call,
  // plus any growth (the caller sends them to the far end as credit). It runs
  // on the reading or the offering thread, outside the buffer's lock, not once closed. Set
  // once, before the first Offer.
  using CreditSink = std::function<void(std::size_t bytes)>;
  void UseCredit(std::size_t window, std::size_t maxWindow, CreditSink returnCredit);

  // Copies one DATA payload in; called only by the session's receive loop. A pending read is
  // filled straight from `data`. Returns the close reason (nothing copied) when closed.
  // `mustWait` is set when 1 MiB or more is now unread: the caller then awaits WaitDrained
  // before it reads the next websocket message. With credit it is never set; a payload beyond
  // the credit left is refused with WindowExceeded() instead (nothing copied). A reader it
  // fills is resumed through `wakes` when given, else at once.
  Error Offer(const void* data, std::size_t n, bool& mustWait, WakeBatch* wakes = nullptr);

  // Completes once less than 1 MiB is unread (no error) or the buffer is closed (the reason).
  // Per-operation cancellation completes it with "context canceled".
  template <class Token>
  auto WaitDrained(Token&& token) {
    return asio::async_initiate<Token, void(Error)>(
        [this](auto handler) { DoWaitDrained(DrainHandler(std::move(handler))); }, token);
  }

  // The connection's read: buffered bytes first, then the close reason; "deadline exceeded"
  // (StreamErrc::deadline_exceeded) once the deadline has passed with nothing buffered. One
  // read at a time. Per-operation cancellation completes it with operation_aborted.
  void Read(asio::mutable_buffer buffer, IoHandler handler);
  // Takes buffered bytes at once: asio::error::would_block when there are none, the close
  // reason's code or deadline_exceeded as a read would end. Not while a read waits.
  std::size_t TryRead(asio::mutable_buffer buffer, error_code& ec);
  // Where a lazy read gets its buffer: called once, when there are bytes for it, on the thread
  // that offers them (the waiting reader is suspended meanwhile).
  using BufferSource = asio::mutable_buffer (*)(void* ctx);
  // A read that holds no buffer while it waits: `source` provides one when bytes arrive, and
  // the offer fills it as it would a waiting read's. Otherwise as Read.
  void ReadLazy(BufferSource source, void* ctx, IoHandler handler);
  // Completes with no bytes once a read would not wait (bytes buffered, closed, or the
  // deadline passed); holds no buffer meanwhile. Takes the place of the one read.
  void WaitReadable(IoHandler handler);

  // Stores the reason if none is stored yet (the first wins) and wakes every waiter.
  Error Close(Error reason);
  // Zero removes the deadline; a waiting read re-checks it at once.
  void SetDeadline(Deadline d);

  Error Reason() const;
  std::size_t Unread() const;
  bool HasWaitingRead() const;

 private:
  void DoWaitDrained(DrainHandler handler);
  void StartRead(asio::mutable_buffer buffer, BufferSource source, void* ctx, bool waitOnly,
                 IoHandler handler);
  // Under mu_: whether a read ends at once, and how: buffered bytes (taken into `out` when
  // `take`), else the close reason's code, else a passed deadline.
  bool EndsNow(asio::mutable_buffer out, bool take, std::size_t& n, error_code& ec,
               DrainHandler& drained, std::size_t& credit);
  // Under mu_: the credit to return now, counted as granted; 0 while less than a batch is due.
  std::size_t CreditDue();
  // The waiting read's buffer, from its source if it is lazy; under mu_.
  asio::mutable_buffer ReaderBuffer();
  void ArmTimer(std::uint64_t gen);
  void OnTimer(std::uint64_t gen);
  void CancelRead(std::uint64_t gen);
  void CancelDrain(std::uint64_t gen);

  asio::any_io_executor ex_;
  asio::steady_timer timer_;  // touched only on ex_

  mutable std::mutex mu_;
  Deadline deadline_{};
  Error reason_;
  ChunkQueue data_;
  IoHandler read_;
  asio::mutable_buffer readBuf_;
  BufferSource source_ = nullptr;
  void* sourceCtx_ = nullptr;
  std::uint64_t readGen_ = 0;
  DrainHandler drain_;
  std::uint64_t drainGen_ = 0;
  // Per-stream credit; creditSink_ is set before the first Offer and only read afterwards.
  bool credit_ = false;
  std::size_t window_ = 0;       // what the far end may still send
  std::size_t windowSize_ = 0;   // the whole window: what it may send ahead of the reader
  std::size_t maxWindow_ = 0;
  std::size_t taken_ = 0;        // read since credit was last returned
  std::size_t creditBatch_ = 0;  // returned once this much is read
  CreditSink creditSink_;
};

}  // namespace zephlin::mux
