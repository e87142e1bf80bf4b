#pragma once
// Small Asio helpers shared by the stream implementations.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zephlin {

// Awaitable completion that yields (error_code, results...) instead of throwing.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Never runs the handler inline: for completions inside an initiating function.
template <class Handler, class... Args>
void Post(const boost::asio::any_io_executor& fallback, Handler&& h, Args... args) {
  boost::asio::post(fallback, boost::asio::append(std::forward<Handler>(h), args...));
}

// Runs the handler inline when already on its executor.
template <class Handler, class... Args>
void Dispatch(const boost::asio::any_io_executor& fallback, Handler&& h, Args... args) {
  auto ex = boost::asio::get_associated_executor(h, fallback);
  boost::asio::dispatch(ex, boost::asio::append(std::forward<Handler>(h), args...));
}

}  // namespace zephlin
