#pragma once
// The client end of the multiplexer: dial the server's websocket, run one client session over
// it and return when that session ends.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url.hpp>

#include "mux/session.hpp"
#include "mux/settings.hpp"

namespace zephlin::mux {

// How a websocket client reaches its server.
struct WebsocketDialer {
  // Opens the raw connection to "host:port" (the server, or the proxy when one is used).
  // Default: DialTcp. The tunnel client wraps it to trace every byte.
  std::function<asio::awaitable<DialResult>(std::string address, Deadline deadline)> netDial;
  // Chooses a proxy for the request URL (scheme http for ws://, https for wss://); nullopt
  // for none. An error fails the dial. Default: no proxy.
  std::function<std::pair<std::optional<boost::urls::url>, Error>(const boost::urls::url& requestUrl)> proxy;
  // Opens a tunnel through the chosen proxy to "host:port" over a raw connection made with
  // netDial (HTTP CONNECT, SOCKS5). Required when proxy can answer with a URL.
  std::function<asio::awaitable<DialResult>(const boost::urls::url& proxyUrl, std::string targetAddress,
                                            Deadline deadline)> proxyDial;
  // TLS for wss://: the system roots and the URL's host name are checked unless a context
  // is given here.
  std::shared_ptr<asio::ssl::context> tls;
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
};

// The server's answer to a refused upgrade.
struct HandshakeResponse {
  unsigned status = 0;
  std::string statusLine;  // "401 Unauthorized"
  std::string body;        // at most the first 1024 bytes
  Error bodyErr;           // reading the body failed
};

struct WebsocketDialResult {
  WebSocketPtr ws;
  Error err;  // wraps errors::BadHandshake() when the server answered without 101
  std::optional<HandshakeResponse> response;
  http::fields upgradeHeaders;  // the headers of the server's 101
};

// Per-stream credit at the handshake, dialling side: the request header that announces it
// (nothing when the settings switch it off), and whether the server's 101 accepted it.
void AnnounceStreamCredit(http::fields& requestHeaders, const Settings& settings);
bool StreamCreditAccepted(const WebsocketDialResult& dialed, const Settings& settings);

// Dials a ws:// or wss:// URL with extra request headers (RFC 6455 client handshake). The
// websocket's executor is a new strand on ex.
asio::awaitable<WebsocketDialResult> DialWebsocket(asio::any_io_executor ex, const WebsocketDialer& dialer,
                                                   std::string url, const http::fields& headers);

using OnConnect = std::function<asio::awaitable<Error>(ContextPtr ctx, SessionPtr session)>;

// One attempt, one session; logs "Tethermux proxy error" and waits settings.retryWait (5 s)
// after a failure. The session gets the settings; without a dialer, so does the handshake
// timeout.
asio::awaitable<Error> ClientConnect(ContextPtr ctx, std::string url, http::fields headers,
                                     const WebsocketDialer* dialer, ConnectAuthorizer auth,
                                     OnConnect onConnect, Settings settings = {});
asio::awaitable<Error> ConnectToProxy(ContextPtr ctx, std::string url, http::fields headers,
                                      ConnectAuthorizer auth, const WebsocketDialer* dialer,
                                      OnConnect onConnect, Settings settings = {});

}  // namespace zephlin::mux
