/*
 * Rebuilds a request path from its meaningful segments, and separately percent-escapes a path byte
 * by byte without regard to segments.
 */
#include "http_server/clean_path.hpp"

#include <cctype>
#include <vector>

namespace zephlin::http_server {

namespace {

// The segments that remain once "", "." and ".." (with the segment before it) are taken out.
std::vector<std::string_view> CleanSegments(std::string_view path) {
  // These views point into the caller's text, which must outlive them; CleanPath keeps it in a
  // local string.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto seg = path.substr(0, slash);
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string out;
  for (auto s : CleanSegments(in)) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  // "/a/b/../" becomes "/a/", but "/a/b/.." becomes "/a", as only a final slash counts.
  if (in.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // The percent sign is escaped as well, so an already escaped "%20" would turn into "%2520".
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace zephlin::http_server
