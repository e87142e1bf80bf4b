/*
 * Decides whether a request goes through a proxy, and which one. The chooser holds an immutable
 * configuration and passes each request to ProxyFor, which picks the proxy text by scheme, parses
 * it, applies the CGI rule and then asks UseProxy whether the host is exempt. No proxy with no
 * error means a direct connection. Nothing is changed after construction, so the chooser may be
 * called from several threads.
 */
#include "tunnel_client/proxy_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "net/tcp_stream.hpp"
#include "net/text.hpp"
#include "log/log.hpp"
#include "tunnel_client/texts.hpp"

namespace zephlin::tunnel_client {

namespace urls = boost::urls;
namespace ip = boost::asio::ip;

const Error& CgiProxyRefused() {
  static const Error e = Error::New(texts::kCgiProxyRefused);
  return e;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An IP address with IPv4-mapped IPv6 addresses folded to IPv4, so ::ffff:10.0.0.1 and
// 10.0.0.1 are the same host.
std::optional<ip::address> ParseIp(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

// Most significant byte first, 4 or 16 of them, which lets Contains compare prefixes from the
// front.
std::vector<unsigned char> Bytes(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

struct Cidr {
  ip::address network;
  unsigned bits = 0;
  bool Contains(const ip::address& a) const {
    if (a.is_v4() != network.is_v4()) return false;
    auto x = Bytes(a), y = Bytes(network);
    unsigned full = bits / 8, rest = bits % 8;
    if (!std::equal(x.begin(), x.begin() + full, y.begin())) return false;
    // This return also keeps x[full] in range: for an IPv4 /32, full is 4, one past the last byte.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (x[full] & mask) == (y[full] & mask);
  }
};

std::optional<Cidr> ParseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto bitsText = text.substr(slash + 1);
  // At most three digits reach stoul below, so it can neither throw nor overflow.
  if (bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // A CIDR network is written plainly, never as an IPv4-mapped form of the other family.
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  unsigned bits = static_cast<unsigned>(std::stoul(std::string(bitsText)));
  if (bits > (a.is_v4() ? 32u : 128u)) return std::nullopt;
  return Cidr{a, bits};
}

bool IsLoopback(const ip::address& a) {
  return a.is_v4() ? a.to_v4().is_loopback() : a.to_v6().is_loopback();
}

bool ParseUsable(std::string_view text, urls::url& out) {
  auto r = urls::parse_uri(text);
  if (!r || !r->has_scheme() || r->encoded_host().empty()) return false;
  out = urls::url(*r);
  return true;
}

}  // namespace

std::optional<urls::url> ParseProxy(std::string_view text) {
  if (text.empty()) return std::nullopt;
  urls::url u;
  if (ParseUsable(text, u)) return u;
  if (ParseUsable("http://" + std::string(text), u)) return u;
  return std::nullopt;
}

bool UseProxy(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = Lower(TrimSpace(hostIn));
  if (host.empty()) return true;
  if (host == "localhost") return false;
  auto hostIp = ParseIp(host);
  if (hostIp && IsLoopback(*hostIp)) return false;

  std::string_view rest = noProxy;
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma, substr takes the whole remainder, so the last entry needs no
    // special case.
    std::string entry = Lower(TrimSpace(rest.substr(0, comma)));
    if (!entry.empty()) {
      if (entry == "*") return false;
      // An entry that parses as a CIDR is tested only against IP hosts and is never tried as a
      // name.
      if (auto cidr = ParseCidr(entry)) {
        if (hostIp && cidr->Contains(*hostIp)) return false;
      } else {
        std::string ehost, eport;
        // When no port can be split off, the whole entry is the host and the empty port matches
        // every port.
        if (!SplitHostPort(entry, ehost, eport)) {
          ehost = entry;
          eport.clear();
        }
        if (ehost.size() >= 2 && ehost.front() == '[' && ehost.back() == ']') {
          ehost = ehost.substr(1, ehost.size() - 2);
        }
        const bool portOk = eport.empty() || eport == port;
        if (auto eip = ParseIp(ehost)) {
          if (hostIp && *eip == *hostIp && portOk) return false;
        } else if (!ehost.empty()) {
          // "example.com" covers the domain and its subdomains; ".example.com" and
          // "*.example.com" only the subdomains.
          bool matchHost = true;
          // Dropping the star turns "*.example.com" into ".example.com", and at least the dot
          // remains for front() to read.
          if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
          if (ehost.front() == '.') {
            matchHost = false;
          } else {
            ehost.insert(0, ".");
          }
          bool suffix = host.size() >= ehost.size() &&
                        host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
          if ((suffix || (matchHost && host == std::string_view(ehost).substr(1))) && portOk)
            return false;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

std::pair<std::optional<urls::url>, Error> ProxyConfig::ProxyFor(const urls::url& requestUrl) const {
  std::optional<urls::url> proxy;
  const std::string* text = nullptr;
  if (requestUrl.scheme() == "https") {
    text = &httpsProxy;
  } else if (requestUrl.scheme() == "http") {
    text = &httpProxy;
  }
  if (text) {
    proxy = ParseProxy(*text);
    // An unparsable text is logged and then treated as no proxy; an empty one is simply unset.
    if (!proxy && !text->empty()) {
      log::Root().With(texts::kProxyField, *text).Warn(texts::kProxyNotUrl);
    }
  }
  // This comes before the no-proxy list, so in a CGI environment even an exempt host gets the
  // error. Requests with scheme "https" are not affected.
  if (proxy && cgi && requestUrl.scheme() == "http") return {std::nullopt, CgiProxyRefused()};
  if (!proxy) return {std::nullopt, {}};

  std::string host;
  // host() would keep the brackets of an IPv6 literal, and UseProxy could not parse it as an
  // address.
  if (requestUrl.host_type() == urls::host_type::ipv6) {
    host = requestUrl.host_ipv6_address().to_string();
  } else {
    host = requestUrl.host();
  }
  // The scheme's default port is filled in so that an entry such as "example.com:443" also matches
  // an https URL that names no port.
  std::string port = requestUrl.has_port() && !requestUrl.port().empty()
                         ? std::string(requestUrl.port())
                         : (requestUrl.scheme() == "https" ? "443" : "80");
  if (!UseProxy(noProxy, host, port)) return {std::nullopt, {}};
  return {std::move(proxy), {}};
}

ProxyChooser ProxyConfigFromExplicitParameters(std::string httpProxy, std::string httpsProxy,
                                               std::string noProxy) {
  // An unset and an empty variable both mean that this is not a CGI process.
  const char* method = std::getenv(texts::kRequestMethodVar);
  auto cfg = std::make_shared<const ProxyConfig>(ProxyConfig{
      std::move(httpProxy), std::move(httpsProxy), std::move(noProxy), method && *method});
  // Copies of the chooser share one configuration, which lives as long as the last of them.
  return [cfg](const urls::url& requestUrl) { return cfg->ProxyFor(requestUrl); };
}

}  // namespace zephlin::tunnel_client
