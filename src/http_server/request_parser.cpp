/*
 * Takes a request from buffered bytes to a checked head and decoded body pieces. ScanHead runs as
 * bytes arrive and keeps no state of its own; once it reports a length, ParseHead takes exactly
 * that head, and CheckFirstChunk and PutBody take what follows. The Beast parser carries its
 * position through these calls, so they must come in that order, with one RequestParser for each
 * request.
 */
#include "http_server/request_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace zephlin::http_server {

HeadScan ScanHead(std::string_view buffered, std::size_t scanned, std::size_t maxTarget) {
  HeadScan scan;
  // Empty lines before a request line are ignored (RFC 9112 §2.2).
  scan.skip = LeadingEmptyLines(buffered);
  if (scan.skip) {
    buffered.remove_prefix(scan.skip);
    // The old offset counted from before the dropped lines, so the search starts again at the
    // request line.
    scanned = 0;
  }
  scan.end = FindHeadEnd(buffered, scanned);
  if (maxTarget && scan.end.verdict.Accepted()) {
    // This also runs on an incomplete head, and a refusal replaces any end already found.
    if (auto v = CheckRequestLine(buffered, maxTarget); !v.Accepted()) scan.end = HeadEnd{v, 0};
  }
  return scan;
}

RequestParser::RequestParser() {
  onChunk_ = [](std::uint64_t, boost::beast::string_view ext, boost::beast::error_code& ec) {
    if (!ChunkExtensionIsSafe(ext)) ec = http::error::bad_chunk_extension;
  };
  // The slack keeps Beast's own limit from rejecting a head that FindHeadEnd accepted at exactly
  // kMaxHeaderBytes.
  parser_.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 16));
  // Beast otherwise applies a default size limit to request bodies.
  parser_.body_limit(boost::none);
  parser_.on_chunk_header(onChunk_);
}

HeadVerdict RequestParser::ParseHead(std::string_view head, std::size_t maxFields, ParsedHead& out) {
  // Folding must be looked for in the raw bytes, since Beast joins folded lines while parsing and
  // the fields no longer show it.
  if (auto v = CheckFieldLines(head); !v.Accepted()) return v;
  if (maxFields) {
    if (auto v = CheckFieldCount(head, maxFields); !v.Accepted()) return v;
  }
  boost::beast::error_code ec;
  out.used = parser_.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser_.is_header_done()) return BadRequest();

  // Taken from the parser, not copied; what the parser reads later (the body's framing) is its
  // own state, and the connection's fate is read from the head first.
  out.keepAlive = parser_.get().keep_alive();
  out.fields = std::move(parser_.get().base());
  if (auto v = CheckFraming(out.fields); !v.Accepted()) return v;
  CollapseContentLength(out.fields);
  auto target = ParseRequestTarget(out.fields.method(), out.fields.target());
  if (!target) return BadRequest();
  out.target = std::move(*target);
  return HeadAccepted();
}

BodyPiece RequestParser::PutBody(std::string_view in, boost::asio::mutable_buffer out) {
  auto& body = parser_.get().body();
  body.data = out.size() ? out.data() : nullptr;
  body.size = out.size();
  body.more = true;
  BodyPiece piece;
  piece.used = parser_.put(boost::asio::buffer(in.data(), in.size()), piece.ec);
  // Beast lowers body.size as it writes: with 4096 bytes offered and 4000 left, 96 were filled.
  piece.filled = out.size() - body.size;
  // The parser must not keep a pointer into the caller's buffer after this call.
  body.data = nullptr;
  body.size = 0;
  if (piece.ec == http::error::need_buffer || piece.ec == http::error::need_more) piece.ec = {};
  return piece;
}

HeadVerdict RequestParser::CheckFirstChunk(std::string_view in, std::size_t& used) {
  used = 0;
  if (!parser_.chunked() || in.empty()) return HeadAccepted();
  // A chunk header that is still incomplete is accepted, because PutBody clears need_more; the
  // rest of it is checked by a later PutBody.
  auto piece = PutBody(in, {});
  used = piece.used;
  return piece.ec ? BadRequest() : HeadAccepted();
}

}  // namespace zephlin::http_server
