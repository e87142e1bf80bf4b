/*
 * Connects a tunnelled connection to a local stream and copies bytes both ways until one side
 * ends. clientDial gets the stream from the given dialer or from DialTcp, racing it against the
 * context if there is one, then hands it to pipe, which runs two Copy loops at once. Whichever
 * loop ends first closes both ends, and pipe returns only when both are done.
 */
#include "tethermux/client_dialer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/tcp_stream.hpp"
#include "tethermux/connection.hpp"
#include "tethermux/types.hpp"

namespace zephlin::tethermux {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Copies src to dst until either fails; returns no error when src ended cleanly.
asio::awaitable<Error> Copy(ByteStream& src, ByteStream& dst) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kPipeBufferSize]);
  for (;;) {
    auto [rec, n] = co_await src.async_read_some(asio::buffer(buf.get(), kPipeBufferSize),
                                                 asio::as_tuple(use_awaitable));
    // Bytes can arrive together with an error, so they are written out before rec is looked at.
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(dst, asio::buffer(buf.get(), n),
                                                 asio::as_tuple(use_awaitable));
      if (wec) co_return dst.ErrorFor(wec);
    }
    if (rec == asio::error::eof) co_return Error();
    if (rec) co_return src.ErrorFor(rec);
  }
}

}  // namespace

asio::awaitable<void> pipe(std::shared_ptr<Connection> conn, std::shared_ptr<ByteStream> local) {
  // A clean end becomes Eof, so doTunnelClose and writeErr are given a non-empty error.
  auto closeStep = [&](Error err) {
    if (!err) err = zephlin::errors::Eof();
    conn->doTunnelClose(err);
    local->Close();
    return err;
  };
  auto tunnelToLocal = [&]() -> asio::awaitable<void> {
    closeStep(co_await Copy(*conn, *local));
  };
  auto localToTunnel = [&]() -> asio::awaitable<Error> {
    co_return closeStep(co_await Copy(*local, *conn));
  };
  // A void awaitable adds nothing to the result of &&, so kept is the error from localToTunnel.
  Error kept = co_await (tunnelToLocal() && localToTunnel());
  // Only now: the error frame must not overtake data frames of this connection.
  conn->writeErr(kept);
}

asio::awaitable<void> clientDial(ContextPtr ctx, Dialer dialer, std::shared_ptr<Connection> conn,
                                 std::string proto, std::string address) {
  // Declared before closeLocal and so destroyed after it: the local stream closes first, then
  // conn. A failed dial closes conn too.
  struct CloseAtEnd {
    std::shared_ptr<Connection> c;
    ~CloseAtEnd() { c->Close(); }
  } closeAtEnd{conn};

  auto deadline = DeadlineIn(GetSettings().dialTimeout);
  auto ex = co_await asio::this_coro::executor;
  auto dial = [&]() -> asio::awaitable<DialResult> {
    if (dialer) co_return co_await dialer(proto, address, deadline);
    co_return co_await DialTcp(ex, address, deadline);
  };
  DialResult r;
  if (ctx) {
    // The first to finish cancels the other; index 0 means the dial won.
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
    conn->tunnelClose(r.err ? r.err : Error::New("dial failed"));
    co_return;
  }
  struct CloseLocal {
    std::shared_ptr<ByteStream> s;
    ~CloseLocal() { s->Close(); }
  } closeLocal{r.conn};
  co_await pipe(conn, r.conn);
}

}  // namespace zephlin::tethermux
