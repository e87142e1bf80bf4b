#pragma once
// SessionManager: the server-side registry of live tunnel sessions. Client sessions are filed
// under their client key, sessions opened by sibling servers under the sibling's peer id; it
// answers through which session a virtual connection to a client key can be opened.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mux/session.hpp"

namespace zephlin::mux {

class SessionManager {
 public:
  // The sessions it files get these settings.
  explicit SessionManager(const Settings& settings = {}) : settings_(settings) {}
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Files a new accepting-end session for the websocket under clientKey (in the peer table
  // when peer is true) and tells every listener. streamCredit: the handshake negotiated
  // per-stream credit (Session::NewSession). Any thread.
  SessionPtr Add(const std::string& clientKey, WebSocketPtr conn, bool peer, bool streamCredit = false);
  // Takes the session out of the tables (matched by session key), tells every listener when
  // it was still filed (each session is reported removed once), and closes the session.
  // Any thread.
  void Remove(const SessionPtr& session);
  // A dialer for clientKey: the oldest client session filed under it, else a peer session
  // that reported the key (its connect frames then carry "clientKey::network"). Any thread.
  std::pair<zephlin::Dialer, Error> GetDialer(const std::string& clientKey);
  // Registers a listener (once, by identity) and replays every filed session to it.
  void AddListener(std::shared_ptr<SessionListener> listener);
  void RemoveListener(const std::shared_ptr<SessionListener>& listener);
  // Drops every session: listeners are told, each session is closed and its websocket is
  // closed with a close frame so that its client reconnects. Used by the control API.
  void RemoveAllSessions();

  // A dialer bound to one session. A non-empty prefix is put before the network as
  // "prefix::network".
  static zephlin::Dialer ToDialer(SessionPtr session, std::string prefix);

  // The manager's lock, for callers that need several operations to be seen as one.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }

  // Snapshot of the filed sessions of one key (tests and diagnostics).
  std::vector<SessionPtr> ClientSessions(const std::string& clientKey);
  std::vector<SessionPtr> PeerSessions(const std::string& peerId);
  // Number of keys in the client and peer tables together.
  std::size_t KeyCount();
  // Open virtual connections over every filed session (for the metrics page).
  std::size_t OpenConnectionCount();

 private:
  using Table = std::map<std::string, std::vector<SessionPtr>>;
  const Settings settings_;
  std::mutex mu_;
  Table clients_;
  Table peers_;
  std::map<SessionListener*, std::shared_ptr<SessionListener>> listeners_;
};

// A random non-negative 63-bit session key from the process-wide generator.
std::int64_t NewSessionKey();

}  // namespace zephlin::mux
