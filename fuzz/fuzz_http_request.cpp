// A public request as the HTTP server reads it: empty lines skipped, the head found and checked
// line by line, parsed, its framing and target checked, then the rest fed to the body parser in
// pieces whose sizes the input chooses. No step may crash, and what the checks accept must be
// self-consistent: one body framing, a body never longer than the bytes that came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http_server/request_checks.hpp"
#include "http_server/request_target.hpp"

namespace http = boost::beast::http;
using namespace zephlin::http_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the piece size of the body reads (1..256).
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  in.remove_prefix(LeadingEmptyLines(in));
  // The server scans the head as it arrives; scanning from the middle must find the same end.
  auto end = FindHeadEnd(in, 0);
  if (!end.NeedsMore() && in.size() > 1) {
    auto again = FindHeadEnd(in, in.size() / 2 < end.length ? in.size() / 2 : 0);
    if (end.verdict.Accepted() && again.verdict.Accepted() && again.length != end.length) std::abort();
  }
  if (!end.verdict.Accepted() || end.NeedsMore()) return 0;
  if (end.length > in.size()) std::abort();
  const std::string_view head = in.substr(0, end.length);
  if (!CheckFieldLines(head).Accepted()) return 0;

  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 16));
  parser.body_limit(boost::none);
  auto onChunk = [](std::uint64_t, boost::beast::string_view ext, boost::beast::error_code& ec) {
    if (!ChunkExtensionIsSafe(ext)) ec = http::error::bad_chunk_extension;
  };
  parser.on_chunk_header(onChunk);
  boost::beast::error_code ec;
  auto used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  if (used != head.size()) std::abort();

  auto fields = parser.get().base();
  (void)ServedVersion(fields.version());
  if (!CheckFraming(fields).Accepted()) return 0;
  CollapseContentLength(fields);
  if (fields.count(http::field::content_length) > 1) std::abort();
  if (fields.count(http::field::content_length) && fields.count(http::field::transfer_encoding)) std::abort();
  auto target = ParseRequestTarget(fields.method(), fields.target());
  if (!target) return 0;
  (void)target->path.size();

  // The body, in pieces, as the connection reads it.
  std::string_view body = in.substr(end.length);
  char out[4096];
  std::size_t delivered = 0;
  while (!parser.is_done()) {
    std::string_view chunk = body.substr(0, piece);
    parser.get().body().data = out;
    parser.get().body().size = sizeof out;
    auto n = parser.put(boost::asio::buffer(chunk.data(), chunk.size()), ec);
    delivered += sizeof out - parser.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    if (n == 0 && chunk.empty()) break;  // the body wants more than the input holds
    if (n > chunk.size()) std::abort();
    body.remove_prefix(n);
    if (n == 0) {
      // Nothing taken from a non-empty piece: the parser needs a larger view.
      std::string_view all = body;
      parser.get().body().data = out;
      parser.get().body().size = sizeof out;
      n = parser.put(boost::asio::buffer(all.data(), all.size()), ec);
      delivered += sizeof out - parser.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec || n == 0) break;
      body.remove_prefix(n);
    }
  }
  if (delivered > in.size()) std::abort();
  return 0;
}
