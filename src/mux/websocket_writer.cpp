#include "mux/websocket_writer.hpp"

#include "net/completion.hpp"
#include "mux/read_buffer.hpp"
#include "mux/tunnel_stream.hpp"
#include "log/log_on_exception.hpp"
#include "mux/texts.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>

#include <openssl/rand.h>

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace zephlin::mux {

namespace websocket = boost::beast::websocket;
using asio::use_awaitable;

struct WebsocketWriter::DeadlineWait {
  explicit DeadlineWait(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mu;
  WriteHandler handler;
  asio::steady_timer timer;
};

namespace {

const char* CloseCodeName(unsigned code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
  }
  return "";
}

Error ReadError(const WebSocket& ws, error_code ec) {
  if (ec == websocket::error::closed) {
    const auto& r = ws.reason();
    std::string text = fmt::format(texts::kCloseReceived, static_cast<unsigned>(r.code));
    if (const char* name = CloseCodeName(r.code); *name) text += fmt::format(" ({})", name);
    if (!r.reason.empty()) text += fmt::format(": {}", std::string_view(r.reason.data(), r.reason.size()));
    return Error::FromCode(ec, std::move(text));
  }
  if (ec == asio::error::eof) {
    return Error::FromCode(ec, texts::kAbnormalClosureEof);
  }
  return Error::FromCode(ec);
}

// A batch of data messages written at once: at most this many, and no more payload than this
// after the first message.
constexpr std::size_t kMaxBatchMessages = 64;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// Unmasked payload pieces this large go out from where they are; smaller ones are copied in
// beside their frame headers.
constexpr std::size_t kCopyBelow = 4096;
// A batch buffer larger than this is given back after a batch that needed a quarter of it.
constexpr std::size_t kKeptBatchBuffer = 64 * 1024;

bool IsData(int type) { return type == BinaryMessage || type == TextMessage; }

// The header of one unfragmented frame (RFC 6455 section 5.2): 2 to 14 bytes.
std::size_t PutFrameHeader(unsigned char* out, int opcode, std::uint64_t length, const unsigned char* maskKey) {
  std::size_t n = 0;
  out[n++] = static_cast<unsigned char>(0x80 | opcode);
  const unsigned char maskBit = maskKey ? 0x80 : 0;
  if (length < 126) {
    out[n++] = static_cast<unsigned char>(maskBit | length);
  } else if (length <= 0xffff) {
    out[n++] = static_cast<unsigned char>(maskBit | 126);
    out[n++] = static_cast<unsigned char>(length >> 8);
    out[n++] = static_cast<unsigned char>(length & 0xff);
  } else {
    out[n++] = static_cast<unsigned char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<unsigned char>((length >> shift) & 0xff);
  }
  if (maskKey) {
    std::memcpy(out + n, maskKey, 4);
    n += 4;
  }
  return n;
}

constexpr std::size_t kMaxFrameHeader = 14;

// Copies n payload bytes that start `offset` bytes into their frame's payload, masked with
// the frame's key: eight bytes at a time.
void MaskCopy(unsigned char* out, const unsigned char* in, std::size_t n, const unsigned char* key,
              std::size_t offset) {
  unsigned char rotated[8];
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(offset + i) & 3];
  std::uint64_t k8;
  std::memcpy(&k8, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= k8;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ rotated[i & 7];
}

}  // namespace

bool IsNetTimeout(const Error& err) {
  auto ec = err.Code();
  return ec == boost::beast::error::timeout || ec == asio::error::timed_out;
}

FrameBuffer ClosePayload(std::uint16_t code, std::string_view text) {
  FrameBuffer b(2 + text.size());
  b.data()[0] = static_cast<unsigned char>(code >> 8);
  b.data()[1] = static_cast<unsigned char>(code & 0xff);
  if (!text.empty()) std::memcpy(b.data() + 2, text.data(), text.size());
  return b;
}

namespace {
TunnelStream& TunnelStreamOf(const WebSocketPtr& ws) {
  auto* stream = dynamic_cast<TunnelStream*>(ws->next_layer().Get().get());
  if (stream == nullptr) throw std::invalid_argument("a tunnel websocket runs over a TunnelStream");
  return *stream;
}
}  // namespace

WebsocketWriter::WebsocketWriter(WebSocketPtr ws, const Settings& settings, bool masked)
    : ws_(std::move(ws)),
      stream_(TunnelStreamOf(ws_)),
      settings_(settings),
      masked_(masked),
      ex_(ws_->get_executor()),
      readTimer_(ex_) {}

WebsocketWriter::~WebsocketWriter() = default;

void WebsocketWriter::SetupDeadline() {
  // Deadlines are ours (readTimer_ and writeDeadline_); Beast's own timeouts stay off.
  ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
  // Beast checks each frame header against this and fails the read with close code 1009
  // before it takes in the payload.
  ws_->read_message_max(settings_.maxMessageBytes);
  ws_->auto_fragment(false);
  // A client masks every payload through this buffer: a small one splits each frame into
  // many socket writes.
  ws_->write_buffer_bytes(64 * 1024);
  ws_->binary(true);
  std::weak_ptr<WebsocketWriter> weak = weak_from_this();
  // Beast answers pings itself (with a pong that echoes the ping's payload); here only the
  // deadlines move. Runs inside the read operation, on the strand.
  ws_->control_callback([weak](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    if (auto self = weak.lock()) self->MoveDeadlines();
  });
  auto self = shared_from_this();
  asio::post(ex_, [self] {
    self->readDeadline_ = Clock::now() + self->settings_.deadline;
    self->ArmReadTimer();
  });
  asio::co_spawn(ex_, Writer(self), log::LogOnException(texts::kTaskWebsocketWriter));
}

void WebsocketWriter::MoveDeadlines() {
  auto d = Clock::now() + settings_.deadline;
  readDeadline_ = d;
  writeDeadline_ = d;
  ArmReadTimer();
}

void WebsocketWriter::ArmReadTimer() {
  readTimer_.expires_at(readDeadline_);
  readTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || Clock::now() < self->readDeadline_) return;
    // A lapsed read deadline ends the websocket: the read under way (or the next one) fails
    // and reports the timeout.
    self->readTimedOut_ = true;
    self->ws_->next_layer()->Close();
    self->networkClosed_->Cancel();
  });
}

