#include "mux/read_buffer.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

#include "net/completion.hpp"
#include "net/context.hpp"
#include "net/strand.hpp"
#include "mux/texts.hpp"

namespace zephlin::mux {

const Error& WindowExceeded() {
  static const Error e = Error::New(texts::kWindowExceeded);
  return e;
}

error_code CodeForReason(const Error& reason) {
  if (reason.Is(zephlin::errors::Eof())) return asio::error::eof;
  if (reason.Is(zephlin::errors::ClosedPipe())) return StreamErrc::closed_pipe;
  return StreamErrc::closed_with_reason;
}

ReadBuffer::ReadBuffer(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

ReadBuffer::~ReadBuffer() = default;

constexpr std::size_t kChunkBytes = 16 * 1024;  // each allocation, header included

struct ChunkQueue::Chunk {
  Chunk* next = nullptr;
  unsigned char data[kChunkBytes - sizeof(Chunk*)];
};

namespace {

constexpr std::size_t kChunkData = sizeof(ChunkQueue::Chunk::data);
constexpr int kCachedChunks = 64;  // per thread: 1 MiB at most

// The free chunks of this thread: plain data, valid for the whole life of the thread. Once the
// reaper has run, chunks freed on the thread go straight back to the allocator.
struct ChunkCache {
  ChunkQueue::Chunk* free = nullptr;
  int count = 0;
  bool reaped = false;
};
thread_local ChunkCache t_chunks;

// Gives this thread's free chunks back when the thread ends.
struct ChunkReaper {
  ~ChunkReaper() {
    while (auto* c = t_chunks.free) {
      t_chunks.free = c->next;
      delete c;
    }
    t_chunks.count = 0;
    t_chunks.reaped = true;
  }
};

ChunkQueue::Chunk* NewChunk() {
  if (auto* c = t_chunks.free) {
    t_chunks.free = c->next;
    --t_chunks.count;
    c->next = nullptr;
    return c;
  }
  return new ChunkQueue::Chunk;
}

void FreeChunk(ChunkQueue::Chunk* c) {
  if (t_chunks.reaped || t_chunks.count >= kCachedChunks) {
    delete c;
    return;
  }
  // Set up with the first chunk this thread keeps, so that it runs when the thread ends.
  static thread_local ChunkReaper reaper;
  (void)reaper;
  c->next = t_chunks.free;
  t_chunks.free = c;
  ++t_chunks.count;
}
}  // namespace

ChunkQueue::~ChunkQueue() {
  while (head_) {
    Chunk* next = head_->next;
    FreeChunk(head_);
    head_ = next;
  }
}

void ChunkQueue::Append(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    if (!tail_ || w_ == kChunkData) {
      Chunk* c = NewChunk();
      if (tail_) {
        tail_->next = c;
      } else {
        head_ = c;
        r_ = 0;
      }
      tail_ = c;
      w_ = 0;
    }
    std::size_t k = std::min(n, kChunkData - w_);
    std::memcpy(tail_->data + w_, data, k);
    w_ += k;
    data += k;
    n -= k;
    size_ += k;
  }
}

std::size_t ChunkQueue::Take(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && head_) {
    std::size_t end = head_ == tail_ ? w_ : kChunkData;
    std::size_t k = std::min(n - done, end - r_);
    std::memcpy(out + done, head_->data + r_, k);
    r_ += k;
    done += k;
    size_ -= k;
    if (r_ == end) {
      // A used-up chunk goes back, the last one too: a drained queue holds nothing.
      Chunk* next = head_->next;
      if (head_ == tail_) tail_ = nullptr;
      FreeChunk(head_);
      head_ = next;
      r_ = 0;
    }
  }
  return done;
}

void ReadBuffer::UseCredit(std::size_t window, std::size_t maxWindow, CreditSink returnCredit) {
  std::lock_guard lock(mu_);
  credit_ = true;
  window_ = window;
  windowSize_ = window;
  maxWindow_ = std::max(window, maxWindow);
  creditBatch_ = window / 2;
  creditSink_ = std::move(returnCredit);
}

