#pragma once
// Shared types of the multiplexer.

#include <functional>
#include <memory>
#include <string>

#include <boost/beast/websocket/stream.hpp>

#include "net/byte_stream.hpp"
#include "net/context.hpp"
#include "net/http_request.hpp"

namespace zephlin::mux {

// The websocket of a tunnel, over any byte stream. Its executor is the stream's executor,
// which is the session's strand: every websocket operation runs there.
using WebSocket = boost::beast::websocket::stream<StreamRef>;
using WebSocketPtr = std::shared_ptr<WebSocket>;

// Decides whether the far end of a session may have this end dial (network, address).
using ConnectAuthorizer = std::function<bool(const std::string& network, const std::string& address)>;

// Decides a tunnel upgrade and names its client key. It may change the request (the tunnel
// server deletes the client id of a refused handshake).
struct AuthResult {
  std::string clientKey;
  bool authenticated = false;
  Error err;
};
using Authorizer = std::function<AuthResult(HttpRequest& request)>;

// Writes an HTTP error response.
using ErrorWriter = std::function<void(ResponseWriter& w, const HttpRequest& r, unsigned status, const Error& err)>;

// Told of every session that the session manager files or removes.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void SessionAdded(const std::string& clientKey, std::int64_t sessionKey) = 0;
  virtual void SessionRemoved(const std::string& clientKey, std::int64_t sessionKey) = 0;
};

}  // namespace zephlin::mux
