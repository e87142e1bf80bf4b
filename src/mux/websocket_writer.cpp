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

Error PeerClosed(unsigned code, std::string_view reason) {
  std::string text = fmt::format(texts::kCloseReceived, code);
  if (const char* name = CloseCodeName(code); *name) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return Error::FromCode(websocket::error::closed, std::move(text));
}

Error ReadError(error_code ec) {
  if (ec == asio::error::eof) return Error::FromCode(ec, texts::kAbnormalClosureEof);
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
      readTimer_(ex_),
      // The peer masks its frames when we do not: it dialled us.
      decoder_(!masked, settings.maxMessageBytes) {
  stream_.EndHandshake();
}

WebsocketWriter::~WebsocketWriter() = default;

void WebsocketWriter::SetupDeadline() {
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
  // The parked writer runs after the handlers already queued, not inside this call: whatever
  // they queue in the same pass goes out in its batch. Woken at once instead, it wrote the
  // first message of a burst alone, and with the receive loop now decoding a whole read at a
  // time the tunnel writes halved in size (small requests: 0.3 instead of 0.06 tunnel writes
  // per request on the client, 12% more CPU per request on both ends, for 11 us less latency
  // on one connection).
  if (writer) asio::post(ex_, std::move(writer));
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
  // A message that fails before any write still completes after a pass through the io queue,
  // as a written one does.
  const bool lapsed = writeDeadline_ != Deadline{} && Clock::now() > writeDeadline_;
  if (lapsed && (item.type == BinaryMessage || item.type == TextMessage || item.type == CloseMessage)) {
    co_await asio::post(ex_, use_awaitable);
    co_return make_error_code(StreamErrc::io_timeout);
  }
  if (closeSent_) {
    // After our close frame (or our answer to the peer's) nothing may follow.
    co_await asio::post(ex_, use_awaitable);
    co_return make_error_code(asio::error::operation_aborted);
  }
  switch (item.type) {
    case CloseMessage: {
      closeSent_ = true;
      if (auto ec = co_await WriteControl(kOpClose, item.data.data(), item.data.size())) co_return ec;
      // Done once the peer's close frame is in (the receive loop then closes the network
      // connection) or the connection ended otherwise.
      co_await networkClosed_->Wait();
      co_return error_code{};
    }
    case PingMessage:
      co_return co_await WriteControl(kOpPing, item.data.data(), item.data.size());
    case PongMessage:
      co_return co_await WriteControl(kOpPong, item.data.data(), item.data.size());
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
  if (lapsed || closeSent_) {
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

asio::awaitable<error_code> WebsocketWriter::WriteControl(int opcode, const unsigned char* payload,
                                                        std::size_t size) {
  size = std::min(size, kMaxControlPayload);
  unsigned char frame[kMaxFrameHeader + kMaxControlPayload];
  unsigned char key[4];
  if (masked_) NextMaskKey(key);
  std::size_t n = PutFrameHeader(frame, opcode, size, masked_ ? key : nullptr);
  if (masked_) {
    MaskCopy(frame + n, payload, size, key, 0);
  } else if (size != 0) {
    std::memcpy(frame + n, payload, size);
  }
  n += size;
  ConstBuffers bufs;
  bufs.bufs[bufs.count++] = asio::const_buffer(frame, n);
  auto [ec, written] = co_await stream_.async_write_some(bufs, asio::as_tuple(use_awaitable));
  co_return ec;
}

asio::awaitable<void> WebsocketWriter::SendClose(std::uint16_t code) {
  if (closeSent_) co_return;
  closeSent_ = true;
  const unsigned char payload[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xff)};
  // A close frame that cannot be written changes nothing: the connection ends either way.
  co_await WriteControl(kOpClose, payload, sizeof(payload));
}

void WebsocketWriter::EndNetwork() {
  ws_->next_layer()->Close();
  networkClosed_->Cancel();
}

asio::awaitable<WebsocketWriter::ReadResult> WebsocketWriter::NextReader() {
  using Event = FrameDecoder::Event;
  ReadResult r;
  for (;;) {
    auto frame = decoder_.Next();
    switch (frame.event) {
      case Event::Message:
        r.type = frame.type == kOpBinary ? BinaryMessage : TextMessage;
        r.data = frame.data;
        r.size = frame.size;
        co_return r;
      case Event::Ping:
        MoveDeadlines();
        if (!closeSent_) {
          if (auto ec = co_await WriteControl(kOpPong, frame.data, frame.size)) {
            r.err = ReadError(ec);
            co_return r;
          }
        }
        continue;
      case Event::Pong:
        MoveDeadlines();
        continue;
      case Event::Close: {
        // The closing handshake: the peer's close is answered with its own code (normal for
        // none) unless ours went out first, and the connection then ends here.
        peerCloseCode_ = frame.closeCode;
        r.err = PeerClosed(peerCloseCode_, std::string_view(reinterpret_cast<const char*>(frame.data), frame.size));
        co_await SendClose(frame.closeCode == kCloseNoStatus ? kCloseNormal : frame.closeCode);
        EndNetwork();
        co_return r;
      }
      case Event::Fail:
        r.err = Error::FromCode(frame.error);
        co_await SendClose(frame.closeCode);
        EndNetwork();
        co_return r;
      case Event::NeedMore:
        break;
    }
    auto [ec, n] = co_await stream_.async_read_some(decoder_.Prepare(), asio::as_tuple(use_awaitable));
    if (readTimedOut_) {
      r.err = Error::FromCode(boost::beast::error::timeout, texts::kIoTimeout);
      co_return r;
    }
    if (ec) {
      networkClosed_->Cancel();
      r.err = ReadError(ec);
      co_return r;
    }
    decoder_.Commit(n);
  }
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
  // A close frame's write that waits for the end of the connection waits no more.
  networkClosed_->Cancel();
  asio::post(ex_, [self = shared_from_this()] { self->readTimer_.cancel(); });
}

}  // namespace zephlin::mux
