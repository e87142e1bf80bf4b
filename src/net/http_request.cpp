/*
 * Turns a request head into its wire text and looks up header values. SerializeRequestHead writes
 * the request line and leaves the rest to AppendFieldsAndEnd, with space reserved through
 * FieldsAndEndSize, so those two must change together. Both HeaderHasToken overloads scan with
 * ListHasToken.
 */
#include <boost/algorithm/string/predicate.hpp>

#include "net/http_request.hpp"

namespace zephlin {

namespace {
bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (boost::algorithm::iequals(item, token)) return true;
    // The last item has no comma; without this exit npos + 1 would wrap to 0, remove nothing and
    // loop forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}
}  // namespace

std::string SerializeRequestHead(const http::request_header<>& head) {
  std::string out;
  // 12 is two spaces, the eight characters of "HTTP/1.1" and CRLF.
  out.reserve(head.method_string().size() + head.target().size() + 12 + FieldsAndEndSize(head));
  out += head.method_string();
  out += ' ';
  out += head.target();
  out += head.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  AppendFieldsAndEnd(out, head);
  return out;
}

void AppendFieldsAndEnd(std::string& out, const http::fields& fields) {
  for (const auto& f : fields) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
}

std::size_t FieldsAndEndSize(const http::fields& fields) {
  // Starts with the blank line's CRLF; each field adds 4 for ": " and its own CRLF, so "Host: a"
  // counts 4 + 1 + 4 = 9.
  std::size_t size = 2;
  for (const auto& f : fields) size += f.name_string().size() + f.value().size() + 4;
  return size;
}

std::string FirstValue(const http::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : std::string(it->value());
}

bool HeaderHasToken(const http::fields& fields, http::field name, std::string_view token) {
  // A field may be repeated on several lines, so each one's list is searched.
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    if (ListHasToken(it->value(), token)) return true;
  }
  return false;
}

bool HeaderHasToken(const http::fields& fields, std::string_view name, std::string_view token) {
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    if (ListHasToken(it->value(), token)) return true;
  }
  return false;
}

}  // namespace zephlin
