#pragma once
// ReadAheadStream: a ByteStream over another one that answers small reads from one larger
// read of the stream beneath. A websocket reads each frame header with a small read and then
// the payload; beneath it this turns two or more system calls per frame into about one per
// buffer-full, at the cost of copying what it read ahead. Writes and Close pass straight
// through. Same threading rules as the stream beneath: one read and one write at a time.

#include <memory>

#include "base/byte_stream.hpp"

namespace zephlin {

class ReadAheadStream final : public ByteStream,
                              public std::enable_shared_from_this<ReadAheadStream> {
 public:
  // Bytes read ahead at most; reads at least this large bypass the buffer when it is empty.
  static constexpr std::size_t kReadAhead = 64 * 1024;

  explicit ReadAheadStream(std::shared_ptr<ByteStream> inner);
  ~ReadAheadStream() override;

  executor_type get_executor() override { return inner_->get_executor(); }
  void Close() override { inner_->Close(); }
  Error CloseReason() const override { return inner_->CloseReason(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  const std::shared_ptr<ByteStream>& Inner() const { return inner_; }

 protected:
  void DoRead(asio::mutable_buffer buffer, IoHandler handler) override;
  void DoWrite(ConstBuffers buffers, IoHandler handler) override;

 private:
  std::size_t Take(asio::mutable_buffer out);

  std::shared_ptr<ByteStream> inner_;
  // Read ahead and not handed out yet: [r_, w_) of buf_. Touched only by the one read.
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t r_ = 0, w_ = 0;
};

}  // namespace zephlin
