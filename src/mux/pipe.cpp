#include "mux/pipe.hpp"

#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "log/log_on_exception.hpp"
#include "mux/connection.hpp"
#include "mux/texts.hpp"

namespace zephlin::mux {

using asio::use_awaitable;

namespace {

// What the two copies of one pipe share. Both run on the connection's strand.
struct PipeState {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<ByteStream> local;
  Error kept;  // the local-to-tunnel copy's end, sent to the far end last
  int running = 2;
};

asio::mutable_buffer TakePipeBuffer(void* slot) {
  auto& buf = *static_cast<std::unique_ptr<unsigned char[]>*>(slot);
  buf.reset(new unsigned char[kPipeBufferSize]);
  return asio::buffer(buf.get(), kPipeBufferSize);
}

// One direction of a pipe: copies until either side fails, then closes both sides; the copy
// that stops last sends the kept error. The buffer is held only while data flows: once the
// source has nothing more the buffer goes back and the loop waits for the source to become
// readable before it takes one again, so an idle connection holds none. While data flows the
// source is read without waiting where it can be (sockets, virtual connections), and sockets
// are written so too, which saves a completion per read and per write. The frame is kept small
// on purpose: every idle connection keeps two.
asio::awaitable<void> Copy(std::shared_ptr<PipeState> st, bool toLocal) {
  ByteStream& src = toLocal ? static_cast<ByteStream&>(*st->conn) : *st->local;
  ByteStream& dst = toLocal ? *st->local : static_cast<ByteStream&>(*st->conn);
  Error err;
  std::unique_ptr<unsigned char[]> buf;
  // Reads and writes that both complete at once never give the thread back: after a run of
  // them the copy lets the other work queued there go first.
  constexpr int kRunLimit = 16;
  int run = 0;
  for (;;) {
    if (++run > kRunLimit) {
      run = 0;
      co_await asio::post(st->conn->get_executor(), use_awaitable);
    }
    error_code rec;
    std::size_t n = 0;
    bool drained = false;
    if (buf) {
      n = src.TryReadSome(asio::buffer(buf.get(), kPipeBufferSize), rec);
      if (rec == asio::error::would_block) {
        buf.reset();
        continue;
      }
      if (rec == asio::error::operation_not_supported) {
        run = 0;
        std::tie(rec, n) = co_await src.async_read_some(asio::buffer(buf.get(), kPipeBufferSize),
                                                        asio::as_tuple(use_awaitable));
        drained = n < kPipeBufferSize;
      } else if (!toLocal && n < kPipeBufferSize) {
        // A short read from a socket emptied its queue: trying again would only cost a system
        // call that finds nothing, so wait for readability instead.
        drained = true;
      }
    } else if (toLocal) {
      run = 0;
      // The virtual connection fills a buffer taken only once bytes arrive: one copy, as a
      // waiting read with a buffer of its own would make.
      std::tie(rec, n) = co_await st->conn->async_read_lazy(&TakePipeBuffer, &buf,
                                                            asio::as_tuple(use_awaitable));
    } else {
      // A wait that fails (the socket closed here, say) ends the copy as the read would have;
      // otherwise the read after it reports what there is.
      run = 0;
      auto [wec, none] = co_await src.async_wait_readable(asio::as_tuple(use_awaitable));
      if (wec) {
        err = src.ErrorFor(wec);
        break;
      }
      buf.reset(new unsigned char[kPipeBufferSize]);
      continue;
    }
    if (n > 0) {
      // What the destination takes at once needs no completion; only the rest is waited for.
      error_code wec;
      std::size_t done = dst.TryWriteSome(asio::buffer(buf.get(), n), wec);
      if (wec == asio::error::would_block || wec == asio::error::operation_not_supported) {
        wec.clear();
        done = 0;
      }
      if (!wec && done < n) {
        run = 0;
        std::tie(wec, std::ignore) = co_await asio::async_write(
            dst, asio::buffer(buf.get() + done, n - done), asio::as_tuple(use_awaitable));
      }
      if (wec) {
        err = dst.ErrorFor(wec);
        break;
      }
    }
    if (rec) {
      if (rec != asio::error::eof) err = src.ErrorFor(rec);
      break;
    }
    if (drained) buf.reset();
  }
  buf.reset();
  if (!err) err = zephlin::errors::Eof();
  st->conn->DoTunnelClose(err);
  st->local->Close();
  if (!toLocal) st->kept = err;
  if (--st->running == 0) {
    // Only now: the error frame must not overtake data frames of this connection.
    st->conn->WriteErr(st->kept);
    st->conn->Close();
  }
}

}  // namespace

void Pipe(std::shared_ptr<Connection> conn, std::shared_ptr<ByteStream> local) {
  auto st = std::make_shared<PipeState>();
  st->conn = std::move(conn);
  st->local = std::move(local);
  auto ex = st->conn->get_executor();
  asio::co_spawn(ex, Copy(st, true), log::LogOnException(texts::kTaskPipeCopy));
  asio::co_spawn(ex, Copy(std::move(st), false), log::LogOnException(texts::kTaskPipeCopy));
}

}  // namespace zephlin::mux