void WebsocketWriter::Enqueue(int type, Deadline deadline, FrameBuffer data, WriteHandler handler,
                     const ConstBuffers* tail) {
  Item item;
  item.type = type;
  item.data = std::move(data);
  if (tail) item.tail = *tail;
  if (deadline == Deadline{}) {
    MoveHandler(item.handler, handler);
  } else {
    auto wait = std::make_shared<DeadlineWait>(ex_);
    MoveHandler(wait->handler, handler);
    wait->timer.expires_at(deadline);
    wait->timer.async_wait([wait, ex = ex_](error_code ec) {
      if (ec) return;
      WriteHandler h;
      {
        std::lock_guard lock(wait->mu);
        MoveHandler(h, wait->handler);
      }
      if (h) Post(ex, std::move(h), error_code(StreamErrc::io_timeout));
    });
    item.wait = std::move(wait);
  }
  asio::any_completion_handler<void()> writer;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      // Nobody will drain the queue any more.
      if (item.handler) Post(ex_, std::move(item.handler), error_code(asio::error::operation_aborted));
      if (item.wait) Complete(item, asio::error::operation_aborted);
      return;
    }
    queue_.push_back(std::move(item));
    if (waiter_) MoveHandler(writer, waiter_);
  }
  // The parked writer runs at once when its strand is free on this thread: the write starts
  // now instead of after another pass through the io queue. It never completes a message
  // before its first wait (WriteOne), so no handler runs inside this call.
  if (writer) asio::dispatch(ex_, std::move(writer));
}

void WebsocketWriter::WriteGathered(FrameBuffer head, const ConstBuffers& tail, WriteHandler handler) {
  Enqueue(BinaryMessage, Deadline{}, std::move(head), std::move(handler), &tail);
}

void WebsocketWriter::WriteDetached(int type, FrameBuffer data) {
  Enqueue(type, Deadline{}, std::move(data), WriteHandler([](error_code) {}));
}

void WebsocketWriter::Complete(Item& item, error_code ec) {
  if (item.handler) Dispatch(ex_, std::move(item.handler), ec);
  if (item.wait) {
    WriteHandler h;
    {
      std::lock_guard lock(item.wait->mu);
      MoveHandler(h, item.wait->handler);
    }
    // The timer lives on the strand; cancel it there so it never races its own wait.
    asio::post(ex_, [w = item.wait] { w->timer.cancel(); });
    if (h) Dispatch(ex_, std::move(h), ec);
    item.wait.reset();
  }
}

