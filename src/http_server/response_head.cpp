#include "http_server/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include "http_server/texts.hpp"

namespace zephlin::http_server {

namespace http = boost::beast::http;

std::string StatusText(unsigned status) {
  auto reason = http::obsolete_reason(http::int_to_status(status));
  if (reason == "<unknown-status>" || reason.empty()) return texts::kUnknownStatusReason + std::to_string(status);
  return std::string(reason);
}

bool BodyForbidden(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void SerializeHead(std::string& out, unsigned status, const http::fields& f) {
  // Room for the whole head at once: it is written field by field.
  std::size_t size = 32 + StatusText(status).size();
  for (const auto& field : f) size += field.name_string().size() + field.value().size() + 4;
  out.reserve(out.size() + size);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += StatusText(status);
  out += "\r\n";
  for (const auto& field : f) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace zephlin::http_server
