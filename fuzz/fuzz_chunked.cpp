// The chunked body decoder as the HTTP server runs it: a fixed chunked request head through the
// connection's RequestParser, then the input as the body, in pieces whose size the input's first
// byte sets. The decoded bytes can never outnumber the encoded ones, and a body the decoder
// finishes must decode the same whatever the piece size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http_server/request_parser.hpp"

using namespace zephlin::http_server;

namespace {

constexpr std::string_view kHead = "POST /upload HTTP/1.1\r\nHost: example\r\nTransfer-Encoding: chunked\r\n\r\n";

// Decodes body in pieces of `piece` bytes; returns whether the body ended, and its bytes.
bool Decode(std::string_view body, std::size_t piece, std::string& decoded) {
  RequestParser parser;
  ParsedHead head;
  if (!parser.ParseHead(kHead, 0, head).Accepted() || head.used != kHead.size() || !parser.Chunked()) std::abort();
  std::string pending;  // bytes the parser did not take yet, as a connection's buffer holds them
  char out[1024];
  bool progress = true;
  while (!parser.Done()) {
    std::string_view next = body.substr(0, piece);
    // With nothing new to give and nothing taken last time, the body wants more than there is.
    if (next.empty() && !progress) return false;
    pending.append(next);
    body.remove_prefix(next.size());
    auto step = parser.PutBody(pending, boost::asio::buffer(out));
    if (step.used > pending.size() || step.filled > sizeof out) std::abort();
    decoded.append(out, step.filled);
    if (step.ec) return false;
    pending.erase(0, step.used);
    progress = step.used > 0 || step.filled > 0;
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
