#pragma once
// A request as the connection reads it from the bytes it buffered: the head found, checked and
// parsed, then the body decoded in the pieces the connection hands over. No sockets: the
// connection reads and drops bytes, this decides what they mean.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http_server/request_checks.hpp"
#include "http_server/request_target.hpp"

namespace zephlin::http_server {

// What the bytes buffered so far hold of the next request head.
struct HeadScan {
  std::size_t skip = 0;  // empty lines in front of the request line, to be dropped
  HeadEnd end;           // in the bytes after those lines
};

// Looks for the head in `buffered`, whose first `scanned` bytes were looked at already (that
// count no longer holds once lines are skipped). A request target over maxTarget bytes is
// refused as soon as that many have arrived; 0: no limit.
HeadScan ScanHead(std::string_view buffered, std::size_t scanned, std::size_t maxTarget);

// A head that passed ParseHead: fields with one Content-Length at most, and the split target.
struct ParsedHead {
  http::request_header<> fields;
  RequestTarget target;
  bool keepAlive = true;  // as the head asks, read before the framing is checked
  std::size_t used = 0;   // bytes the parser took: the whole head
};

// One piece of body decoding.
struct BodyPiece {
  std::size_t used = 0;    // bytes taken from the input
  std::size_t filled = 0;  // body bytes written to the output
  boost::beast::error_code ec;  // broken framing; running short of input or output is none
};

// One request's parser, from its head to the end of its body.
class RequestParser {
 public:
  RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Checks and parses `head`, the bytes up to and with the blank line that ends it. maxFields
  // bounds the field lines (0: no bound). On a refusal `out` may hold part of the head.
  HeadVerdict ParseHead(std::string_view head, std::size_t maxFields, ParsedHead& out);

  // Decodes body bytes from `in` into `out`. With an empty `out`, only framing (a chunk header)
  // is read.
  BodyPiece PutBody(std::string_view in, boost::asio::mutable_buffer out);

  // After ParseHead: checks the chunk header that came with the head, before the request goes
  // anywhere; `used` is what it took from `in`.
  HeadVerdict CheckFirstChunk(std::string_view in, std::size_t& used);

  bool Done() const { return parser_.is_done(); }
  bool Chunked() const { return parser_.chunked(); }

 private:
  http::request_parser<http::buffer_body> parser_;
  // The parser keeps a reference to its chunk callback, so it lives here.
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> onChunk_;
};

}  // namespace zephlin::http_server
