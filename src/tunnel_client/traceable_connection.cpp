/*
 * Passes a connection's bytes through unchanged while logging what kind of websocket frame they
 * seem to start and keeping a pong watcher informed. A dialer from NewTraceableDialer connects
 * directly or through a proxy, and both routes get their raw connection from TraceableDial, which
 * dials TCP on a new strand and wraps the result. Each read or write swaps the caller's handler
 * for a relay that logs, tells the watcher, then calls that handler with the same error and byte
 * count. The dialer's connections share one watcher, so pings seen in writes and pongs seen in
 * reads meet in the same object.
 */
#include "tunnel_client/traceable_connection.hpp"

#include <span>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "net/strand.hpp"
#include "net/tcp_stream.hpp"
#include "log/log.hpp"
#include "tunnel_client/proxy_config.hpp"
#include "tunnel_client/proxy_dial.hpp"
#include "tunnel_client/texts.hpp"

namespace zephlin::tunnel_client {

// Kinds without a case fall out of the switch and keep their number: the -1 of an empty buffer
// becomes "unknown [-1]".
std::string OpcodeName(int kind) {
  switch (kind) {
    case kOpText: return std::string(texts::kTextMessage);
    case kOpBinary: return std::string(texts::kBinaryMessage);
    case kOpClose: return std::string(texts::kCloseMessage);
    case kOpPing: return std::string(texts::kPingMessage);
    case kOpPong: return std::string(texts::kPongMessage);
  }
  return fmt::format(texts::kUnknownMessage, kind);
}

namespace {

// The low four bits of a websocket frame's first byte are its opcode, so 0x89, a final ping frame,
// gives 9. Nothing checks that the buffer starts at a frame: the "G" (0x47) of an HTTP GET gives
// 7, which is logged as "unknown [7]". An empty buffer gives -1, which no masked byte can equal.
int KindOf(const void* data, std::size_t size) {
  if (size == 0) return -1;
  return static_cast<const unsigned char*>(data)[0] & 0x0F;
}

// The completion of the wrapped operation keeps the caller's executor and cancellation slot,
// so the wrapper is as transparent to Asio as to the bytes.
struct Associations {
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
};
// A handler without an executor of its own gets the fallback, here the connection's; one without a
// cancellation slot gets an unconnected slot.
Associations AssociationsOf(const IoHandler& handler, const asio::any_io_executor& fallback) {
  return {asio::get_associated_executor(handler, fallback), asio::get_associated_cancellation_slot(handler)};
}
template <class F>
auto Relay(Associations a, F&& f) {
  return asio::bind_cancellation_slot(a.slot, asio::bind_executor(a.executor, std::forward<F>(f)));
}

asio::awaitable<DialResult> TraceableDial(std::shared_ptr<PongMessageWatcher> watcher,
                                          std::string address, Deadline deadline) {
  // The connection gets a strand of its own: it becomes the websocket's executor, which
  // serialises every operation of the session.
  auto strand = MakeStrand(InnerExecutor(co_await asio::this_coro::executor));
  auto dialed = co_await DialTcp(strand, std::move(address), deadline);
  // A failed dial is handed back as it came, with no wrapper around it.
  if (dialed.err) co_return dialed;
  co_return DialResult{std::make_shared<TraceableConnection>(std::move(dialed.conn), std::move(watcher)), {}};
}

// DialThroughProxy takes the dial function by reference and the URL as a view, so both are
// by-value parameters here: the coroutine frame keeps them alive until the tunnel is up or has
// failed.
asio::awaitable<DialResult> ProxyDial(NetDial netDial, boost::urls::url proxyUrl, std::string target,
                                      Deadline deadline) {
  co_return co_await DialThroughProxy(netDial, proxyUrl, std::move(target), deadline);
}

}  // namespace

TraceableConnection::TraceableConnection(std::shared_ptr<ByteStream> conn,
                                         std::shared_ptr<PongMessageWatcher> watcher)
    : conn_(std::move(conn)), pongMessageWatcher_(std::move(watcher)) {}

// Dropping the wrapper only releases its references; the log record and the stop of the pong watch
// come from Close alone.
TraceableConnection::~TraceableConnection() = default;

void TraceableConnection::Close() {
  log::Debug(texts::kClose);
  if (pongMessageWatcher_) pongMessageWatcher_->StopPongWatch();
  conn_->Close();
}

void TraceableConnection::DoRead(asio::mutable_buffer buffer, IoHandler handler) {
  if (log::Enabled(log::Level::Trace)) {
    log::Trace(fmt::format(texts::kPrepareToRead, conn_->LocalAddress()));
  }
  // Taken before the handler moves into the relay.
  auto associations = AssociationsOf(handler, conn_->get_executor());
  // The relay holds its own references to the connection and watcher instead of this, so
  // completion does not depend on the wrapper still existing.
  auto relay = Relay(associations,
                     [conn = conn_, watcher = pongMessageWatcher_, buffer,
                      h = std::move(handler)](error_code ec, std::size_t n) mutable {
                       if (ec) {
                         log::Root().WithError(conn->ErrorFor(ec)).Error(texts::kReadError);
                       } else {
                         // The bytes exist only once the read has completed, so the caller's
                         // buffer must stay valid until then.
                         int kind = KindOf(buffer.data(), buffer.size());
                         if (log::Enabled(log::Level::Trace)) {
                           log::Trace(fmt::format(texts::kRead, conn->LocalAddress(), OpcodeName(kind)));
                         }
                         if (watcher) watcher->OnRead(kind);
                       }
                       // Called last, so the watcher has heard of a pong before the caller handles
                       // the data and perhaps starts another read.
                       std::move(h)(ec, n);
                     });
  conn_->async_read_some(buffer, std::move(relay));
}

void TraceableConnection::DoWrite(ConstBuffers buffers, IoHandler handler) {
  // Worked out before the write starts, so the completion needs only the number and not the
  // caller's buffers. Only the first buffer is looked at.
  const int kind = buffers.count ? KindOf(buffers.bufs[0].data(), buffers.bufs[0].size()) : -1;
  if (log::Enabled(log::Level::Trace)) {
    log::Trace(fmt::format(texts::kWriting, conn_->RemoteAddress(), OpcodeName(kind)));
  }
  auto associations = AssociationsOf(handler, conn_->get_executor());
  auto relay = Relay(associations,
                     [conn = conn_, watcher = pongMessageWatcher_, kind,
                      h = std::move(handler)](error_code ec, std::size_t n) mutable {
                       if (ec) {
                         log::Root().WithError(conn->ErrorFor(ec)).Error(texts::kWriteError);
                       } else if (log::Enabled(log::Level::Trace)) {
                         log::Trace(fmt::format(texts::kAfterWriting, conn->LocalAddress(), OpcodeName(kind)));
                       }
                       // Runs for failed writes too, whereas OnRead is told of successful reads
                       // only.
                       if (watcher) watcher->OnWrite(kind);
                       std::move(h)(ec, n);
                     });
  conn_->async_write_some(std::span(buffers.bufs.data(), buffers.count), std::move(relay));
}

mux::WebsocketDialer NewTraceableDialer(asio::any_io_executor ex, ContextPtr ctx,
                                              std::string httpProxy, std::string httpsProxy,
                                              std::string noProxy, TraceableDialerOptions options) {
  // A watcher given in the options is used as it is; ex, ctx and pongTiming then have no effect.
  auto watcher = options.watcher
                     ? options.watcher
                     : PongMessageWatcher::New(ex, std::move(ctx), LogPongNotReceived, options.pongTiming);
  // The lambdas only forward to coroutines that own their arguments, so a coroutine never
  // depends on the lifetime of the std::function that started it.
  NetDial netDial = [watcher](std::string address, Deadline deadline) {
    return TraceableDial(watcher, std::move(address), deadline);
  };
  mux::WebsocketDialer dialer;
  // The proxy route below captures the same function, so connections to a proxy are wrapped and
  // watched just like direct ones.
  dialer.netDial = netDial;
  dialer.proxy = ProxyConfigFromExplicitParameters(std::move(httpProxy), std::move(httpsProxy),
                                                   std::move(noProxy));
  dialer.proxyDial = [netDial](const boost::urls::url& proxyUrl, std::string target, Deadline deadline) {
    return ProxyDial(netDial, proxyUrl, std::move(target), deadline);
  };
  dialer.tls = options.tls;
  dialer.handshakeTimeout = std::chrono::seconds(10);
  return dialer;
}

}  // namespace zephlin::tunnel_client
