#pragma once
// Handler<void(Args...)>: a move-only, type-erased completion handler for the stream layer.
//
// asio::any_completion_handler reports its associated executor as an any_completion_executor,
// built afresh from the candidate and from the wrapped handler's own executor every time Asio
// asks (at the start of every operation and at its completion). Converting an any_io_executor
// into it allocates, and so does the work-tracking variant Asio makes of the result: several
// heap allocations per read or write. This handler takes the wrapped handler's executor once,
// as an any_io_executor, and hands out copies of it, which allocate nothing for the strands of
// MakeStrand. Its cancellation slot is the wrapped handler's, taken the same way.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/system_executor.hpp>

namespace zephlin {

template <class Signature>
class Handler;

template <class... Args>
class Handler<void(Args...)> {
 public:
  using cancellation_slot_type = boost::asio::cancellation_slot;

  Handler() noexcept = default;
  Handler(std::nullptr_t) noexcept {}

  template <class H, class = std::enable_if_t<!std::is_same_v<std::decay_t<H>, Handler>>>
  Handler(H&& h) {  // NOLINT: converting, as any_completion_handler's
    using D = std::decay_t<H>;
    // A handler without an executor of its own reports the default, system_executor: the
    // candidate of whoever asks stands in for it then, as for the unwrapped handler.
    if constexpr (!std::is_same_v<boost::asio::associated_executor_t<D, boost::asio::system_executor>,
                                  boost::asio::system_executor>) {
      ex_ = boost::asio::associated_executor<D, boost::asio::system_executor>::get(h);
      hasExecutor_ = true;
    }
    slot_ = boost::asio::get_associated_cancellation_slot(h);
    using Alloc = typename std::allocator_traits<boost::asio::recycling_allocator<void>>::template rebind_alloc<Impl<D>>;
    Alloc alloc;
    Impl<D>* p = std::allocator_traits<Alloc>::allocate(alloc, 1);
    ::new (static_cast<void*>(p)) Impl<D>(std::forward<H>(h));
    impl_ = p;
  }

  Handler(Handler&& other) noexcept
      : impl_(std::exchange(other.impl_, nullptr)),
        ex_(std::move(other.ex_)),
        hasExecutor_(std::exchange(other.hasExecutor_, false)),
        slot_(std::exchange(other.slot_, {})) {}

  Handler& operator=(Handler&& other) noexcept {
    Handler tmp(std::move(other));
    swap(tmp);
    return *this;
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  ~Handler() {
    if (impl_) impl_->destroy(impl_);
  }

  void swap(Handler& other) noexcept {
    std::swap(impl_, other.impl_);
    std::swap(ex_, other.ex_);
    std::swap(hasExecutor_, other.hasExecutor_);
    std::swap(slot_, other.slot_);
  }

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  friend bool operator==(const Handler& h, std::nullptr_t) noexcept { return h.impl_ == nullptr; }
  friend bool operator!=(const Handler& h, std::nullptr_t) noexcept { return h.impl_ != nullptr; }

  // Runs the handler once; its storage is given back before it runs, as Asio's handlers do.
  void operator()(Args... args) {
    ImplBase* p = std::exchange(impl_, nullptr);
    p->call(p, std::forward<Args>(args)...);
  }

  // The wrapped handler's executor, or `candidate` when it has none.
  template <class Candidate>
  boost::asio::any_io_executor Executor(const Candidate& candidate) const {
    if (hasExecutor_) return ex_;
    return boost::asio::any_io_executor(candidate);
  }

  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

 private:
  struct ImplBase {
    void (*call)(ImplBase*, Args&&...);
    void (*destroy)(ImplBase*);
  };

  template <class H>
  struct Impl : ImplBase {
    using Alloc = typename std::allocator_traits<boost::asio::recycling_allocator<void>>::template rebind_alloc<Impl>;

    explicit Impl(H&& h) : ImplBase{&Call, &Destroy}, handler(std::move(h)) {}
    explicit Impl(const H& h) : ImplBase{&Call, &Destroy}, handler(h) {}

    static void Free(Impl* p) {
      p->~Impl();
      Alloc alloc;
      std::allocator_traits<Alloc>::deallocate(alloc, p, 1);
    }
    static void Call(ImplBase* base, Args&&... args) {
      auto* p = static_cast<Impl*>(base);
      H h(std::move(p->handler));
      Free(p);
      std::move(h)(std::forward<Args>(args)...);
    }
    static void Destroy(ImplBase* base) { Free(static_cast<Impl*>(base)); }

    H handler;
  };

  ImplBase* impl_ = nullptr;
  boost::asio::any_io_executor ex_;
  bool hasExecutor_ = false;
  cancellation_slot_type slot_;
};

}  // namespace zephlin

namespace boost::asio {

template <class Signature, class Candidate>
struct associated_executor<zephlin::Handler<Signature>, Candidate> {
  using type = any_io_executor;
  static type get(const zephlin::Handler<Signature>& h, const Candidate& candidate = Candidate()) {
    return h.Executor(candidate);
  }
};

}  // namespace boost::asio
