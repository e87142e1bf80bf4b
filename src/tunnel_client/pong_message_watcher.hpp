#pragma once
// PongMessageWatcher: watches the server's pongs on a tunnel client's connections. It starts
// with the first ping written and reports, at each check, when no pong has been seen for the
// warning duration. It only reports; the websocket's read deadline ends a dead tunnel.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "mux/websocket_frames.hpp"
#include "net/byte_stream.hpp"
#include "net/context.hpp"

namespace zephlin::tunnel_client {

// Websocket opcodes as seen in the first byte of a frame.
using mux::kOpBinary;
using mux::kOpClose;
using mux::kOpPing;
using mux::kOpPong;
using mux::kOpText;

class PongMessageWatcher : public std::enable_shared_from_this<PongMessageWatcher> {
 public:
  // Called at each check that finds the pong late, with the time of the last pong seen.
  using OnPongNotReceived = std::function<void(Clock::time_point lastPong)>;

  struct Timing {
    Clock::duration checkInterval = std::chrono::seconds(5);
    Clock::duration pongNotReceivedWarningDuration = std::chrono::seconds(30);
  };

  // The watch task runs on ex, under a child of ctx. pongReceiveTime starts at now.
  static std::shared_ptr<PongMessageWatcher> New(asio::any_io_executor ex, ContextPtr ctx,
                                                 OnPongNotReceived onPongNotReceived);
  static std::shared_ptr<PongMessageWatcher> New(asio::any_io_executor ex, ContextPtr ctx,
                                                 OnPongNotReceived onPongNotReceived, Timing timing);
  ~PongMessageWatcher();

  // A read that began with this opcode (-1: nothing read); a pong updates pongReceiveTime.
  // Any thread.
  void OnRead(int kind);
  // A write that began with this opcode; the first ping ever starts the watch. Any thread.
  void OnWrite(int kind);

  bool IsPongReceivedOnTime() const;
  // Starts the watch task; the caller makes sure it runs at most once (OnWrite does).
  void StartPongWatch();
  // Ends the watch task, if one was started; isRunning stays set. Any thread.
  void StopPongWatch();

  Clock::time_point PongReceiveTime() const;
  bool IsRunning() const { return isRunning_.load() != 0; }

 private:
  PongMessageWatcher(asio::any_io_executor ex, ContextPtr ctx, OnPongNotReceived cb, Timing timing);

  std::atomic<Clock::rep> pongReceiveTime_;  // Clock ticks since its epoch
  std::mutex cancelMu_;                     // guards pongCancel_
  ContextPtr pongCancel_;
  std::atomic<std::int32_t> isRunning_{0};
  asio::any_io_executor ex_;
  ContextPtr ctx_;
  OnPongNotReceived onPongNotReceived_;
  Timing timing_;
};

// The program's report of a late pong: "Did not receive Pong message in %v seconds" at error
// level, the seconds since lastPong rounded to the nearest whole second.
void LogPongNotReceived(Clock::time_point lastPong);

}  // namespace zephlin::tunnel_client
