#pragma once
// Tunnels through a proxy to a target address: HTTP CONNECT for http:// and https:// proxy URLs
// (TLS to the proxy first for https://), SOCKS5 (RFC 1928, username/password of RFC 1929) for
// socks5:// and socks5h://. The raw connection to the proxy comes from a caller's dial
// function, so tracing wrappers see the proxy traffic too.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url_view.hpp>

#include "net/byte_stream.hpp"

namespace zephlin::tunnel_client {

// Opens a raw connection to "host:port".
using NetDial = std::function<asio::awaitable<DialResult>(std::string address, Deadline deadline)>;

struct ProxyDialOptions {
  // TLS to an https:// proxy: the system roots and the proxy's host name are checked unless a
  // context is given.
  std::shared_ptr<asio::ssl::context> tls;
};

// Connects to the proxy with netDial and asks it for a tunnel to targetAddress ("host:port").
// The whole exchange honours the deadline (zero: none) and cancellation of the awaiting
// coroutine; on failure the proxy connection is closed. Credentials come from the proxy URL's
// user information. The returned stream carries the target's bytes.
asio::awaitable<DialResult> DialThroughProxy(const NetDial& netDial, boost::urls::url_view proxyUrl,
                                             std::string targetAddress, Deadline deadline,
                                             const ProxyDialOptions& options = {});

}  // namespace zephlin::tunnel_client
