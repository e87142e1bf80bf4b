#pragma once
// The clean form of request paths, which the path router redirects to.

#include <string>
#include <string_view>

namespace zephlin::http_server {

// The cleaned form of a request path: leading "/", no "." or ".." segments, no repeated
// slashes, a trailing slash kept; "/" for an empty path.
std::string CleanPath(std::string_view path);

// A decoded path percent-escaped again for a Location header: letters, digits and
// "-_.~$&+,/:;=@" stay as they are.
std::string EscapePath(std::string_view path);

}  // namespace zephlin::http_server
