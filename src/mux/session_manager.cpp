#include "mux/session_manager.hpp"

#include <random>

#include <fmt/format.h>

#include "log/log.hpp"
#include "mux/metrics.hpp"
#include "mux/texts.hpp"

namespace zephlin::mux {

std::int64_t NewSessionKey() {
  static std::mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::lock_guard lock(mu);
  return static_cast<std::int64_t>(gen() >> 1);
}

// Listener notices are sent under the lock so that every listener sees the additions and
// removals of one key in the order the tables saw them; the listeners only queue a frame.
// Closing a session touches its connections and websocket, so that happens after the lock is
// released: the session is out of the tables by then and nothing else can reach it here.

SessionPtr SessionManager::Add(const std::string& clientKey, WebSocketPtr conn, bool peer,
                               bool streamCredit) {
  auto session = Session::NewSession(NewSessionKey(), clientKey, std::move(conn), settings_, streamCredit);
  std::lock_guard lock(mu_);
  (peer ? peers_ : clients_)[clientKey].push_back(session);
  metrics::IncSMTotalAddWS(clientKey, peer);
  for (auto& [ptr, listener] : listeners_) listener->SessionAdded(clientKey, session->SessionKey());
  return session;
}

void SessionManager::Remove(const SessionPtr& session) {
  const std::string& key = session->ClientKey();
  const std::int64_t sessionKey = session->SessionKey();
  {
    std::lock_guard lock(mu_);
    bool filed = false;
    for (bool peer : {false, true}) {
      Table& table = peer ? peers_ : clients_;
      auto it = table.find(key);
      if (it == table.end()) continue;
      std::vector<SessionPtr> kept;
      kept.reserve(it->second.size());
      for (auto& s : it->second) {
        if (s->SessionKey() == sessionKey) {
          metrics::IncSMTotalRemoveWS(key, peer);
          filed = true;
        } else {
          kept.push_back(s);
        }
      }
      if (kept.empty()) {
        table.erase(it);
      } else {
        it->second = std::move(kept);
      }
    }
    // A session that is no longer filed (dropped by RemoveAllSessions, or removed before) was
    // reported removed when it left the tables; telling the listeners again would have the
    // peers withdraw it twice.
    if (filed) {
      for (auto& [ptr, listener] : listeners_) listener->SessionRemoved(key, sessionKey);
    }
  }
  session->Close();
}

std::pair<zephlin::Dialer, Error> SessionManager::GetDialer(const std::string& clientKey) {
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(clientKey); it != clients_.end() && !it->second.empty()) {
    return {ToDialer(it->second.front(), ""), {}};
  }
  for (auto& [peerId, sessions] : peers_) {
    for (auto& s : sessions) {
      if (s->RemoteClientCount(clientKey) > 0) return {ToDialer(s, clientKey), {}};
    }
  }
  return {nullptr, Error::New(fmt::format(texts::kSessionNotFound, clientKey))};
}

namespace {
// The coroutine gets its own copies: a dial function may be a temporary that is gone before
// the dial completes.
asio::awaitable<DialResult> DialThrough(SessionPtr session, std::string network, std::string address,
                                        Deadline deadline) {
  co_return co_await session->Dial(std::move(network), std::move(address), deadline);
}
}  // namespace

zephlin::Dialer SessionManager::ToDialer(SessionPtr session, std::string prefix) {
  return [session = std::move(session), prefix = std::move(prefix)](std::string network, std::string address,
                                                                    Deadline deadline) {
    if (!prefix.empty()) network = prefix + "::" + network;
    return DialThrough(session, std::move(network), std::move(address), deadline);
  };
}

void SessionManager::AddListener(std::shared_ptr<SessionListener> listener) {
  std::lock_guard lock(mu_);
  SessionListener* raw = listener.get();
  listeners_[raw] = std::move(listener);
  for (const Table* table : {&clients_, &peers_}) {
    for (auto& [key, sessions] : *table) {
      for (auto& s : sessions) raw->SessionAdded(key, s->SessionKey());
    }
  }
}

void SessionManager::RemoveListener(const std::shared_ptr<SessionListener>& listener) {
  std::lock_guard lock(mu_);
  listeners_.erase(listener.get());
}

void SessionManager::RemoveAllSessions() {
  log::Info(texts::kRemovingAllSessions);
  std::vector<SessionPtr> dropped;
  std::int64_t total = 0;
  {
    std::lock_guard lock(mu_);
    total = static_cast<std::int64_t>(clients_.size() + peers_.size());
    for (Table* table : {&clients_, &peers_}) {
      for (auto& [key, sessions] : *table) {
        for (auto& s : sessions) {
          for (auto& [ptr, listener] : listeners_) listener->SessionRemoved(key, s->SessionKey());
          dropped.push_back(s);
        }
      }
    }
    clients_ = Table();
    peers_ = Table();
  }
  std::int64_t errorsDuringClose = 0;
  for (auto& s : dropped) {
    s->Close();
    if (s->ForceCloseMainConnection()) ++errorsDuringClose;
  }
  log::Root()
      .With("total_sessions", total)
      .With("errors_during_close", errorsDuringClose)
      .Info(texts::kRemovedAllSessions);
}

std::vector<SessionPtr> SessionManager::ClientSessions(const std::string& clientKey) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(clientKey);
  return it == clients_.end() ? std::vector<SessionPtr>{} : it->second;
}

std::vector<SessionPtr> SessionManager::PeerSessions(const std::string& peerId) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peerId);
  return it == peers_.end() ? std::vector<SessionPtr>{} : it->second;
}

std::size_t SessionManager::KeyCount() {
  std::lock_guard lock(mu_);
  return clients_.size() + peers_.size();
}

std::size_t SessionManager::OpenConnectionCount() {
  // Manager lock, then each session's lock: the order every caller keeps.
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Table* table : {&clients_, &peers_}) {
    for (const auto& [key, sessions] : *table) {
      for (const auto& s : sessions) n += s->ConnectionCount();
    }
  }
  return n;
}

}  // namespace zephlin::mux
