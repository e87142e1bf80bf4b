#pragma once
// The checks a request head passes before any handler sees it. They refuse what two HTTP
// parsers could read differently (a proxy in front and this server, or this server and the
// upstream behind the tunnel): ambiguous body framing, folded or bare-LF lines, more or fewer
// Host lines than one. Pure functions of the head's bytes or of its parsed fields.

#include <cstddef>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace zephlin::http_server {

namespace http = boost::beast::http;

// The largest request head (request line and header fields) the server reads; a larger one
// is answered 431.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// Whether a request head may be served, and if not, the status and body of the refusal.
struct HeadVerdict {
  unsigned status = 0;  // 0: accepted
  std::string_view text;

  bool Accepted() const { return status == 0; }
};

HeadVerdict HeadAccepted();
HeadVerdict BadRequest();           // 400
HeadVerdict HeadTooLarge();         // 431
HeadVerdict VersionNotSupported();  // 505
HeadVerdict CodingNotSupported();   // 501
HeadVerdict TargetTooLong();        // 414
HeadVerdict RequestTimeout();       // 408

// The end of a request head in the bytes read so far.
struct HeadEnd {
  HeadVerdict verdict;      // a refusal: a bare LF, or a head over kMaxHeaderBytes
  std::size_t length = 0;   // with the blank line that ends it, once found

  bool NeedsMore() const { return verdict.Accepted() && length == 0; }
};

// Looks for the blank line that ends the head in `data`, from offset `from` on (the bytes
// before it were looked at already). Every line must end in CRLF.
HeadEnd FindHeadEnd(std::string_view data, std::size_t from);

// The length of the empty lines (CRLF) in front of a request line, which are skipped.
std::size_t LeadingEmptyLines(std::string_view data);

// The request line, whole or in part: a target of more than maxTarget bytes is refused with 414
// as soon as that many have arrived.
HeadVerdict CheckRequestLine(std::string_view data, std::size_t maxTarget);

// The raw head: more than maxFields field lines is refused with 431.
HeadVerdict CheckFieldCount(std::string_view head, std::size_t maxFields);

// The raw head: refuses obs-fold, a field line that starts with white space and so continues
// the previous one, rather than unfolding it.
HeadVerdict CheckFieldLines(std::string_view head);

// The HTTP version this server answers a request of `version` (10 for 1.0) as.
unsigned ServedVersion(unsigned version);

// The parsed head: the version, exactly one Host on 1.1 (at most one on 1.0), and one clear
// body framing: Transfer-Encoding ending in a single chunked and not on 1.0, or Content-Length
// lines that are all the same number, never both.
HeadVerdict CheckFraming(const http::request_header<>& head);

// After CheckFraming: repeated (and so equal) Content-Length lines become one.
void CollapseContentLength(http::request_header<>& head);

// A chunk extension with a CR or LF inside lets two parsers disagree on where the chunk starts.
bool ChunkExtensionIsSafe(std::string_view extension);

}  // namespace zephlin::http_server
