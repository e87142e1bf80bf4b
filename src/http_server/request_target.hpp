#pragma once
// The request target of a request line split into the parts the handlers route on.

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

namespace zephlin::http_server {

// What the request line asked for. Empty for CONNECT, whose target is an authority.
struct RequestTarget {
  // The percent-decoded path ("/a b") and the path as written on the request line ("/a%20b").
  std::string path;
  std::string rawPath;
  std::string rawQuery;  // without the "?"
  bool hasQuery = false;
  // Scheme and authority when the request line carried an absolute URL; empty otherwise.
  std::string absoluteScheme;
  std::string absoluteHost;
};

// Splits a request target in origin form ("/p?q"), absolute form ("http://h/p?q") or asterisk
// form ("*", OPTIONS only). Empty when the target is malformed: missing, or an absolute URL
// without a host. Path and query are taken as written: raw bytes such as [ ] { } | ^ " or
// non-ASCII ones pass, and a "%" that starts no escape stays a "%" in the decoded path.
std::optional<RequestTarget> ParseRequestTarget(boost::beast::http::verb method, std::string_view target);

}  // namespace zephlin::http_server
