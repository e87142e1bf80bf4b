/*
 * The head checks run here directly on byte strings, without a socket. CheckHead chains them, and
 * the first refusal becomes the verdict; the order matters, because FieldsOf cuts the text up
 * without checking it and relies on the line ends having been settled before. The other tests call
 * single checks to pin their bounds and texts. In the tables that give a plain status, 0 means
 * that nothing was refused.
 */
#include "http_server/request_checks.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http_server/request_target.hpp"
#include "net/text.hpp"

namespace zephlin::http_server {
namespace {

// The fields of a head as written, parsed here rather than by Beast: Beast itself refuses some
// of the heads below, and the checks must hold whatever parsed the head. Every line ends in
// CRLF and none is folded (FindHeadEnd and CheckFieldLines passed).
http::request_header<> FieldsOf(std::string_view head) {
  http::request_header<> h;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The target is what lies between the first and the last space, so any space inside it would
  // stay part of it. In "GET / HTTP/1.1" these are at 3 and 5, which leaves the single character
  // at 4.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  h.method_string(line.substr(0, sp1));
  h.target(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);  // "HTTP/1.1"
  // The digits sit at offsets 5 and 7, so "HTTP/1.1" gives 1 * 10 + 1 = 11, the form Beast uses.
  // The version must be at least eight characters long.
  h.version((version[5] - '0') * 10 + (version[7] - '0'));
  head.remove_prefix(eol + 2);
  // Each turn drops one field line with its CRLF. The two bytes left at the end are the blank
  // line, which must not be read as a field.
  while (head.size() > 2) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    auto colon = line.find(':');
    // Unlike set, insert keeps a repeated name as a second entry; the duplicate Host and
    // Content-Length cases depend on that.
    h.insert(line.substr(0, colon), TrimOws(line.substr(colon + 1)));
    head.remove_prefix(eol + 2);
  }
  return h;
}

// Every check in the order the connection runs them, on the bytes a client sent.
HeadVerdict CheckHead(std::string_view bytes) {
  // Dropped first, so that the head's length is counted from the request line.
  bytes.remove_prefix(LeadingEmptyLines(bytes));
  HeadEnd end = FindHeadEnd(bytes, 0);
  // A case must hold a whole head or one refused early. An unfinished head is a mistake in the
  // table and fails the test here.
  if (end.NeedsMore()) {
    ADD_FAILURE() << "the head does not end";
    return {};
  }
  if (!end.verdict.Accepted()) return end.verdict;
  std::string_view head = bytes.substr(0, end.length);
  // This needs the raw bytes and must come before FieldsOf, which would take the folded line "
  // two" for a field of its own.
  if (auto v = CheckFieldLines(head); !v.Accepted()) return v;
  auto parsed = FieldsOf(head);
  if (auto v = CheckFraming(parsed); !v.Accepted()) return v;
  if (!ParseRequestTarget(parsed.method(), parsed.target())) return BadRequest();
  return HeadAccepted();
}

struct HeadCase {
  const char* name;
  std::string head;
  HeadVerdict expected;
};

// Each refusal next to the well-formed heads that resemble it.
TEST(RequestChecks, RefuseAmbiguousHeadsAndAcceptWellFormedOnes) {
  const HeadVerdict ok = HeadAccepted(), bad = BadRequest();
  // Content-Length is bounded by its digits: 19 nines pass, while 10000000000000000000 is refused
  // for its 20 digits although it would fit an unsigned 64-bit integer. For codings the last one
  // decides: "gzip, chunked" still shows where the body ends and gets 501, while "chunked, gzip"
  // does not and gets 400. The value of X-Big alone is as long as the limit, so that head exceeds
  // it whatever the constant is.
  const std::vector<HeadCase> cases = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"content-length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", ok},
      {"the largest content-length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9999999999999999999\r\n\r\n", ok},
      {"repeated equal content-lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", ok},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", ok},
      {"chunked in capitals", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n", ok},
      {"chunked with a parameter", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n", ok},
      {"HTTP/1.0 without host", "GET / HTTP/1.0\r\n\r\n", ok},
      {"HTTP/1.0 with host", "GET / HTTP/1.0\r\nHost: a\r\n\r\n", ok},
      {"leading empty lines", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"absolute URL", "GET http://h/p?q HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"CONNECT authority", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", ok},
      {"white space inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one two\r\n\r\n", ok},

      {"transfer-encoding with content-length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", bad},
      {"last coding not chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", bad},
      {"only an unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", bad},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", bad},
      {"chunked on two lines",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", bad},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", bad},
      {"unsupported coding before chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       CodingNotSupported()},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", bad},
      {"obs-fold with tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n", bad},
      {"duplicate host", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
      {"duplicate host on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", bad},
      {"missing host on 1.1", "GET / HTTP/1.1\r\nX-A: b\r\n\r\n", bad},
      {"bare LF ending the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", bad},
      {"bare LF ending a field", "GET / HTTP/1.1\r\nHost: a\n\r\n", bad},
      {"bare LF as the blank line", "GET / HTTP/1.1\r\nHost: a\r\n\n", bad},
      {"bogus content-length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5x\r\n\r\n", bad},
      {"negative content-length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", bad},
      {"content-length of 20 digits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000000000000000\r\n\r\n", bad},
      {"conflicting content-lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", bad},
      {"asterisk without OPTIONS", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"absolute URL without host", "GET http:/p HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"broken percent escape, passed on", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"non-hex percent escape, passed on", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"raw brackets, braces and non-ASCII", "GET /x/{id}?a[]=\xc3\xa9|^ HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"head over the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\n",
       HeadTooLarge()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckHead(c.head);
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.text, c.expected.text);
  }
}

// The target's length, on the request line as it arrives.
TEST(RequestChecks, TargetLengthOnTheRequestLineSoFar) {
  // One target just fits the limit of 16 passed below, the other exceeds it by one byte.
  const std::string at(16, 't'), over(17, 't');
  struct Case {
    const char* name;
    std::string data;
    unsigned status;
  };
  // A target without its closing space is judged by what has arrived: 17 bytes are already too
  // many, while 16 may still be complete. In the last row the 100 characters between two spaces
  // would look like a long target if the scan went past the first CRLF.
  const std::vector<Case> cases = {
      {"complete line at the limit", "GET " + at + " HTTP/1.1\r\nHost: a\r\n", 0},
      {"complete line over the limit", "GET " + over + " HTTP/1.1\r\n", 414},
      {"version arriving", "GET " + at + " HTTP/1.", 0},
      {"version not begun", "GET " + at, 0},
      {"target still arriving, over", "GET " + over, 414},
      {"method only", "GET", 0},
      {"only the head's line counts", "GET / HTTP/1.1\r\nX-Long: " + std::string(100, 'x') + " y\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckRequestLine(c.data, 16).status, c.status) << c.name;
}

// Field lines are counted without the request line and the blank line.
TEST(RequestChecks, FieldCount) {
  auto head = [](int fields) {
    std::string h = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < fields; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  };
  // The bound is inclusive: three fields pass a bound of 3 and a fourth brings 431. A head without
  // fields passes a bound of 0.
  EXPECT_TRUE(CheckFieldCount(head(3), 3).Accepted());
  EXPECT_EQ(CheckFieldCount(head(4), 3).status, 431u);
  EXPECT_TRUE(CheckFieldCount(head(0), 0).Accepted());
}

// The refusals carry the texts the client reads.
TEST(RequestChecks, RefusalsSayWhatWasRefused) {
  struct Case {
    HeadVerdict verdict;
    unsigned status;
    std::string_view text;
  };
  // Status and text are written out because the head cases above compare against these same
  // functions and would not notice a changed text.
  const Case cases[] = {
      {BadRequest(), 400, "400 Bad Request"},
      {HeadTooLarge(), 431, "431 Request Header Fields Too Large"},
      {VersionNotSupported(), 505, "505 HTTP Version Not Supported"},
      {CodingNotSupported(), 501, "Unsupported transfer encoding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.verdict.status, c.status);
    EXPECT_EQ(c.verdict.text, c.text);
    EXPECT_FALSE(c.verdict.Accepted());
  }
  EXPECT_TRUE(HeadAccepted().Accepted());
}

// Beast reads only 1.0 and 1.1 request lines; the check decides for heads from elsewhere.
TEST(RequestChecks, LaterMinorVersionsAreServedAsOneOne) {
  struct Case {
    const char* name;
    unsigned version;
    unsigned served;
    unsigned status;
  };
  // Versions are major * 10 + minor. 12 and 19 are served as 11, while 9 and 20 keep their own
  // value and are refused.
  const Case cases[] = {
      {"1.0", 10, 10, 0}, {"1.1", 11, 11, 0}, {"1.2", 12, 11, 0},
      {"1.9", 19, 11, 0}, {"0.9", 9, 9, 505}, {"2.0", 20, 20, 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServedVersion(c.version), c.served);
    http::request_header<> h;
    h.version(c.version);
    // A 1.1 request without Host is refused for that alone, so the field is set to leave the
    // version as the only reason.
    h.set(http::field::host, "a");
    EXPECT_EQ(CheckFraming(h).status, c.status);
  }
}

// The end of the head is found however the bytes arrive.
TEST(RequestChecks, FindHeadEndAcrossReads) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The head has 27 bytes, so cut runs from 0 to 26. At 26 only the last LF is new, and the scan
  // has to look back before cut to recognise the CRLF pair it completes. The appended "body" shows
  // that the length stops at the blank line.
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(FindHeadEnd(std::string_view(head).substr(0, cut), 0).NeedsMore());
    // Scanning resumes where the previous read ended.
    auto end = FindHeadEnd(head + "body", cut);
    EXPECT_EQ(end.length, head.size());
    EXPECT_TRUE(end.verdict.Accepted());
  }
  // A partial head over the limit is refused before its end arrives.
  EXPECT_EQ(FindHeadEnd(std::string(kMaxHeaderBytes + 1, 'x'), 0).verdict.status, 431u);
  // At exactly the limit the verdict is still open; one more byte settles it.
  EXPECT_TRUE(FindHeadEnd(std::string(kMaxHeaderBytes, 'x'), 0).NeedsMore());
}

TEST(RequestChecks, RepeatedContentLengthsBecomeOne) {
  auto h = FieldsOf("POST / HTTP/1.1\r\nHost: a\r\n\r\n");
  // Inserted directly, because FieldsOf would trim the white space. " 5\t" and "5" have to count
  // as equal, and the one value that remains is the bare "5".
  h.insert(http::field::content_length, " 5\t");
  h.insert(http::field::content_length, "5");
  ASSERT_TRUE(CheckFraming(h).Accepted());
  CollapseContentLength(h);
  EXPECT_EQ(h.count(http::field::content_length), 1u);
  EXPECT_EQ(h[http::field::content_length], "5");
}

TEST(RequestChecks, ChunkExtensionsWithLineBreaksAreUnsafe) {
  struct Case {
    const char* extension;
    bool safe;
  };
  // CR and LF each count on their own as well as together, because readers that differ on which
  // byte ends a line would disagree on where the chunk header stops. The empty string is the
  // ordinary chunk header without an extension.
  const Case cases[] = {
      {"", true}, {";x=y", true}, {";a\nb", false}, {";a\rb", false}, {";a\r\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChunkExtensionIsSafe(c.extension), c.safe) << c.extension;
}

}  // namespace
}  // namespace zephlin::http_server
