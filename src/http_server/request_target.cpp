#include "http_server/request_target.hpp"

#include <boost/url/parse.hpp>

namespace zephlin::http_server {

namespace http = boost::beast::http;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes. A "%" that does not start one stays as it is: clients send such paths
// ("/100%", "/%zz") and the upstream, not this server, decides what they mean.
std::string PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi = -1, lo = -1;
    if (in[i] == '%' && i + 2 < in.size()) {
      hi = HexValue(in[i + 1]);
      lo = HexValue(in[i + 2]);
    }
    if (hi < 0 || lo < 0) {
      out.push_back(in[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// "/p?q": returns the path part.
std::string_view SplitOriginForm(std::string_view target, RequestTarget& t) {
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    t.hasQuery = true;
    t.rawQuery = std::string(target.substr(q + 1));
  }
  return target.substr(0, q);
}

// "http://h/p?q": returns the path part, or empty without a host. Only scheme and authority
// must be well-formed; path and query are taken as written, like those of the origin form.
std::optional<std::string_view> SplitAbsoluteForm(std::string_view target, RequestTarget& t) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto authorityEnd = target.find_first_of("/?#", sep + 3);
  auto u = boost::urls::parse_absolute_uri(target.substr(0, authorityEnd));
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  t.absoluteScheme = std::string(u->scheme());
  t.absoluteHost = std::string(u->encoded_host_and_port());
  if (authorityEnd == std::string_view::npos) return std::string_view();
  auto rest = target.substr(authorityEnd);
  rest = rest.substr(0, rest.find('#'));
  return SplitOriginForm(rest, t);
}

}  // namespace

std::optional<RequestTarget> ParseRequestTarget(http::verb method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  RequestTarget t;
  if (method == http::verb::connect) return t;
  if (target == "*") {
    if (method != http::verb::options) return std::nullopt;
    t.rawPath = "*";
    t.path = "*";
    return t;
  }
  std::optional<std::string_view> pathPart;
  if (target.front() == '/') {
    pathPart = SplitOriginForm(target, t);
  } else {
    pathPart = SplitAbsoluteForm(target, t);
    if (!pathPart) return std::nullopt;
  }
  t.rawPath = std::string(*pathPart);
  t.path = PercentDecode(*pathPart);
  return t;
}

}  // namespace zephlin::http_server
