/*
 * Keeps this server's outgoing links to its siblings. AddPeer stores a record under the sibling's
 * id and starts a PeerStart loop on a strand of its own; the record and the loop share one
 * context, which is how RemovePeer or a changed record stops the loop. While a link is served, the
 * sibling's dial requests go through PeerDialFunction to this server's own sessions. The peer map
 * and the stored executor are guarded by peerLock, which the loops themselves don't take.
 */
#include "mux/peer_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "log/log_on_exception.hpp"
#include "mux/connector.hpp"
#include "mux/metrics.hpp"
#include "mux/endpoint_impl.hpp"
#include "mux/session_manager.hpp"
#include "mux/texts.hpp"

namespace zephlin::mux {

namespace {

// The timer's error code is received as a value and dropped, so an aborted wait ends normally
// instead of throwing. The peer's context doesn't shorten the wait.
asio::awaitable<void> Wait(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

namespace {
asio::awaitable<DialResult> PeerDial(std::shared_ptr<SessionManager> sessions, std::string network,
                                     std::string address, Deadline deadline) {
  // Splits at the first "::". "alice::tcp" dials "tcp" through the session of "alice", while
  // "a::b::tcp" gives the key "a" and the network "b::tcp".
  auto sep = network.find("::");
  if (sep == std::string::npos) {
    co_return DialResult{nullptr, Error::New(fmt::format(texts::kInvalidPeerNetwork, network))};
  }
  auto [dial, err] = sessions->GetDialer(network.substr(0, sep));
  if (err) co_return DialResult{nullptr, err};
  co_return co_await dial(network.substr(sep + 2), std::move(address), deadline);
}
}  // namespace

// The lambda is a plain function that passes its copy of the pointer to PeerDial. The coroutine
// frame then owns what it needs, even if the lambda is destroyed while the dial is suspended.
zephlin::Dialer PeerDialFunction(std::shared_ptr<SessionManager> sessions) {
  return [sessions = std::move(sessions)](std::string network, std::string address, Deadline deadline) {
    return PeerDial(sessions, std::move(network), std::move(address), deadline);
  };
}

asio::awaitable<void> PeerStart(Peer record, ContextPtr ctx, PeerLinkConfig config,
                                std::shared_ptr<SessionManager> sessions) {
  auto ex = co_await asio::this_coro::executor;
  // Built once and sent with each attempt. The token sent is this server's own; record.token is
  // what the sibling must present here.
  http::fields headers;
  headers.set(texts::kPeerIdHeader, config.localId);
  headers.set(texts::kPeerTokenHeader, config.localToken);
  AnnounceStreamCredit(headers, config.settings);
  WebsocketDialer dialer;
  dialer.handshakeTimeout = config.settings.handshakeTimeout;

  while (!ctx->Done()) {
    metrics::IncSMTotalAddPeerAttempt(record.id);
    // Not under ctx: an attempt under way is bounded by the handshake timeout only.
    WebsocketDialResult dialed = co_await DialWebsocket(ex, dialer, record.url, headers);
    if (dialed.err) {
      log::Error(fmt::format(texts::kPeerConnectFailed, record.url,
                             config.localId, dialed.err.Text()));
      co_await Wait(config.settings.retryWait);
      continue;
    }
    metrics::IncSMTotalPeerConnected(record.id);

    SessionPtr session = Session::NewClientSession(
        [](const std::string&, const std::string&) { return true; }, dialed.ws, config.settings,
        StreamCreditAccepted(dialed, config.settings));
    // Set before Serve starts, so the session has its dialer by the time requests can arrive.
    session->SetDialer(PeerDialFunction(sessions));
    // The manager holds the session as a listener and the session holds the manager in its
    // dialer: the listener is removed on every way out of this step, the frame's destruction
    // included, or the two keep each other alive.
    struct Listening {
      std::shared_ptr<SessionManager> sessions;
      SessionPtr session;
      ~Listening() {
        sessions->RemoveListener(session);
        session->Close();
      }
    };
    ServeResult res;
    {
      // Constructed before AddListener, so the clean-up also runs if that call throws.
      Listening listening{sessions, session};
      sessions->AddListener(session);
      auto serve = session->Serve(ctx);
      // Serve runs on the session's executor, and this loop resumes on its own strand with the
      // result.
      res = co_await asio::co_spawn(session->get_executor(), std::move(serve), asio::use_awaitable);
    }
    log::Error(fmt::format(texts::kPeerServeFailed, record.id, res.err.Text()));
    session->CloseWebSocket();  // on the websocket's strand, not this loop's
    // The wait also follows a link that worked, so a sibling that accepts and drops at once isn't
    // redialled in a tight loop. After a cancellation the loop ends once this wait is over.
    co_await Wait(config.settings.retryWait);
  }
}

// Affects later AddPeer calls without an executor; running loops keep the strand they started on.
void Endpoint::SetExecutor(asio::any_io_executor ex) {
  std::lock_guard lock(impl_->peerLock);
  impl_->executor = std::move(ex);
}

void Endpoint::AddPeer(const std::string& url, const std::string& id, const std::string& token) {
  asio::any_io_executor ex;
  {
    // The executor is copied and the lock released first, because the other overload takes
    // peerLock itself.
    std::lock_guard lock(impl_->peerLock);
    ex = impl_->executor;
  }
  if (!ex) {
    if (PeerID.empty() || PeerToken.empty()) return;
    log::Error(fmt::format(texts::kPeerNoExecutor, id));
    return;
  }
  AddPeer(ex, url, id, token);
}

void Endpoint::AddPeer(asio::any_io_executor ex, const std::string& url, const std::string& id,
                     const std::string& token) {
  // Without both a local id and a token there is nothing to present to a sibling, so the call does
  // nothing.
  if (PeerID.empty() || PeerToken.empty()) return;
  Peer record{url, id, token, Context::Background()};
  log::Info(fmt::format(texts::kAddingPeer, url, id));
  std::lock_guard lock(impl_->peerLock);
  if (auto it = impl_->peers.find(id); it != impl_->peers.end()) {
    // The same url and token keep the running link. Otherwise the old loop is cancelled and
    // replaced, and the two may overlap briefly because cancellation is noticed between steps.
    if (it->second.Equals(record)) return;
    it->second.cancel->Cancel();
  }
  impl_->peers[id] = record;
  asio::co_spawn(asio::make_strand(ex),
                 PeerStart(record, record.cancel, PeerLinkConfig{PeerID, PeerToken, impl_->settings}, impl_->sessions),
                 log::LogOnException(texts::kTaskPeerLink));
}

// An unknown id is ignored. The loop holds its own copies of the record and the context pointer,
// so erasing the entry while it winds down is fine.
void Endpoint::RemovePeer(const std::string& id) {
  std::lock_guard lock(impl_->peerLock);
  if (auto it = impl_->peers.find(id); it != impl_->peers.end()) {
    log::Info(fmt::format(texts::kRemovingPeer, id));
    it->second.cancel->Cancel();
    impl_->peers.erase(it);
  }
}

}  // namespace zephlin::mux
