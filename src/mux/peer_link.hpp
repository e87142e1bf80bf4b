#pragma once
// Peers: links between sibling servers so that a client connected to one is reachable through
// all. Each server dials each sibling's endpoint as a client session and reports every session
// it holds; the sibling dials through that link for client keys it does not hold itself.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/context.hpp"
#include "mux/interfaces.hpp"
#include "mux/settings.hpp"

namespace zephlin::mux {

class SessionManager;

// One sibling, as registered with AddPeer.
struct Peer {
  std::string url;    // the sibling's multiplexer endpoint (ws:// or wss://)
  std::string id;     // the sibling's peer id
  std::string token;  // what the sibling must present when it connects here
  ContextPtr cancel;  // cancelling it stops this record's dial loop

  bool Equals(const Peer& other) const {
    return url == other.url && id == other.id && token == other.token;
  }
};

// What a peer link needs of its server; copied when the loop starts.
struct PeerLinkConfig {
  std::string localId;     // this server's PeerID
  std::string localToken;  // this server's PeerToken
  Settings settings;       // the link's session, handshake timeout and wait between attempts
};

// The dial loop of one sibling: dial, serve one client session that reports every session of
// `sessions` to the sibling, wait, again; until `ctx` is cancelled (noticed between steps).
asio::awaitable<void> PeerStart(Peer record, ContextPtr ctx, PeerLinkConfig config,
                                std::shared_ptr<SessionManager> sessions);

// The dialer a peer link gives its session: the network is "clientKey::network"; the dial goes
// through this server's own session for that client key, looked up anew on every call.
zephlin::Dialer PeerDialFunction(std::shared_ptr<SessionManager> sessions);

}  // namespace zephlin::mux
