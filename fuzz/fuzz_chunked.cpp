// The chunked body decoder as the HTTP server runs it: a fixed chunked request head, then the
// input as the body, in pieces whose size the input's first byte sets, with the server's chunk
// extension check. The decoded bytes can never outnumber the encoded ones, and a body the
// decoder finishes must decode the same whatever the piece size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http_server/request_checks.hpp"

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kHead = "POST /upload HTTP/1.1\r\nHost: example\r\nTransfer-Encoding: chunked\r\n\r\n";

// Decodes body in pieces of `piece` bytes; returns whether the body ended, and its bytes.
bool Decode(std::string_view body, std::size_t piece, std::string& decoded) {
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto onChunk = [](std::uint64_t, boost::beast::string_view ext, boost::beast::error_code& ec) {
    if (!zephlin::http_server::ChunkExtensionIsSafe(ext)) ec = http::error::bad_chunk_extension;
  };
  parser.on_chunk_header(onChunk);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(kHead.data(), kHead.size()), ec);
  if (ec || !parser.is_header_done() || !parser.chunked()) std::abort();
  std::string pending;  // bytes the parser did not take yet, as a connection's buffer holds them
  char out[1024];
  bool progress = true;
  while (!parser.is_done()) {
    std::string_view next = body.substr(0, piece);
    // With nothing new to give and nothing taken last time, the body wants more than there is.
    if (next.empty() && !progress) return false;
    pending.append(next);
    body.remove_prefix(next.size());
    parser.get().body().data = out;
    parser.get().body().size = sizeof out;
    auto n = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    const std::size_t produced = sizeof out - parser.get().body().size;
    decoded.append(out, produced);
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    if (ec) return false;
    pending.erase(0, n);
    progress = n > 0 || produced > 0;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0] % 64) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string small, whole;
  const bool doneSmall = Decode(body, piece, small);
  const bool doneWhole = Decode(body, body.size() + 1, whole);
  if (small.size() > body.size() || whole.size() > body.size()) std::abort();
  if (doneSmall && doneWhole && small != whole) std::abort();
  if (doneSmall != doneWhole) std::abort();
  return 0;
}
