#pragma once
// TraceableConnection: the tunnel client's wrapper of every raw connection it dials. Traffic
// passes unchanged; the first byte of each read and write names the websocket frame kind in
// trace records and tells the dialer's PongMessageWatcher of pings going out and pongs coming
// in. NewTraceableDialer makes the websocket dialer that wraps its connections so.

#include <memory>
#include <string>

#include "net/byte_stream.hpp"
#include "net/context.hpp"
#include "tunnel_client/pong_message_watcher.hpp"
#include "mux/connector.hpp"

namespace zephlin::tunnel_client {

// "Text message", "Binary message", "Close message", "Ping message", "Pong message", or
// "unknown [<kind>]".
std::string OpcodeName(int kind);

class TraceableConnection final : public ByteStream {
 public:
  // Owns conn (closing the wrapper closes it); watcher is the dialer's, shared.
  TraceableConnection(std::shared_ptr<ByteStream> conn, std::shared_ptr<PongMessageWatcher> watcher);
  ~TraceableConnection() override;

  executor_type get_executor() override { return conn_->get_executor(); }
  // Logs "Close" (debug), stops the pong watch and closes the wrapped connection.
  void Close() override;
  Error CloseReason() const override { return conn_->CloseReason(); }
  std::string LocalAddress() const override { return conn_->LocalAddress(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

 protected:
  void DoRead(asio::mutable_buffer buffer, IoHandler handler) override;
  void DoWrite(ConstBuffers buffers, IoHandler handler) override;

 private:
  std::shared_ptr<ByteStream> conn_;
  std::shared_ptr<PongMessageWatcher> pongMessageWatcher_;
};

struct TraceableDialerOptions {
  // The pong watch's timing; tests shorten it.
  PongMessageWatcher::Timing pongTiming{};
  // Replaces the watcher the dialer would make (tests observe it).
  std::shared_ptr<PongMessageWatcher> watcher;
  // TLS for wss:// in place of the system roots (tests trust their own certificate).
  std::shared_ptr<asio::ssl::context> tls;
};

// A websocket dialer whose raw connections (to the server, or to the chosen proxy) are
// TraceableConnections sharing one PongMessageWatcher; proxies chosen by
// proxyConfigFromExplicitParameters and reached by DialThroughProxy; 10 s handshake timeout.
// The watch runs on ex under a child of ctx.
mux::WebsocketDialer NewTraceableDialer(asio::any_io_executor ex, ContextPtr ctx,
                                              std::string httpProxy, std::string httpsProxy,
                                              std::string noProxy,
                                              TraceableDialerOptions options = {});

}  // namespace zephlin::tunnel_client