asio::awaitable<void> WebsocketWriter::Writer(std::shared_ptr<WebsocketWriter> self) {
  // When the io_context goes away with this coroutine suspended, its frame is destroyed
  // without it ever finishing: the messages still queued go with it. Their handlers may hold
  // this writer, which would otherwise keep itself alive through its own queue.
  struct DropQueue {
    WebsocketWriter& w;
    ~DropQueue() {
      std::deque<Item> left;
      asio::any_completion_handler<void()> waiter;
      {
        std::lock_guard lock(w.mu_);
        w.stopped_ = true;
        left.swap(w.queue_);
        MoveHandler(waiter, w.waiter_);
      }
    }
  } dropQueue{*self};
  std::vector<Item> batch;
  for (;;) {
    std::optional<Item> item;
    {
      std::unique_lock lock(self->mu_);
      if (self->queue_.empty()) {
        if (self->stopped_) break;
        lock.unlock();
        co_await asio::async_initiate<decltype(use_awaitable), void()>(
            [&self](auto handler) {
              self->Park(asio::any_completion_handler<void()>(std::move(handler)));
            },
            use_awaitable);
        continue;
      }
      // Data messages queued one after another go out together; a control message on its own.
      std::size_t bytes = 0;
      while (!self->queue_.empty() && IsData(self->queue_.front().type) &&
             batch.size() < kMaxBatchMessages) {
        const auto& next = self->queue_.front();
        const std::size_t size = next.data.size() + next.tail.TotalSize();
        if (!batch.empty() && bytes + size > kMaxBatchBytes) break;
        bytes += size;
        batch.push_back(std::move(self->queue_.front()));
        self->queue_.pop_front();
      }
      if (batch.empty()) {
        item.emplace(std::move(self->queue_.front()));
        self->queue_.pop_front();
      }
    }
    if (!batch.empty()) {
      error_code ec = co_await self->WriteFrames(batch);
      for (auto& written : batch) self->Complete(written, ec);
      batch.clear();
      continue;
    }
    error_code ec = co_await self->WriteOne(*item);
    self->Complete(*item, ec);
  }
  self->readTimer_.cancel();
}

void WebsocketWriter::Park(asio::any_completion_handler<void()> handler) {
  {
    std::lock_guard lock(mu_);
    // Checked again under the lock: a message queued since the writer looked must wake it.
    if (queue_.empty() && !stopped_) {
      MoveHandler(waiter_, handler);
      return;
    }
  }
  asio::post(ex_, std::move(handler));
}

asio::awaitable<error_code> WebsocketWriter::WriteOne(Item& item) {
  auto& ws = *ws_;
  // A message that fails before any write still completes after a pass through the io queue:
  // the writer may have been resumed inside Enqueue, whose caller must not see its handler run.
  const bool lapsed = writeDeadline_ != Deadline{} && Clock::now() > writeDeadline_;
  if (lapsed && (item.type == BinaryMessage || item.type == TextMessage || item.type == CloseMessage)) {
    co_await asio::post(ex_, use_awaitable);
    co_return make_error_code(StreamErrc::io_timeout);
  }
  switch (item.type) {
    case CloseMessage: {
      websocket::close_reason reason;
      if (item.data.size() >= 2) {
        reason.code = static_cast<std::uint16_t>((item.data.data()[0] << 8) | item.data.data()[1]);
        auto text = item.data.View().substr(2, websocket::reason_string::static_capacity);
        reason.reason.assign(text.data(), text.size());
      } else {
        reason.code = websocket::close_code::none;
      }
      // The control callback goes before the close: once our close frame is out Beast hands it
      // no more pings or pongs, and a close frame it ignores anyway. Left set, it makes a read
      // that finds the peer's close frame already buffered yield once before taking note of it;
      // when this close's write completes in that gap, the close waits for the read and the
      // read for the close, for ever, and the session never ends.
      ws.control_callback();
      auto [ec] = co_await ws.async_close(reason, asio::as_tuple(use_awaitable));
      co_return ec;
    }
    case PingMessage: {
      auto v = item.data.View().substr(0, websocket::ping_data::static_capacity);
      websocket::ping_data payload(v.data(), v.size());
      auto [ec] = co_await ws.async_ping(payload, asio::as_tuple(use_awaitable));
      co_return ec;
    }
    case PongMessage: {
      auto v = item.data.View().substr(0, websocket::ping_data::static_capacity);
      websocket::ping_data payload(v.data(), v.size());
      auto [ec] = co_await ws.async_pong(payload, asio::as_tuple(use_awaitable));
      co_return ec;
    }
  }
  co_await asio::post(ex_, use_awaitable);
  co_return make_error_code(asio::error::invalid_argument);
}

void WebsocketWriter::NextMaskKey(unsigned char* key) {
  if (maskKeysUsed_ + 4 > sizeof(maskKeys_)) {
    if (RAND_bytes(maskKeys_, sizeof(maskKeys_)) != 1) {
      std::random_device rd;
      for (auto& b : maskKeys_) b = static_cast<unsigned char>(rd());
    }
    maskKeysUsed_ = 0;
  }
  std::memcpy(key, maskKeys_ + maskKeysUsed_, 4);
  maskKeysUsed_ += 4;
}

