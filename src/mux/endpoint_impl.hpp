#pragma once
// The inside of the multiplexer Server, shared by its endpoint and its peer operations.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mux/peer_link.hpp"
#include "mux/endpoint.hpp"
#include "mux/session_manager.hpp"

namespace zephlin::mux {

struct Endpoint::Impl {
  explicit Impl(const Settings& s) : settings(s), sessions(std::make_shared<SessionManager>(s)) {}
  const Settings settings;
  Authorizer authorizer;
  ErrorWriter errorWriter;
  // Shared so that dial functions handed out by Dialer() and the peer loops outlive nothing.
  std::shared_ptr<SessionManager> sessions;
  // Guards peers and executor; never held while the session manager's lock is taken.
  std::mutex peerLock;
  std::map<std::string, Peer> peers;
  asio::any_io_executor executor;
};

}  // namespace zephlin::mux
