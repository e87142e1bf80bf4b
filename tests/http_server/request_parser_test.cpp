#include "http_server/request_parser.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zephlin::http_server {
namespace {

// A request's bytes as one buffer: the head found and parsed as the connection does it.
struct Parsed {
  HeadScan scan;
  HeadVerdict verdict;
  ParsedHead head;
};

Parsed ParseAll(RequestParser& parser, std::string_view bytes, std::size_t maxFields = 0) {
  Parsed p;
  p.scan = ScanHead(bytes, 0, 0);
  bytes.remove_prefix(p.scan.skip);
  if (p.scan.end.NeedsMore() || !p.scan.end.verdict.Accepted()) {
    p.verdict = p.scan.end.verdict;
    return p;
  }
  p.verdict = parser.ParseHead(bytes.substr(0, p.scan.end.length), maxFields, p.head);
  return p;
}

// Decodes `body` handing it over `piece` bytes at a time, keeping what the parser left, as the
// connection's buffer does. Returns the decoded bytes; `rest` is what stays unread at the end.
std::string DecodeBody(RequestParser& parser, std::string_view body, std::size_t piece, std::string& rest,
                       bool& failed) {
  std::string decoded, pending;
  char out[7];  // small, so the output runs full too
  failed = false;
  while (!parser.Done()) {
    std::string_view next = body.substr(0, piece);
    body.remove_prefix(next.size());
    pending.append(next);
    auto step = parser.PutBody(pending, boost::asio::buffer(out));
    decoded.append(out, step.filled);
    pending.erase(0, step.used);
    if (step.ec) {
      failed = true;
      break;
    }
    if (next.empty() && step.used == 0 && step.filled == 0) break;
  }
  rest = pending + std::string(body);
  return decoded;
}

TEST(RequestParser, HeadsTheConnectionServes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t maxFields;
    unsigned status;
    std::size_t skip;
    std::string path;
    std::string contentLength;  // as it stands after the checks; empty: none
  };
  const std::vector<Case> cases = {
      {"plain", "GET /a%20b?q HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, 0, "/a b", ""},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, 4, "/", ""},
      {"equal content-lengths become one", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       0, 0, 0, "/p", "3"},
      {"conflicting content-lengths", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       0, 400, 0, "", ""},
      {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n", 0, 400, 0, "", ""},
      {"fields over the bound", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\r\n", 1, 431, 0, "", ""},
      {"fields at the bound", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\r\n", 2, 0, 0, "/", ""},
      {"not HTTP", "GET / SPDY/3\r\nHost: h\r\n\r\n", 0, 400, 0, "", ""},
      {"absolute URL without host", "GET http:/p HTTP/1.1\r\nHost: h\r\n\r\n", 0, 400, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    auto p = ParseAll(parser, c.bytes, c.maxFields);
    EXPECT_EQ(p.scan.skip, c.skip);
    EXPECT_EQ(p.verdict.status, c.status);
    if (!p.verdict.Accepted()) continue;
    EXPECT_EQ(p.head.used, c.bytes.size() - c.skip);
    EXPECT_EQ(p.head.target.path, c.path);
    EXPECT_EQ(p.head.fields.count(http::field::content_length), c.contentLength.empty() ? 0u : 1u);
    EXPECT_EQ(std::string(p.head.fields[http::field::content_length]), c.contentLength);
  }
}

// A body decodes the same in pieces of any size, and the bytes behind it (the next request)
// stay unread.
TEST(RequestParser, BodiesInAnyPieces) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::string decoded;
    bool failed;
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::vector<Case> cases = {
      {"content-length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n", "hello world", "hello world", false},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world", false},
      {"chunk size not hex", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\nhello\r\n",
       "", true},
  };
  for (const auto& c : cases) {
    for (std::size_t piece = 1; piece <= c.body.size() + next.size(); ++piece) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      RequestParser parser;
      ASSERT_TRUE(ParseAll(parser, c.head).verdict.Accepted());
      std::string rest;
      bool failed = false;
      EXPECT_EQ(DecodeBody(parser, c.body + next, piece, rest, failed), c.decoded);
      EXPECT_EQ(failed, c.failed);
      if (!c.failed) EXPECT_EQ(rest, next);
    }
  }
}

// The chunk header that came with the head is read before a handler runs; one with a CR or LF
// in its extension is refused.
TEST(RequestParser, FirstChunkHeader) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string after;
    unsigned status;
    std::size_t used;
  };
  const std::vector<Case> cases = {
      {"chunk header and data", chunked, "5\r\nhello\r\n", 0, 3},
      {"chunk header arriving", chunked, "5", 0, 0},
      {"CR inside the extension", chunked, "5;a=\"x\ry\"\r\nhello\r\n", 400, 0},
      {"not chunked: nothing read", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "hello", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    ASSERT_TRUE(ParseAll(parser, c.head).verdict.Accepted());
    std::size_t used = 99;
    EXPECT_EQ(parser.CheckFirstChunk(c.after, used).status, c.status);
    if (c.status == 0) EXPECT_EQ(used, c.used);
  }
}

}  // namespace
}  // namespace zephlin::http_server
