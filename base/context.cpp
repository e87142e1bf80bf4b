/*
 * Cancelling a context records the first reason and runs the callbacks registered through
 * OnCancel; a child is cancelled by one such callback on its parent. The links between parent and
 * child are weak both ways, so neither keeps the other alive.
 */
#include "base/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zephlin {

namespace errors {
const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
}  // namespace errors

std::shared_ptr<Context> Context::Background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::WithCancel() {
  auto child = std::shared_ptr<Context>(new Context());
  child->parent_ = weak_from_this();
  std::weak_ptr<Context> weak = child;
  child->parent_cb_ = OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

Context::~Context() {
  if (auto p = parent_.lock()) p->RemoveCallback(parent_cb_);
}

// Callbacks are swapped out under the lock and run after its release, so they may call back into
// this context. A second Cancel keeps the first reason.
void Context::Cancel(Error reason) {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = reason ? reason : errors::Canceled();
    run.swap(callbacks_);
  }
  for (auto& [id, fn] : run) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// On a context already done, fn runs at once on the calling thread and nothing is stored.
std::uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      auto id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

boost::asio::awaitable<void> Context::Wait() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, Clock::time_point::max());
  auto id = OnCancel([timer, ex] {
    // Posted to ex because Cancel may run on another thread, and a timer must not be used from two
    // at once.
    boost::asio::post(ex, [timer] { timer->cancel(); });
  });
  if (!Done()) {
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  RemoveCallback(id);
}

}  // namespace zephlin
