// The headers of a tunnel handshake as the route table reads them (the client id, one upstream
// header per mapping, the two option headers, a CA certificate), and the client's --upstream
// text as it becomes the upstream map. The input is read as header lines "Name: value"; the
// upstream map is built from the whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "cli/client_command.hpp"
#include "log/log.hpp"
#include "routing/router.hpp"
#include "routing/tunnel_id.hpp"

namespace http = boost::beast::http;
using namespace zephlin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::Level::Panic);
  // An https target loads the system's trusted roots for its transport, which takes longer than
  // everything else here together; an empty pool keeps the run on the headers' own bytes.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto map = cli::BuildUpstreamMap(std::string(in));
  for (const auto& [domain, target] : map) {
    if (target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0) std::abort();
    (void)routing::StripUrl(target);
    (void)routing::GetTunnelId(domain);
  }

  http::fields fields;
  std::string_view rest = in;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Beast refuses names and values that could not be on the wire; so does any real parser.
    bool ok = true;
    for (char c : name) ok = ok && c > ' ' && c < 127 && c != ':';
    for (char c : value) ok = ok && c != '\r' && c != '\n' && c != '\0';
    if (!ok) continue;
    fields.insert(name, value);
  }

  routing::Router router;
  auto targets = router.GetTargets(fields);
  for (const auto& t : targets) {
    (void)routing::StripUrl(t.target);
    (void)routing::GetTunnelId(t.domain);
  }
  (void)router.GetRoutingAwareLogger(fields);
  const std::string id = router.Add(fields);
  if (id.empty() != (router.GetNumberOfActiveConnections() == 0)) std::abort();
  http::fields request = fields;
  (void)router.Lookup(request);
  router.Remove(fields);
  if (router.GetNumberOfActiveConnections() != 0) std::abort();
  if (!router.GetActiveDomains().empty()) std::abort();
  return 0;
}