asio::awaitable<error_code> WebsocketWriter::WriteFrames(std::vector<Item>& batch) {
  // As WriteOne: a batch that fails before any write completes after a pass through the io queue.
  const bool lapsed = writeDeadline_ != Deadline{} && Clock::now() > writeDeadline_;
  if (lapsed || !ws_->is_open()) {
    co_await asio::post(ex_, use_awaitable);
    // Past our close frame (or the peer's), no data frame may follow.
    co_return lapsed ? make_error_code(StreamErrc::io_timeout) : make_error_code(asio::error::operation_aborted);
  }
  // The frames in order: headers and small or masked payloads copied into out_, large unmasked
  // pieces written from where they lie, as long as the gather list has room for them.
  std::size_t copied = 0;
  std::size_t gather = 1;  // out_ itself
  pieces_.clear();
  for (const auto& item : batch) {
    copied += kMaxFrameHeader;
    auto add = [&](const void* data, std::size_t size) {
      if (size == 0) return;
      const bool copy = masked_ || size < kCopyBelow || gather + 2 > ConstBuffers::kMaxGather;
      if (copy) copied += size;
      else gather += 2;  // the piece, and out_ again after it
      pieces_.push_back(Piece{static_cast<const unsigned char*>(data), size, copy});
    };
    add(item.data.data(), item.data.size());
    for (const auto& b : item.tail) add(b.data(), b.size());
    pieces_.push_back(Piece{nullptr, 0, true});  // the end of the message
  }
  if (copied > outCapacity_ || (outCapacity_ > kKeptBatchBuffer && copied < outCapacity_ / 4)) {
    // Grown to the batch, or given back after a large one once batches are small again: an
    // idle tunnel keeps little.
    outCapacity_ = std::max(copied, kKeptBatchBuffer / 4);
    out_.reset(new unsigned char[outCapacity_]);
  }
  ConstBuffers bufs;
  unsigned char* out = out_.get();
  unsigned char* segment = out;
  auto next = pieces_.begin();
  for (const auto& item : batch) {
    const std::size_t size = item.data.size() + item.tail.TotalSize();
    unsigned char key[4];
    if (masked_) NextMaskKey(key);
    out += PutFrameHeader(out, item.type == BinaryMessage ? 0x2 : 0x1, size, masked_ ? key : nullptr);
    std::size_t offset = 0;  // into the payload, for the mask
    for (; next->data != nullptr; ++next) {
      if (next->copy) {
        if (masked_) {
          MaskCopy(out, next->data, next->size, key, offset);
        } else {
          std::memcpy(out, next->data, next->size);
        }
        out += next->size;
      } else {
        bufs.bufs[bufs.count++] = asio::const_buffer(segment, static_cast<std::size_t>(out - segment));
        bufs.bufs[bufs.count++] = asio::const_buffer(next->data, next->size);
        segment = out;
      }
      offset += next->size;
    }
    ++next;
  }
  bufs.bufs[bufs.count++] = asio::const_buffer(segment, static_cast<std::size_t>(out - segment));
  auto [ec, n] = co_await stream_.async_write_some(bufs, asio::as_tuple(use_awaitable));
  co_return ec;
}

asio::awaitable<WebsocketWriter::ReadResult> WebsocketWriter::NextReader() {
  const std::size_t last = rbuf_.size();
  rbuf_.consume(last);
  // A buffer grown past 1 MiB is kept while messages stay that large (shrinking it after each
  // would reallocate and copy it for every one) and given back after a smaller message.
  if (rbuf_.capacity() > 1024 * 1024 && last < rbuf_.capacity() / 4) rbuf_.shrink_to_fit();
  ReadResult r;
  auto [ec, n] = co_await ws_->async_read(rbuf_, asio::as_tuple(use_awaitable));
  if (readTimedOut_) {
    r.err = Error::FromCode(boost::beast::error::timeout, texts::kIoTimeout);
    co_return r;
  }
  if (ec) {
    r.err = ReadError(*ws_, ec);
    co_return r;
  }
  r.type = ws_->got_binary() ? BinaryMessage : TextMessage;
  r.data = static_cast<const unsigned char*>(rbuf_.data().data());
  r.size = rbuf_.size();
  co_return r;
}

void WebsocketWriter::OnNetworkRead(std::function<void()> hook) { stream_.OnNetworkRead(std::move(hook)); }

void WebsocketWriter::CloseNetwork() {
  asio::post(ex_, [self = shared_from_this()] {
    self->ws_->next_layer()->Close();
    self->networkClosed_->Cancel();
  });
}

void WebsocketWriter::Stop() {
  asio::any_completion_handler<void()> writer;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    MoveHandler(writer, waiter_);
  }
  if (writer) asio::post(ex_, std::move(writer));
  asio::post(ex_, [self = shared_from_this()] { self->readTimer_.cancel(); });
}

}  // namespace zephlin::mux
