#include "http_server/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include "http_server/texts.hpp"
#include "net/http_request.hpp"

namespace zephlin::http_server {

namespace http = boost::beast::http;

std::string StatusText(unsigned status) {
  auto reason = http::obsolete_reason(http::int_to_status(status));
  // Beast gives this placeholder for a number it does not know; without the check it would stand
  // in the status line.
  if (reason == "<unknown-status>" || reason.empty()) return texts::kUnknownStatusReason + std::to_string(status);
  return std::string(reason);
}

bool BodyForbidden(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void SerializeHead(std::string& out, unsigned status, const http::fields& f) {
  const std::string reason = StatusText(status);
  // Room for the whole head at once: it is written piece by piece.
  out.reserve(out.size() + 16 + reason.size() + FieldsAndEndSize(f));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  AppendFieldsAndEnd(out, f);
}

}  // namespace zephlin::http_server
