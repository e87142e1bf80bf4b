#pragma once
// The route table: which connected tunnel client serves which domain, and the cached upstream
// transports that reach each announced target through its client's tunnel.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_request.hpp"
#include "log/log.hpp"
#include "routing/transport.hpp"
#include "mux/endpoint.hpp"

namespace zephlin::routing {

struct Target {
  std::string id;
  std::string domain;
  std::string target;
  bool rewriteHost = false;
  bool disableCertificateCheck = false;
};

struct Route {
  std::string ID;
  std::string Scheme;
  std::shared_ptr<Transport> transport;
};

// Reads the two boolean handshake headers ("1", "t", "T", "TRUE", "true", "True" are true).
bool ParseBool(std::string_view v);

class Router {
 public:
  std::vector<Target> GetTargets(const http::fields& headers) const;
  // Registers the handshake's mappings; returns the client id, or "" when nothing was registered.
  std::string Add(const http::fields& headers);
  // Also releases the client's transports (their idle connections close, the cache drops them).
  void Remove(const http::fields& headers);
  // The route for a public request, by Host: the exact Host first, then (with
  // MatchHostWithoutPort) the Host without its port, then the default route. May rewrite Host
  // and drop X-Tunnel-Ca-Certificate.
  std::optional<Route> Lookup(http::fields& headers);
  std::vector<std::string> GetActiveDomains() const;
  std::size_t GetNumberOfActiveConnections() const;
  log::Entry GetRoutingAwareLogger(const http::fields& headers) const;

  // Cached transports (for tests of their release).
  std::size_t TransportCount() const;

  // Set once by the tunnel server before it accepts tunnels.
  std::shared_ptr<mux::Endpoint> Server;
  // Lets "app.example:8000" find a registration of "app.example" when nothing is registered
  // under the whole Host. Set before the server accepts requests.
  bool MatchHostWithoutPort = false;
  // Idle keep-alive connections each new transport keeps per upstream.
  std::size_t MaxIdlePerUpstream = kDefaultMaxIdlePerUpstream;

 private:
  std::pair<std::string, std::shared_ptr<Transport>> GetTransport(const std::string& id, const std::string& target,
                                                                  http::fields& headers, bool rewriteHost,
                                                                  bool disableCertificateCheck);
  mutable std::shared_mutex mu_;
  std::optional<std::map<std::string, std::vector<Target>>> domains_;
  // Per client id: the mappings of every live handshake under it, in registration order, and
  // how many such handshakes there are (the same id may connect twice).
  std::map<std::string, std::vector<Target>> clients_;
  std::map<std::string, int> registrations_;
  mutable std::shared_mutex transportMu_;
  // Keyed by (client id, target); looked up by views, so that a request copies neither.
  struct TransportKeyLess {
    using is_transparent = void;
    using View = std::pair<std::string_view, std::string_view>;
    static View AsView(const std::pair<std::string, std::string>& k) { return {k.first, k.second}; }
    static View AsView(const View& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return AsView(a) < AsView(b);
    }
  };
  std::map<std::pair<std::string, std::string>, std::pair<std::shared_ptr<Transport>, std::string>, TransportKeyLess>
      transports_;
};

// The host of a Host value without its ":port" ("[::1]:80" gives "[::1]"); nullopt when it has
// no port.
std::optional<std::string> HostWithoutPort(std::string_view host);

// Trusted roots: the system pool plus the base64 DER certificate of the header value. Contexts
// for the same roots are one shared context; the system pool is loaded once per process.
std::shared_ptr<asio::ssl::context> RootCAs(const std::string& headerValue);
// Host and port of a target URL ("http://" assumed when it has no scheme).
std::pair<std::string, Error> StripUrl(const std::string& target);

}  // namespace zephlin::routing
