/*
 * Watches for late pongs from the opcodes its owner reports through OnRead and OnWrite. The first
 * ping written starts one coroutine, which wakes at a fixed interval, compares the last pong's
 * time with the warning duration and calls the callback while the pong is late. The pong time and
 * the running flag are atomics and the cancel handle has its own mutex, as reads, writes and the
 * task may be on different threads.
 */
#include "tunnel_client/pong_message_watcher.hpp"

#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "log/log_on_exception.hpp"
#include "tunnel_client/texts.hpp"

namespace zephlin::tunnel_client {

std::shared_ptr<PongMessageWatcher> PongMessageWatcher::New(asio::any_io_executor ex, ContextPtr ctx,
                                                            OnPongNotReceived onPongNotReceived) {
  return New(std::move(ex), std::move(ctx), std::move(onPongNotReceived), Timing{});
}

std::shared_ptr<PongMessageWatcher> PongMessageWatcher::New(asio::any_io_executor ex, ContextPtr ctx,
                                                            OnPongNotReceived onPongNotReceived,
                                                            Timing timing) {
  return std::shared_ptr<PongMessageWatcher>(
      new PongMessageWatcher(std::move(ex), std::move(ctx), std::move(onPongNotReceived), timing));
}

// Counting from construction means that a server which never answers is first reported after a
// full warning duration. A null ctx becomes the background context, so StartPongWatch can derive a
// child without a check.
PongMessageWatcher::PongMessageWatcher(asio::any_io_executor ex, ContextPtr ctx, OnPongNotReceived cb,
                                       Timing timing)
    : pongReceiveTime_(Clock::now().time_since_epoch().count()),
      ex_(std::move(ex)),
      ctx_(ctx ? std::move(ctx) : Context::Background()),
      onPongNotReceived_(std::move(cb)),
      timing_(timing) {}

PongMessageWatcher::~PongMessageWatcher() { StopPongWatch(); }

void PongMessageWatcher::OnRead(int kind) {
  if (kind == kOpPong) pongReceiveTime_.store(Clock::now().time_since_epoch().count());
}

void PongMessageWatcher::OnWrite(int kind) {
  if (kind != kOpPing) return;
  std::int32_t idle = 0;
  // Only one caller can move the flag from 0 to 1, and nothing sets it back, so pings after
  // StopPongWatch do not start a second task.
  if (isRunning_.compare_exchange_strong(idle, 1)) StartPongWatch();
}

Clock::time_point PongMessageWatcher::PongReceiveTime() const {
  return Clock::time_point(Clock::duration(pongReceiveTime_.load()));
}

bool PongMessageWatcher::IsPongReceivedOnTime() const {
  // With the last pong at 0 s and a 30 s limit, a check at 25 s passes, while one at exactly 30 s
  // already counts as late.
  return PongReceiveTime() + timing_.pongNotReceivedWarningDuration > Clock::now();
}

void PongMessageWatcher::StartPongWatch() {
  auto watchCtx = ctx_->WithCancel();
  {
    std::lock_guard lock(cancelMu_);
    pongCancel_ = watchCtx;
  }
  // The task holds only a weak reference: the watcher's owner (the dialer) decides its life.
  std::weak_ptr<PongMessageWatcher> weak = weak_from_this();
  const auto interval = timing_.checkInterval;
  auto strand = asio::make_strand(ex_);
  asio::co_spawn(
      strand,
      [weak, watchCtx, interval]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer ticker(co_await asio::this_coro::executor);
        auto next = Clock::now() + interval;
        while (!watchCtx->Done()) {
          ticker.expires_at(next);
          // Index 1 means the context ended first, so a stop wakes the task at once instead of at
          // the next tick.
          auto r = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) || watchCtx->Wait());
          if (r.index() == 1 || watchCtx->Done()) break;
          // Advancing from the planned time, not from now, keeps the checks from drifting by the
          // callback's run time.
          next += interval;
          auto self = weak.lock();
          if (!self) break;
          if (self->onPongNotReceived_ && !self->IsPongReceivedOnTime()) {
            self->onPongNotReceived_(self->PongReceiveTime());
          }
        }
      },
      log::LogOnException(texts::kPongWatchTask));
}

void PongMessageWatcher::StopPongWatch() {
  ContextPtr cancel;
  {
    std::lock_guard lock(cancelMu_);
    // The handle is copied so that Cancel runs without cancelMu_ held; it is null when no watch
    // was started.
    cancel = pongCancel_;
  }
  if (cancel) cancel->Cancel();
}

void LogPongNotReceived(Clock::time_point lastPong) {
  double seconds = std::chrono::duration<double>(Clock::now() - lastPong).count();
  log::Error(fmt::format(texts::kPongNotReceived, std::llround(seconds)));
}

}  // namespace zephlin::tunnel_client
