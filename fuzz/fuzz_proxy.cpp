// The tunnel client's proxy choice: the proxy texts from flags or the environment, the no-proxy
// list, and the tunnel URL they are applied to. The input is split at newlines into the HTTP
// proxy, the HTTPS proxy, the no-proxy list, a host and port, and the request URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>

#include "tunnel_client/proxy_config.hpp"

using namespace zephlin::tunnel_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  while (parts.size() < 5) {
    auto nl = in.find('\n');
    parts.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) {
      in = {};
    } else {
      in.remove_prefix(nl + 1);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (auto u = ParseProxy(parts[i])) {
      if (u->host().empty() && u->scheme().empty()) std::abort();
    }
  }
  std::string_view hostPort = parts[3];
  auto colon = hostPort.rfind(':');
  std::string_view host = hostPort.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon + 1);
  const bool viaProxy = UseProxy(parts[2], host, port);
  // Loopback is always reached directly.
  if ((host == "localhost" || host == "127.0.0.1" || host == "::1") && viaProxy) std::abort();

  ProxyConfig config{parts[0], parts[1], parts[2], false};
  if (auto url = boost::urls::parse_uri(parts[4])) {
    boost::urls::url u(*url);
    (void)config.ProxyFor(u);
    config.cgi = true;
    (void)config.ProxyFor(u);
  }
  return 0;
}
