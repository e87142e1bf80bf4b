#pragma once
// The wrapping layers of the reverse proxy (on unless the server disables them): forwarded
// headers on the request; CORS headers removed, Location normalised and HTML start tags
// rewritten on the response.

#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/message.hpp>

#include "net/error.hpp"

namespace zephlin::proxy {

namespace http = boost::beast::http;

// Sets X-Forwarded-Uri (clean escaped path, trailing "/" kept). When the public request line
// carried an absolute URL (absoluteScheme/absoluteHost non-empty), also X-Forwarded-Host and
// X-Forwarded-Proto.
void WrapRequest(http::request_header<>& outgoing, std::string_view escapedPath,
                 std::string_view absoluteScheme, std::string_view absoluteHost);

// Removes the four Access-Control-Allow-* headers and normalises Location. An unparseable
// Location gives "error trying to parse Location header: %v".
Error WrapResponseHeaders(http::response_header<>& response);

// True when the response is HTML to rewrite: no Location, Content-Type text/html, and a
// content encoding of none, gzip or deflate.
bool NeedsHtmlRewrite(const http::response_header<>& response);

// Rewrites a whole HTML body as received (still encoded per contentEncoding: "", "gzip" or
// "deflate"); returns the new body in the same encoding.
std::pair<std::string, Error> RewriteHtmlBody(std::string_view body, std::string_view contentEncoding);

// Normalises a URL reference the way Location and URL-bearing attributes are normalised
// (parse, write back); false when it does not parse.
bool NormalizeUrl(std::string_view in, std::string& out);
// The same, with the parse error ("parse \"<url>\": <reason>") when it does not parse.
Error NormalizeUrlError(std::string_view in, std::string& out);

// The X-Forwarded-Uri value for an escaped request path: cleaned, trailing "/" kept.
std::string ForwardedUri(std::string_view escapedPath);

}  // namespace zephlin::proxy
