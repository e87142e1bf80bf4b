#pragma once
// Session: one end of one tunnel websocket. Runs the receive loop, keeps the table of virtual
// connections, opens connections to the far end (Dial) and serves those the far end opens.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mux/interfaces.hpp"
#include "mux/settings.hpp"
#include "net/handler.hpp"

namespace zephlin::mux {

class Connection;
class WebsocketWriter;
class Message;

struct ServeResult {
  int status = 0;  // 400 for websocket errors, 500 for frame handling errors
  Error err;
};

class Session : public SessionListener, public std::enable_shared_from_this<Session> {
 public:
  // A client session (the end that dialled the websocket): key "client", sends pings.
  // streamCredit: both ends announced per-stream credit in the websocket handshake; without it
  // a connection with 1 MiB unread holds back the whole receive loop.
  static std::shared_ptr<Session> NewClientSession(ConnectAuthorizer auth, WebSocketPtr ws,
                                                   const Settings& settings = {},
                                                   bool streamCredit = false);
  // An accepting-end session, filed by the session manager.
  static std::shared_ptr<Session> NewSession(std::int64_t sessionKey, std::string clientKey,
                                             WebSocketPtr ws, const Settings& settings = {},
                                             bool streamCredit = false);
  ~Session() override;

  // Runs the receive loop until the websocket ends or a frame is refused; always returns an
  // error. Runs on the websocket's executor (the session's strand). The context stops pings.
  asio::awaitable<ServeResult> Serve(ContextPtr ctx);

  // Opens a virtual connection to (proto, address) at the far end. The deadline bounds the
  // CONNECT write (zero: the default deadline). Cancelling the awaiting coroutine returns at
  // once; a connection opened after all is closed. Any executor; the connection's strand is
  // made beside the caller's executor, so its reader runs where its caller does.
  asio::awaitable<DialResult> Dial(std::string proto, std::string address, Deadline deadline);

  // Closes every open connection with "tunnel disconnect" and stops pings; repeatable.
  // Does not close the websocket. Any thread.
  void Close();
  // Sends close code 1000 with "Closing the connection to issue client reconnect", then
  // closes the websocket's network connection.
  Error ForceCloseMainConnection();

  // SessionListener: announces sessions to the far end as ADDCLIENT / REMOVECLIENT frames.
  void SessionAdded(const std::string& clientKey, std::int64_t sessionKey) override;
  void SessionRemoved(const std::string& clientKey, std::int64_t sessionKey) override;

  // Set by the creator right after creation.
  void SetConnectAuthorizer(ConnectAuthorizer auth);
  void SetDialer(Dialer dialer);

  const std::string& ClientKey() const { return clientKey_; }
  std::int64_t SessionKey() const { return sessionKey_; }
  bool IsClient() const { return client_; }
  // Whether each connection has credit windows of its own (negotiated at the handshake).
  bool StreamCredit() const { return streamCredit_; }
  // How many session keys the far end (a peer) reported for this client key.
  std::size_t RemoteClientCount(const std::string& clientKey);
  // Number of open virtual connections.
  std::size_t ConnectionCount();
  // The open virtual connection with this id, or none (tests and diagnostics).
  std::shared_ptr<Connection> FindConnection(std::int64_t connID);
  // Closes the websocket's network connection (owners use this when they discard a session).
  void CloseWebSocket();
  // The code of the close frame the far end sent (1005 for one without a code), 0 if none came.
  // On the session's strand, or once Serve has ended.
  unsigned PeerCloseCode() const;
  // The session's executor (the websocket's strand).
  asio::any_io_executor get_executor();

 private:
  Session(std::string clientKey, std::int64_t sessionKey, bool client, WebSocketPtr ws,
          const Settings& settings, bool streamCredit);
  friend class Connection;
  using WriteHandler = Handler<void(error_code)>;

  asio::awaitable<ServeResult> ServeLoop(ContextPtr ctx);
  static asio::awaitable<ServeResult> ServeOwned(std::shared_ptr<Session> self, ContextPtr ctx);
  // Handles one frame; sets `stalled` to the connection whose buffer reached the mark.
  Error ServeMessage(const ContextPtr& ctx, const unsigned char* data, std::size_t size,
                     std::shared_ptr<Connection>& stalled);
  void ClientConnect(const ContextPtr& ctx, Message& frame);
  void CloseConnection(std::int64_t connID, Error err);
  // The connection's strand goes on `home`, the dialler's executor: its reader and the work
  // around it stay off the session's thread.
  asio::awaitable<DialResult> ServerConnect(Deadline deadline, std::string proto,
                                            std::string address, asio::any_io_executor home);
  // Queues the frame (with the trace line); the handler gets the websocket's result.
  void WriteMessage(Deadline deadline, Message& frame, WriteHandler handler);
  // Queues the frame, nobody waiting for the result.
  void WriteDetached(Message& frame);
  // Returns `bytes` of credit to the far end for one connection (a CREDIT frame). Any thread.
  void SendCredit(std::int64_t connID, std::size_t bytes);
  // Queues one DATA frame whose payload is sent from `payload` itself: the caller keeps those
  // bytes until the handler runs (no deadline, so it never runs before the frame is written).
  // Returns the frame's length on the wire.
  std::size_t WriteData(std::int64_t connID, const ConstBuffers& payload, WriteHandler handler);
  Error AddRemoteClient(const std::string& address);
  Error RemoveRemoteClient(const std::string& address);
  void StartPings(const ContextPtr& ctx);
  void StopPings();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string clientKey_;
  std::int64_t sessionKey_ = 0;
  bool client_ = false;
  bool streamCredit_ = false;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace zephlin::mux
