#pragma once
// The handler side of zephlin's HTTP/1.1 server, as seen by the handlers of the multiplexer
// endpoint and the control API: a parsed request head and a buffered response writer that can
// hand the connection over for an upgrade.

#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "net/byte_stream.hpp"

namespace zephlin {

namespace http = boost::beast::http;

// One incoming request: its head, and where it came from. The body, if any, is not here;
// handlers that need it get it from the server's streaming interface.
struct HttpRequest {
  http::request_header<> head;
  std::string remoteAddr;  // "ip:port" of the peer
};

// A response being built by a handler. Nothing is sent before the handler returns, except
// through Hijack. The status line counts once: after WriteHeader (or the first Write, which
// implies 200) a second WriteHeader changes nothing, while Write keeps appending to the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual http::fields& Header() = 0;
  virtual void WriteHeader(unsigned status) = 0;
  virtual void Write(std::string_view data) = 0;
  // True once the status line is fixed.
  virtual bool HeaderWritten() const = 0;
  // Takes the connection over for an upgrade: the raw stream and any bytes that were read past
  // the request head. Afterwards the server writes nothing more on that connection and leaves
  // closing it to the new owner. Fails when the connection cannot be taken over.
  virtual Error Hijack(std::shared_ptr<ByteStream>& stream, std::string& buffered) = 0;
};

// A request head as it goes on the wire: request line (HTTP/1.0 for version 10, else HTTP/1.1),
// the fields as they stand, the blank line.
std::string SerializeRequestHead(const http::request_header<>& head);
// The fields of a head as they go on the wire, then the blank line that ends it; and the bytes
// that takes.
void AppendFieldsAndEnd(std::string& out, const http::fields& fields);
std::size_t FieldsAndEndSize(const http::fields& fields);

// The first value of header `name` (matched without regard to case), or "" when it is absent.
std::string FirstValue(const http::fields& fields, std::string_view name);

// Case-insensitive search for a token in a comma-separated header value list (as in
// "Connection: keep-alive, Upgrade").
bool HeaderHasToken(const http::fields& fields, http::field name, std::string_view token);
bool HeaderHasToken(const http::fields& fields, std::string_view name, std::string_view token);

}  // namespace zephlin
