#include "mux/tunnel_stream.hpp"

#include <algorithm>
#include <cstring>

#include "net/completion.hpp"

namespace zephlin::mux {

namespace {

// The buffers of `b` after its first `skip` bytes.
ConstBuffers Suffix(const ConstBuffers& b, std::size_t skip) {
  ConstBuffers out;
  for (std::size_t i = 0; i < b.count; ++i) {
    const auto size = b.bufs[i].size();
    if (skip >= size) {
      skip -= size;
      continue;
    }
    out.bufs[out.count++] = asio::const_buffer(static_cast<const char*>(b.bufs[i].data()) + skip, size - skip);
    skip = 0;
  }
  return out;
}

}  // namespace

// Completion of one write on the inner stream: writes the rest after a short write, then
// completes the caller and starts the next queued write. When the io_context goes away with
// the write outstanding, it is destroyed unfinished and takes the queued writes with it: their
// handlers may hold this stream, which would otherwise keep itself alive through its queue.
class TunnelStream::WriteDone {
 public:
  WriteDone(std::shared_ptr<TunnelStream> self, ConstBuffers buffers, IoHandler handler)
      : self_(std::move(self)), buffers_(buffers), total_(buffers.TotalSize()), handler_(std::move(handler)) {}
  WriteDone(WriteDone&&) noexcept = default;
  WriteDone& operator=(WriteDone&&) = delete;

  ~WriteDone() {
    if (!self_) return;
    std::deque<PendingWrite> left;
    left.swap(self_->pending_);
  }

  void operator()(error_code ec, std::size_t n) {
    written_ += n;
    if (!ec && written_ < total_) {
      auto& inner = *self_->inner_;
      inner.async_write_some(Suffix(buffers_, written_), std::move(*this));
      return;
    }
    auto self = std::move(self_);
    auto handler = std::move(handler_);
    const std::size_t written = written_;
    if (self->pending_.empty()) {
      self->writing_ = false;
    } else {
      auto next = std::move(self->pending_.front());
      self->pending_.pop_front();
      self->StartWrite(next.buffers, std::move(next.handler));
    }
    Dispatch(self->get_executor(), std::move(handler), ec, written);
  }

 private:
  std::shared_ptr<TunnelStream> self_;
  ConstBuffers buffers_;
  std::size_t total_ = 0;
  std::size_t written_ = 0;
  IoHandler handler_;
};

TunnelStream::TunnelStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

TunnelStream::~TunnelStream() = default;

std::size_t TunnelStream::HeaderPart(std::size_t limit) {
  static constexpr char kEnd[] = "\r\n\r\n";
  const std::size_t end = aheadPos_ + std::min(limit, aheadEnd_ - aheadPos_);
  if (!inHandshake_ || headerEndSeen_ == 4) return end - aheadPos_;
  std::size_t i = aheadPos_;
  while (i < end && headerEndSeen_ < 4) {
    const char c = static_cast<char>(ahead_[i++]);
    headerEndSeen_ = c == kEnd[headerEndSeen_] ? headerEndSeen_ + 1 : (c == '\r' ? 1 : 0);
  }
  return i - aheadPos_;
}

std::size_t TunnelStream::TakeBuffered(asio::mutable_buffer buffer) {
  const std::size_t n = HeaderPart(buffer.size());
  if (n == 0) return 0;
  std::memcpy(buffer.data(), ahead_.data() + aheadPos_, n);
  aheadPos_ += n;
  ReleaseAheadIfDone();
  return n;
}

void TunnelStream::EndHandshake() {
  inHandshake_ = false;
  ReleaseAheadIfDone();
}

void TunnelStream::ReleaseAheadIfDone() {
  if (inHandshake_ || aheadPos_ != aheadEnd_) return;
  // Reads go to the network from now on.
  std::vector<unsigned char>().swap(ahead_);
  aheadPos_ = aheadEnd_ = 0;
}

void TunnelStream::DoRead(asio::mutable_buffer buffer, IoHandler handler) {
  if (aheadPos_ < aheadEnd_ || buffer.size() == 0) {
    Post(get_executor(), std::move(handler), error_code{}, TakeBuffered(buffer));
    return;
  }
  if (onNetworkRead_) onNetworkRead_();
  // A large read goes straight into the caller's buffer once the handshake is done.
  if (!inHandshake_ && buffer.size() >= kReadAhead / 4) {
    inner_->async_read_some(buffer, std::move(handler));
    return;
  }
  if (ahead_.empty()) ahead_.resize(kReadAhead);
  inner_->async_read_some(
      asio::buffer(ahead_),
      [self = shared_from_this(), buffer, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
        self->aheadPos_ = 0;
        self->aheadEnd_ = ec ? 0 : n;
        const std::size_t taken = ec ? 0 : self->TakeBuffered(buffer);
        Dispatch(self->get_executor(), std::move(handler), ec, taken);
      });
}

void TunnelStream::DoWrite(ConstBuffers buffers, IoHandler handler) {
  if (writing_) {
    pending_.push_back(PendingWrite{buffers, std::move(handler)});
    return;
  }
  writing_ = true;
  StartWrite(buffers, std::move(handler));
}

void TunnelStream::StartWrite(ConstBuffers buffers, IoHandler handler) {
  inner_->async_write_some(buffers, WriteDone(shared_from_this(), buffers, std::move(handler)));
}

WebSocketPtr MakeWebSocket(std::shared_ptr<ByteStream> stream) {
  return std::make_shared<WebSocket>(StreamRef(std::make_shared<TunnelStream>(std::move(stream))));
}

}  // namespace zephlin::mux
