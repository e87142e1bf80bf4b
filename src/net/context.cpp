#include "net/context.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/texts.hpp"

namespace zephlin {

namespace errors {
const Error& Canceled() {
  static const Error e = Error::New(texts::kContextCanceled);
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
  // The cancel callback runs on the cancelling thread, and the awaiting coroutine's executor may
  // be a pool of several threads: the timer is touched only under the mutex, and the wait begins
  // only if the callback has not run yet, so a cancel that lands just before the wait is not lost.
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
    std::mutex mu;
    bool fired = false;
    boost::asio::steady_timer timer;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  auto id = OnCancel([state] {
    std::lock_guard lock(state->mu);
    state->fired = true;
    state->timer.cancel();
  });
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto initiate = [state, ex](auto handler) {
    // Held on the stack: once the handler is handed over, the waiter may resume on another
    // thread and drop its frame, this initiation with it, before the lock is released.
    const auto s = state;
    const auto post = ex;
    std::lock_guard lock(s->mu);
    if (s->fired) {
      boost::asio::post(post, boost::asio::append(std::move(handler), error_code()));
      return;
    }
    s->timer.async_wait(std::move(handler));
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  co_await boost::asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
  RemoveCallback(id);
}

}  // namespace zephlin
