// A public request through the server's own parsing steps: the head scanned for as it arrives,
// then checked and parsed by the connection's RequestParser, then the rest fed to its body step
// in pieces whose sizes the input chooses. No step may crash, and what the checks accept must be
// self-consistent: one body framing, a body never longer than the bytes that came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http_server/request_parser.hpp"

namespace http = boost::beast::http;
using namespace zephlin::http_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the piece size of the body reads (1..256), which is also the request
  // target limit of a second scan.
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto scan = ScanHead(in, 0, 0);
  if (scan.skip > in.size()) std::abort();
  // A target limit only ever refuses; what it lets through ends where it would without one.
  auto limited = ScanHead(in, 0, piece);
  if (limited.skip != scan.skip) std::abort();
  if (limited.end.verdict.Accepted() && !limited.end.NeedsMore() && limited.end.length != scan.end.length) std::abort();
  in.remove_prefix(scan.skip);
  const HeadEnd end = scan.end;
  // The server scans the head as it arrives; scanning from the middle must find the same end.
  if (!end.NeedsMore() && in.size() > 1) {
    auto again = ScanHead(in, in.size() / 2 < end.length ? in.size() / 2 : 0, 0);
    if (again.skip != 0) std::abort();
    if (end.verdict.Accepted() && again.end.verdict.Accepted() && again.end.length != end.length) std::abort();
  }
  if (!end.verdict.Accepted() || end.NeedsMore()) return 0;
  if (end.length > in.size()) std::abort();

  RequestParser parser;
  ParsedHead head;
  const std::size_t maxFields = data[0] % 8 == 0 ? 0 : data[0] % 8;  // sometimes a field bound
  if (!parser.ParseHead(in.substr(0, end.length), maxFields, head).Accepted()) return 0;
  if (head.used != end.length) std::abort();
  const auto& fields = head.fields;
  (void)ServedVersion(fields.version());
  if (fields.count(http::field::content_length) > 1) std::abort();
  if (fields.count(http::field::content_length) && fields.count(http::field::transfer_encoding)) std::abort();
  if (parser.Chunked() != (fields.count(http::field::transfer_encoding) > 0)) std::abort();
  (void)head.target.path.size();

  // The body, as the connection reads it: the chunk header that came with the head first, then
  // pieces appended to what the parser left unread.
  std::string_view body = in.substr(end.length);
  std::size_t used = 0;
  if (!parser.CheckFirstChunk(body.substr(0, piece), used).Accepted()) return 0;
  if (used > piece) std::abort();
  body.remove_prefix(used);
  std::string pending;
  char out[4096];
  std::size_t delivered = 0;
  bool progress = true;
  while (!parser.Done()) {
    std::string_view next = body.substr(0, piece);
    if (next.empty() && !progress) break;  // the body wants more than the input holds
    pending.append(next);
    body.remove_prefix(next.size());
    auto step = parser.PutBody(pending, boost::asio::buffer(out));
    if (step.used > pending.size() || step.filled > sizeof out) std::abort();
    if (step.ec) break;
    delivered += step.filled;
    pending.erase(0, step.used);
    progress = step.used > 0 || step.filled > 0;
  }
  if (delivered > in.size()) std::abort();
  return 0;
}
