#pragma once
// The tunnel client's proxy chooser: which proxy, if any, the websocket dial goes through,
// after the common HTTP_PROXY / HTTPS_PROXY / NO_PROXY conventions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url.hpp>

#include "net/error.hpp"

namespace zephlin::tunnel_client {

// (request URL, scheme "http" for ws:// and "https" for wss://) → proxy URL or none. An error
// fails the dial.
using ProxyChooser =
    std::function<std::pair<std::optional<boost::urls::url>, Error>(const boost::urls::url& requestUrl)>;

// The three proxy texts as given, and whether the process runs as a CGI script.
struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  bool cgi = false;

  // Evaluates the configuration for one request; thread-safe (reads only).
  std::pair<std::optional<boost::urls::url>, Error> ProxyFor(const boost::urls::url& requestUrl) const;
};

// Reads REQUEST_METHOD once (the CGI flag) and returns a chooser over the three texts.
ProxyChooser ProxyConfigFromExplicitParameters(std::string httpProxy, std::string httpsProxy,
                                               std::string noProxy);

// A proxy text as a URL: as written when it has a scheme and a host, else with "http://" in
// front; none when it is empty or neither form is usable.
std::optional<boost::urls::url> ParseProxy(std::string_view text);

// False when host:port is reached directly: localhost, loopback addresses, or a match in the
// comma-separated no-proxy list. host is a name or an IP address without brackets.
bool UseProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// The error of a plain-HTTP dial with an HTTP proxy configured inside a CGI environment, where
// HTTP_PROXY may come from the request's "Proxy:" header.
const Error& CgiProxyRefused();

}  // namespace zephlin::tunnel_client