std::size_t ReadBuffer::CreditDue() {
  if (!credit_ || reason_ || taken_ < creditBatch_ || taken_ == 0) return 0;
  std::size_t due = taken_;
  taken_ = 0;
  // Little left unread: the reader keeps up, and the window is what the sender waits on.
  if (data_.Size() < creditBatch_ && windowSize_ < maxWindow_) {
    const std::size_t extra = std::min(windowSize_, maxWindow_ - windowSize_);
    windowSize_ += extra;
    due += extra;
  }
  window_ += due;
  return due;
}

void WakeBatch::Add(const asio::any_io_executor& fallback, IoHandler handler, std::size_t n) {
  auto ex = handler.Executor(fallback);
  wakes_.push_back(Wake{std::move(ex), std::move(handler), n});
}

void WakeBatch::Flush() {
  while (!wakes_.empty()) {
    // The readers of one io context go over in one post; there each runs on its own strand,
    // at once when that strand is free. Most batches are all of one context and go whole.
    const auto inner = InnerExecutor(wakes_.front().ex);
    std::vector<Wake> group;
    if (std::all_of(wakes_.begin(), wakes_.end(), [&](const Wake& w) { return InnerExecutor(w.ex) == inner; })) {
      group.swap(wakes_);
    } else {
      std::vector<Wake> rest;
      for (auto& w : wakes_) {
        if (InnerExecutor(w.ex) == inner) group.push_back(std::move(w));
        else rest.push_back(std::move(w));
      }
      wakes_.swap(rest);
    }
    asio::post(inner, [group = std::move(group)]() mutable {
      for (auto& w : group) {
        asio::dispatch(w.ex, asio::append(std::move(w.handler), error_code{}, w.n));
      }
    });
  }
}

Error ReadBuffer::Offer(const void* data, std::size_t n, bool& mustWait, WakeBatch* wakes) {
  mustWait = false;
  auto p = static_cast<const unsigned char*>(data);
  IoHandler reader;
  std::size_t delivered = 0;
  std::size_t credit = 0;
  {
    std::lock_guard lock(mu_);
    if (reason_) return reason_;
    if (credit_) {
      if (n > window_) return WindowExceeded();
      window_ -= n;
    }
    if (read_ && n > 0) {
      // A waiting read implies an empty buffer: fill it straight from the message.
      delivered = std::min(n, ReaderBuffer().size());
      if (delivered) std::memcpy(readBuf_.data(), p, delivered);
      MoveHandler(reader, read_);
      ++readGen_;
    }
    data_.Append(p + delivered, n - delivered);
    if (credit_ && delivered) {
      taken_ += delivered;
      credit = CreditDue();  // after the append: what stays unread decides any growth
    }
    mustWait = !credit_ && data_.Size() >= kFlowControlMark;
  }
  if (credit) creditSink_(credit);
  if (reader) {
    if (wakes) wakes->Add(ex_, std::move(reader), delivered);
    else Dispatch(ex_, std::move(reader), error_code{}, delivered);
  }
  return {};
}

