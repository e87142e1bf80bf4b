/*
 * Looks up header fields by name and searches their comma-separated values for a token, ignoring
 * case. Both HeaderHasToken overloads share one list parser.
 */
#include <boost/algorithm/string/predicate.hpp>

#include "net/http_request.hpp"

namespace zephlin {

namespace {
bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // For "keep-alive, Upgrade" the comma is at 10: the first item is "keep-alive", then 11
    // characters go and " Upgrade" is trimmed. Without a comma, npos makes substr take the rest.
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (boost::algorithm::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}
}  // namespace

std::string FirstValue(const http::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : std::string(it->value());
}

bool HeaderHasToken(const http::fields& fields, http::field name, std::string_view token) {
  // A field may occur on several lines, so each occurrence is searched.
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
