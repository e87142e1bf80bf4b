#include "proxy/header_rules.hpp"

#include <limits>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/url/parse.hpp>

#include "net/tcp_stream.hpp"
#include "net/text.hpp"
#include "proxy/texts.hpp"

namespace zephlin::proxy {

void RemoveHopByHopHeaders(http::fields& f) {
  boost::container::small_vector<std::string, 4> named;  // few, short: no allocation
  auto range = f.equal_range(http::field::connection);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      auto item = TrimOws(v.substr(0, comma));
      if (!item.empty()) named.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& n : named) f.erase(n);
  for (std::string_view h : texts::kHopByHopHeaders) f.erase(h);
}

void AppendForwardedFor(http::fields& f, const std::string& remoteAddr) {
  std::string host, port;
  std::string ip = SplitHostPort(remoteAddr, host, port) ? host : remoteAddr;
  if (ip.empty()) return;
  std::string prior;
  auto range = f.equal_range(texts::kForwardedForHeader);
  for (auto it = range.first; it != range.second; ++it) {
    if (!prior.empty()) prior += ", ";
    prior += it->value();
  }
  // Replaces all earlier lines with one: lines "a" and "b" plus client c become "a, b, c".
  f.set(texts::kForwardedForHeader, prior.empty() ? ip : prior + ", " + ip);
}

bool BuildLocation(const std::string& scheme, const std::string& host, const std::string& requestUri,
                   std::string& location) {
  std::string text = scheme + "://" + host + requestUri;
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u || !u->has_authority() || u->has_userinfo()) return false;
  // The Host must be the whole authority: "a/b" or "a?b" would move bytes into the path.
  if (u->encoded_host_and_port() != host) return false;
  // A Host of "h:" passes the comparison above, colon included, so the empty port is refused here.
  if (u->has_port() && u->port().empty()) return false;
  location = std::string(u->buffer());
  return true;
}

bool IsPlainAuthority(std::string_view host) {
  std::size_t i = 0;
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '~';
  };
  while (i < host.size() && nameChar(host[i])) ++i;
  if (i == 0) return false;
  if (i == host.size()) return true;
  if (host[i] != ':' || ++i == host.size()) return false;
  for (; i < host.size(); ++i) {
    if (host[i] < '0' || host[i] > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + digit could wrap: after 1844674407370955161 a
    // digit 5 still fits, a 6 is refused.
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace zephlin::proxy
