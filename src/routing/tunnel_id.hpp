#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::routing {
// The part of a host before its first "."; none when the host has no ".".
std::optional<std::string> GetTunnelId(std::string_view host);
}  // namespace zephlin::routing
