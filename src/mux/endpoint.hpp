#pragma once
// The multiplexer's server endpoint: authenticates websocket upgrades (peers by the peer
// headers, tunnel clients by the caller's authorizer), files a session per websocket and serves
// it, and hands out dial functions by client key.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "log/log.hpp"
#include "mux/interfaces.hpp"
#include "mux/settings.hpp"

namespace zephlin::mux {

class SessionManager;

// The error that accompanies every 401 answer: "failed authentication".
const Error& FailedAuthentication();

// Classifies the error that ended a session for the "reason" log field. closeCode is the code
// of the close frame the websocket received (used when the error says one arrived).
std::string GetErrorReason(const Error& err, unsigned closeCode);

// Writes the status, then the error's text as the whole body; no line end, no headers.
void DefaultErrorWriter(ResponseWriter& w, const HttpRequest& r, unsigned status, const Error& err);

class Endpoint {
 public:
  // The settings go to every session it files and to its peer links.
  static std::shared_ptr<Endpoint> New(Authorizer authorizer, ErrorWriter errorWriter,
                                       const Settings& settings = {});
  ~Endpoint();

  // Serves one upgrade request and then the whole life of its session; returns when the
  // session ends (or at once when the upgrade is refused). Runs on the request's connection
  // executor; the connection is taken over through w.Hijack().
  asio::awaitable<void> ServeHTTPWithCustomLogger(ResponseWriter& w, HttpRequest& r, log::Entry logger);
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, HttpRequest& r);

  bool HasSession(const std::string& clientKey);
  // A dial function that looks the client's session up anew on every call.
  zephlin::Dialer Dialer(const std::string& clientKey);
  void CloseAllSessions();

  // Peers: a websocket to each sibling's endpoint over which this server reports its
  // sessions. The dial loops run on the executor given to SetExecutor (AddPeer without one
  // set logs an error and does nothing), or on the one given to the overload.
  void AddPeer(const std::string& url, const std::string& id, const std::string& token);
  void AddPeer(asio::any_io_executor ex, const std::string& url, const std::string& id,
               const std::string& token);
  void RemovePeer(const std::string& id);
  void SetExecutor(asio::any_io_executor ex);

  std::string PeerID;
  std::string PeerToken;
  ConnectAuthorizer ClientConnectAuthorizer;

  SessionManager& Sessions();

 private:
  Endpoint() = default;
 public:
  struct Impl;  // defined in endpoint_impl.hpp; shared with the dial functions and peer loops

 private:
  std::shared_ptr<Impl> impl_;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace zephlin::mux
