#pragma once
// The status line and header block of the server's responses.

#include <string>

#include <boost/beast/http/fields.hpp>

namespace zephlin::http_server {

// The reason phrase of `status` ("Not Found"), or "status code 599" for one without.
std::string StatusText(unsigned status);

// 1xx, 204 and 304 responses have no body, whatever their length header says.
bool BodyForbidden(unsigned status);

// Appends "HTTP/1.1 <status> <reason>", the fields and the blank line to out.
void SerializeHead(std::string& out, unsigned status, const boost::beast::http::fields& f);

}  // namespace zephlin::http_server
