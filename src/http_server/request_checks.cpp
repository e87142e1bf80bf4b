/*
 * Decides from raw bytes and parsed fields whether a request head is accepted, and with which
 * status it is refused. The raw checks find the end of the head and look at line endings, folding,
 * target length and field count, some of them on a head that is still arriving. CheckFraming then
 * works on the parsed fields and settles the version before the Host and body length rules that
 * depend on it. CollapseContentLength relies on that check having passed.
 */
#include "http_server/request_checks.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "http_server/texts.hpp"
#include "net/text.hpp"

namespace zephlin::http_server {

namespace {

// The codings of every Transfer-Encoding line, in order, lower-cased.
std::vector<std::string> TransferCodings(const http::fields& f) {
  // "gzip;q=1, Chunked" gives "gzip" and "chunked". Empty elements are kept, so "chunked," ends in
  // an empty coding and fails the check on the last one.
  std::vector<std::string> out;
  auto range = f.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (true) {
      auto comma = v.find(',');
      auto item = TrimOws(v.substr(0, comma));
      // Parameters (";q=...") do not change which coding it is.
      item = TrimOws(item.substr(0, item.find(';')));
      std::string lower(item);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(std::move(lower));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

HeadVerdict CheckHost(const http::request_header<>& head, unsigned version) {
  auto hosts = head.count(http::field::host);
  // A 1.0 request may leave Host out; two Host lines are refused on either version, even if they
  // are equal.
  if (hosts > 1 || (hosts == 0 && version == 11)) return BadRequest();
  return HeadAccepted();
}

HeadVerdict CheckTransferEncoding(const http::request_header<>& head, unsigned version) {
  if (head.count(http::field::transfer_encoding) == 0) return HeadAccepted();
  if (version == 10) return BadRequest();
  if (head.count(http::field::content_length) > 0) return BadRequest();
  auto codings = TransferCodings(head);
  // The order of these checks picks the status: "gzip" alone and "chunked, chunked" are 400, while
  // "gzip, chunked" is well framed and reaches the 501 below.
  if (codings.empty() || codings.back() != texts::kChunked) return BadRequest();
  if (std::count(codings.begin(), codings.end(), texts::kChunked) != 1) return BadRequest();
  // Only chunked framing is decoded here; passing other codings on would hand the upstream a
  // body it cannot recognise, since Transfer-Encoding is not forwarded.
  if (codings.size() != 1) return CodingNotSupported();
  return HeadAccepted();
}

bool IsLength(std::string_view v) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits; twenty could overflow.
  // Signs, blanks and lists such as "5, 5" fail the digit test.
  return !v.empty() && v.size() <= 19 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

HeadVerdict CheckContentLength(const http::request_header<>& head) {
  std::optional<std::string_view> length;
  auto lens = head.equal_range(http::field::content_length);
  for (auto it = lens.first; it != lens.second; ++it) {
    auto v = TrimOws(it->value());
    if (!IsLength(v)) return BadRequest();
    // Lengths are compared as text, so "5" and "05" count as different and are refused.
    if (length && *length != v) return BadRequest();
    length = v;
  }
  return HeadAccepted();
}

}  // namespace

HeadVerdict HeadAccepted() { return {}; }
// A verdict holds just a view of its text, so the text must outlive it.
HeadVerdict BadRequest() { return {400, texts::kBadRequest}; }
HeadVerdict HeadTooLarge() { return {431, texts::kHeadTooLarge}; }
HeadVerdict VersionNotSupported() { return {505, texts::kVersionNotSupported}; }
HeadVerdict CodingNotSupported() { return {501, texts::kCodingNotSupported}; }
HeadVerdict TargetTooLong() { return {414, texts::kTargetTooLong}; }
HeadVerdict RequestTimeout() { return {408, texts::kRequestTimeout}; }

HeadVerdict CheckRequestLine(std::string_view data, std::size_t maxTarget) {
  // Without a CRLF yet, the whole input counts as the line, which lets an overlong target be
  // refused before the line is complete.
  auto line = data.substr(0, data.find("\r\n"));
  auto start = line.find(' ');
  if (start == std::string_view::npos) return HeadAccepted();
  auto target = line.substr(start + 1);
  // The version follows the last blank, whole or in part; without one yet every byte after the
  // method may still be target.
  target = target.substr(0, target.rfind(' '));
  // For "GET /abc HT" the target measured is "/abc", 4 bytes; a target of exactly maxTarget bytes
  // passes.
  if (target.size() > maxTarget) return TargetTooLong();
  return HeadAccepted();
}

HeadVerdict CheckFieldCount(std::string_view head, std::size_t maxFields) {
  std::size_t lines = 0;
  // Counts line ends: a request line, one field and the blank line make 3, which is just within
  // the limit when maxFields is 1.
  for (auto pos = head.find("\r\n"); pos != std::string_view::npos; pos = head.find("\r\n", pos + 2)) ++lines;
  // The request line and the blank line are no fields.
  if (lines > maxFields + 2) return HeadTooLarge();
  return HeadAccepted();
}

HeadEnd FindHeadEnd(std::string_view data, std::size_t from) {
  // The tests below look back up to three bytes, before `from` if need be, so a CRLF CRLF split
  // between two reads is still found.
  for (std::size_t i = from; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i == 0 || data[i - 1] != '\r') return {BadRequest(), 0};
    if (i >= 3 && data[i - 2] == '\n' && data[i - 3] == '\r') {
      // The limit includes the blank line, and a head of exactly kMaxHeaderBytes passes.
      if (i + 1 > kMaxHeaderBytes) return {HeadTooLarge(), 0};
      return {HeadAccepted(), i + 1};
    }
  }
  // No end was found and the limit is already passed, so reading on could not help.
  if (data.size() > kMaxHeaderBytes) return {HeadTooLarge(), 0};
  return {};
}

std::size_t LeadingEmptyLines(std::string_view data) {
  std::size_t n = 0;
  while (data.size() >= n + 2 && data[n] == '\r' && data[n + 1] == '\n') n += 2;
  // Whole CRLF pairs count: "\r\n\r" gives 2, and the single CR waits for its next byte.
  return n;
}

HeadVerdict CheckFieldLines(std::string_view head) {
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos && pos + 2 < head.size();
       pos = head.find("\r\n", pos + 2)) {
    // The loop condition keeps this index in range; the final CRLF has nothing after it and ends
    // the loop.
    char c = head[pos + 2];
    if (c == ' ' || c == '\t') return BadRequest();
  }
  return HeadAccepted();
}

unsigned ServedVersion(unsigned version) {
  // A later 1.x minor version is served as 1.1 (RFC 9110 §2.5).
  if (version > 11 && version < 20) return 11;
  // 10 and 11 come back unchanged, and so do versions such as 9 or 20, which CheckFraming then
  // refuses with 505.
  return version;
}

HeadVerdict CheckFraming(const http::request_header<>& head) {
  const unsigned version = ServedVersion(head.version());
  if (version != 10 && version != 11) return VersionNotSupported();
  if (auto v = CheckHost(head, version); !v.Accepted()) return v;
  if (auto v = CheckTransferEncoding(head, version); !v.Accepted()) return v;
  return CheckContentLength(head);
}

void CollapseContentLength(http::request_header<>& head) {
  if (head.count(http::field::content_length) <= 1) return;
  // The value is copied first because set() erases the old lines that the trimmed view points
  // into.
  std::string length(TrimOws(head.find(http::field::content_length)->value()));
  head.set(http::field::content_length, length);
}

bool ChunkExtensionIsSafe(std::string_view extension) {
  return extension.find('\n') == std::string_view::npos && extension.find('\r') == std::string_view::npos;
}

}  // namespace zephlin::http_server