void ReadBuffer::DoWaitDrained(DrainHandler handler) {
  Error result;
  {
    std::lock_guard lock(mu_);
    if (!reason_ && data_.Size() >= kFlowControlMark) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      MoveHandler(drain_, handler);
      auto gen = ++drainGen_;
      if (slot.is_connected()) {
        std::weak_ptr<ReadBuffer> weak = weak_from_this();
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

void ReadBuffer::Read(asio::mutable_buffer buffer, IoHandler handler) {
  // An empty read completes at once, as it does on a socket: asio::ssl::stream issues one to
  // run a handler as if posted, and would wait forever for data that never comes.
  if (buffer.size() == 0) {
    Post(ex_, std::move(handler), error_code{}, std::size_t{0});
    return;
  }
  StartRead(buffer, nullptr, nullptr, false, std::move(handler));
}

void ReadBuffer::ReadLazy(BufferSource source, void* ctx, IoHandler handler) {
  StartRead({}, source, ctx, false, std::move(handler));
}

asio::mutable_buffer ReadBuffer::ReaderBuffer() {
  if (source_) {
    readBuf_ = source_(sourceCtx_);
    source_ = nullptr;
  }
  return readBuf_;
}

bool ReadBuffer::EndsNow(asio::mutable_buffer out, bool take, std::size_t& n, error_code& ec,
                         DrainHandler& drained, std::size_t& credit) {
  if (data_.Size() > 0) {
    if (take) n = data_.Take(static_cast<unsigned char*>(out.data()), out.size());
    if (credit_ && n) {
      taken_ += n;
      credit = CreditDue();
    }
    if (drain_ && data_.Size() < kFlowControlMark) MoveHandler(drained, drain_);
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

std::size_t ReadBuffer::TryRead(asio::mutable_buffer buffer, error_code& ec) {
  ec = {};
  DrainHandler drained;
  std::size_t n = 0, credit = 0;
  {
    std::lock_guard lock(mu_);
    if (!EndsNow(buffer, true, n, ec, drained, credit) && buffer.size() != 0) ec = asio::error::would_block;
  }
  if (credit) creditSink_(credit);
  if (drained) Post(ex_, std::move(drained), Error{});
  return n;
}

void ReadBuffer::WaitReadable(IoHandler handler) {
  StartRead({}, nullptr, nullptr, true, std::move(handler));
}

// A waiting read with an empty buffer is a readiness wait: Offer then buffers the whole payload
// and completes it with no bytes.
void ReadBuffer::StartRead(asio::mutable_buffer buffer, BufferSource source, void* ctx,
                           bool waitOnly, IoHandler handler) {
  DrainHandler drained;
  error_code ec;
  std::size_t n = 0, credit = 0;
  {
    std::lock_guard lock(mu_);
    if (source && data_.Size() > 0) buffer = source(ctx);  // bytes are there: the lazy read takes its buffer
    if (!EndsNow(buffer, !waitOnly, n, ec, drained, credit)) {
      MoveHandler(read_, handler);
      readBuf_ = buffer;
      source_ = source;
      sourceCtx_ = ctx;
      auto gen = ++readGen_;
      auto slot = asio::get_associated_cancellation_slot(read_);
      if (slot.is_connected()) {
        std::weak_ptr<ReadBuffer> weak = weak_from_this();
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
  if (credit) creditSink_(credit);
  const auto ex = ex_;
  Post(ex, std::move(handler), ec, n);
  if (drained) Post(ex, std::move(drained), Error{});
}

void ReadBuffer::CancelRead(std::uint64_t gen) {
  IoHandler h;
  {
    std::lock_guard lock(mu_);
    if (!read_ || readGen_ != gen) return;
    MoveHandler(h, read_);
    ++readGen_;
  }
  Post(ex_, std::move(h), error_code(asio::error::operation_aborted), std::size_t{0});
}

void ReadBuffer::CancelDrain(std::uint64_t gen) {
  DrainHandler h;
  {
    std::lock_guard lock(mu_);
    if (!drain_ || drainGen_ != gen) return;
    MoveHandler(h, drain_);
  }
  Post(ex_, std::move(h), zephlin::errors::Canceled());
}

void ReadBuffer::ArmTimer(std::uint64_t gen) {
  asio::post(ex_, [self = shared_from_this(), gen] {
    Deadline d;
    {
      std::lock_guard lock(self->mu_);
      if (!self->read_ || self->readGen_ != gen || self->deadline_ == Deadline{}) return;
      d = self->deadline_;
    }
    self->timer_.expires_at(d);
    self->timer_.async_wait([weak = std::weak_ptr<ReadBuffer>(self), gen](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->OnTimer(gen);
    });
  });
}

void ReadBuffer::OnTimer(std::uint64_t gen) {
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

Error ReadBuffer::Close(Error reason) {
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

void ReadBuffer::SetDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  deadline_ = d;
  if (read_ && d != Deadline{}) ArmTimer(readGen_);
}

Error ReadBuffer::Reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

std::size_t ReadBuffer::Unread() const {
  std::lock_guard lock(mu_);
  return data_.Size();
}

bool ReadBuffer::HasWaitingRead() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(read_);
}

}  // namespace zephlin::mux
