#pragma once
// Context: a cancellation scope (with children) that coroutines can test and await.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/byte_stream.hpp"
#include "net/error.hpp"

namespace zephlin {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled by itself.
  static std::shared_ptr<Context> Background();
  // A child that is cancelled with this context, or on its own by Cancel.
  std::shared_ptr<Context> WithCancel();

  // Cancels this context and its children; the first reason wins. Thread-safe, idempotent.
  void Cancel(Error reason = {});
  bool Done() const;
  // "context canceled" once cancelled, no error before.
  Error Err() const;

  // Runs fn once when the context is cancelled (at once if it already is). Returns an id for
  // RemoveCallback. fn runs on the cancelling thread and must not block.
  std::uint64_t OnCancel(std::function<void()> fn);
  void RemoveCallback(std::uint64_t id);

  // Suspends until the context is cancelled; honours cancellation of the awaiting coroutine.
  boost::asio::awaitable<void> Wait();

  ~Context();

 private:
  Context() = default;
  mutable std::mutex mu_;
  bool done_ = false;
  Error err_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  std::weak_ptr<Context> parent_;
  std::uint64_t parent_cb_ = 0;
};

using ContextPtr = std::shared_ptr<Context>;

namespace errors {
// "context canceled".
const Error& Canceled();
}  // namespace errors

}  // namespace zephlin
