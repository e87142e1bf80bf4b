#pragma once
// The header rules of a proxied exchange: hop-by-hop headers dropped, the client appended to
// X-Forwarded-For, the request's location checked, the response's announced length read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace zephlin::proxy {

namespace http = boost::beast::http;

// Drops the hop-by-hop headers: Connection and every header it names, Keep-Alive,
// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding and
// Upgrade.
void RemoveHopByHopHeaders(http::fields& f);

// Appends the client's IP (from "ip:port") to X-Forwarded-For, joining earlier values with ", ".
void AppendForwardedFor(http::fields& f, const std::string& remoteAddr);

// The location of a proxied request: scheme, Host and the request's path and query, written out
// and parsed back. False when the Host cannot stand as the URL's authority.
bool BuildLocation(const std::string& scheme, const std::string& host, const std::string& requestUri,
                   std::string& location);
// Whether host is a plain name or address with an optional port: letters, digits, '.', '-', '_'
// and '~', then ':' and digits. Every such Host can stand as an authority (BuildLocation
// accepts it); false says nothing either way.
bool IsPlainAuthority(std::string_view host);

// A Content-Length value: one or more decimal digits and nothing else (no sign, no white space,
// no list). None for anything else, and for a value beyond 64 bits.
std::optional<std::uint64_t> ParseContentLength(std::string_view value);

}  // namespace zephlin::proxy
