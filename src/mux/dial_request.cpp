/*
 * Dials the target of a connect request and joins it to the virtual connection. With a context
 * present the dial races the context's end, and the first to finish decides the result. A failure
 * goes back as a tunnel close, while success hands both connections to Pipe.
 */
#include "mux/dial_request.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/tcp_stream.hpp"
#include "mux/connection.hpp"
#include "mux/pipe.hpp"
#include "mux/texts.hpp"

namespace zephlin::mux {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> ServeDialRequest(ContextPtr ctx, Dialer dialer, std::shared_ptr<Connection> conn,
                                       std::string proto, std::string address, Clock::duration dialTimeout) {
  // Closes the virtual connection on every exit, an exception or destruction while suspended
  // included, until the success path empties the pointer.
  struct CloseAtEnd {
    std::shared_ptr<Connection> c;
    ~CloseAtEnd() {
      if (c) c->Close();
    }
  } closeAtEnd{conn};

  auto deadline = DeadlineIn(dialTimeout);
  auto ex = co_await asio::this_coro::executor;
  auto dial = [&]() -> asio::awaitable<DialResult> {
    if (dialer) co_return co_await dialer(proto, address, deadline);
    co_return co_await DialTcp(ex, address, deadline);
  };
  DialResult r;
  if (ctx) {
    // The losing operation is cancelled. A dial that returns an error still counts as finished, so
    // index 0 can carry a failure.
    auto first = co_await (dial() || ctx->Wait());
    if (first.index() == 0) {
      r = std::move(std::get<0>(first));
    } else {
      r.err = ctx->Err();
    }
  } else {
    r = co_await dial();
  }
  if (r.err || !r.conn) {
    conn->TunnelClose(r.err ? r.err : Error::New(texts::kDialFailed));
    co_return;
  }
  // The pipe closes both sides when it ends; this coroutine ends now, so that an idle
  // connection keeps only the two copies' frames alive.
  closeAtEnd.c.reset();
  Pipe(std::move(conn), std::move(r.conn));
}

}  // namespace zephlin::mux
