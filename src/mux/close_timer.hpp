#pragma once
// Bounds a handshake: closes the stream when the deadline passes, which fails whatever
// operation is outstanding on it. Beast's own timeouts would need a socket beneath.

#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "net/byte_stream.hpp"

namespace zephlin::mux {

class CloseTimer {
 public:
  CloseTimer(asio::any_io_executor ex, std::shared_ptr<ByteStream> stream, Deadline deadline)
      : timer_(ex), fired_(std::make_shared<bool>(false)) {
    if (deadline == Deadline{}) return;
    timer_.expires_at(deadline);
    timer_.async_wait([stream = std::move(stream), fired = fired_](error_code ec) {
      if (ec) return;
      *fired = true;
      stream->Close();
    });
  }
  ~CloseTimer() { timer_.cancel(); }
  CloseTimer(const CloseTimer&) = delete;
  CloseTimer& operator=(const CloseTimer&) = delete;

  // Stops the timer; true when it had already closed the stream. Call on the timer's executor.
  bool Stop() {
    timer_.cancel();
    return *fired_;
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

}  // namespace zephlin::mux
