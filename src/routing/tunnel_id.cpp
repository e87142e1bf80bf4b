/*
 * Takes the text before a host's first dot: "abc.example.com" gives "abc", ".com" an empty string.
 */
#include "routing/tunnel_id.hpp"

namespace zephlin::routing {

std::optional<std::string> GetTunnelId(std::string_view host) {
  auto dot = host.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(host.substr(0, dot));
}

}  // namespace zephlin::routing
