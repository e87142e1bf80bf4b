/*
 * Turns an escaped request path into a cleaned forwarding header, and reworks a response's headers
 * and HTML body before they reach the client. URL values go through ParseUrl, which first parses
 * the text as given and only on failure retries with stray bytes escaped. The header check and the
 * body rewrite both ask CodingOf about the encoding, so they agree on which bodies can be decoded.
 * No state is kept between calls, and results come back through return values or the caller's
 * arguments.
 */
#include "proxy/response_wrapping.hpp"

#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/text.hpp"
#include "proxy/html_rewriter.hpp"
#include "proxy/texts.hpp"

namespace zephlin::proxy {

namespace {

// Lexical path cleaning: repeated slashes collapse, "." segments go, ".." removes the segment
// before it (never above the root of a rooted path).
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Length of the part of out that ".." must not remove: the root slash, or leading ".." segments
  // of a relative path. For "../../x" it grows from 0 to 2 to 5, so both climbs survive.
  std::size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in this condition stays in range, since a '.' in last position was
      // taken by the branch before.
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the separator along with the segment; the next segment writes its own. "/a/b/../c"
        // goes from "/a/b" to "/a", then "/a/c".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Percent-encodes, outside the authority, the bytes that may never appear in a URL but that
// servers commonly leave raw in Location values and links (spaces, non-ASCII, "<>{}|\^`).
std::string EscapeStrayBytes(std::string_view in) {
  std::size_t start = 0;
  std::size_t colon = in.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon; ++i) scheme = scheme && IsSchemeChar(in[i], i == 0);
    if (scheme) start = colon + 1;
  }
  if (in.substr(start, 2) == "//") {
    start = in.find_first_of("/?#", start + 2);
    if (start == std::string_view::npos) start = in.size();
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out(in.substr(0, start));
  for (std::size_t i = start; i < in.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare correctly and c >> 4 stays within the hex
    // table. '%' is not in the list below, so existing escapes are not encoded twice.
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string QuoteForError(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Writes to out only on success. Errors quote the input as received, even when the escaped copy
// was the one that failed.
Error ParseUrl(std::string_view in, std::string& out) {
  for (char c : in) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Error::New(texts::kParse + QuoteForError(in) + texts::kInvalidControlCharacter);
    }
  }
  auto parsed = boost::urls::parse_uri_reference(in);
  // Declared outside the retry because the parse result is a view into the text it was given, and
  // is read until the end of the function.
  std::string escaped;
  if (!parsed) {
    escaped = EscapeStrayBytes(in);
    if (escaped != in) parsed = boost::urls::parse_uri_reference(escaped);
  }
  if (!parsed) {
    return Error::New(texts::kParse + QuoteForError(in) + texts::kInvalidUrl + parsed.error().message() + ")");
  }
  // Boost.URL 1.81 takes "http://h:port/" for host "h", an empty port and the path "port/";
  // a path after an authority must start with '/', so such a value has a bad port.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') {
    const std::string_view text = escaped.empty() ? in : std::string_view(escaped);
    const std::size_t authority = text.find("//") + 2;
    std::string_view hostport = text.substr(authority, text.find_first_of("/?#", authority) - authority);
    const std::size_t bracket = hostport.rfind(']');
    const std::size_t colon = hostport.rfind(':');
    std::string port;
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      port = std::string(hostport.substr(colon));
    }
    return Error::New(texts::kParse + QuoteForError(in) + texts::kInvalidPort + port + texts::kAfterHost);
  }
  if (parsed->has_port() && parsed->port().find_first_not_of("0123456789") != boost::core::string_view::npos) {
    return Error::New(texts::kParse + QuoteForError(in) + texts::kInvalidPortColon + std::string(parsed->port()) +
                      texts::kAfterHost);
  }
  // An owning copy: the parsed view cannot be modified.
  boost::urls::url u(*parsed);
  // Only the scheme is case-folded; host, path, query and escapes are kept as the server
  // wrote them, so every reference keeps its target.
  u.normalize_scheme();
  out.assign(u.buffer().data(), u.buffer().size());
  return Error();
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes a single coding, not a list: "GZIP" matches, while "br" or "gzip, br" gives nullopt, and
// such a body is left as it is.
std::optional<BodyCoding> CodingOf(std::string_view contentEncoding) {
  const std::string_view e = TrimSpace(contentEncoding);
  if (e.empty()) return BodyCoding::Identity;
  if (EqualsIgnoreCase(e, texts::kGzip)) return BodyCoding::Gzip;
  if (EqualsIgnoreCase(e, texts::kDeflate)) return BodyCoding::Deflate;
  return std::nullopt;
}

}  // namespace

std::string ForwardedUri(std::string_view escapedPath) {
  if (escapedPath.empty()) return "/";
  std::string p = CleanPath(escapedPath);
  // CleanPath drops a trailing slash, so "/a/b/" needs it put back; "/" already ends in one and is
  // not doubled.
  if (escapedPath.back() == '/' && p.back() != '/') p += '/';
  return p;
}

void WrapRequest(http::request_header<>& outgoing, std::string_view escapedPath, std::string_view absoluteScheme,
                 std::string_view absoluteHost) {
  outgoing.set(texts::kForwardedUriHeader, ForwardedUri(escapedPath));
  // One non-empty argument is enough for both headers to be set, each replacing any earlier value.
  if (!absoluteScheme.empty() || !absoluteHost.empty()) {
    outgoing.set(texts::kForwardedHostHeader, absoluteHost);
    outgoing.set(texts::kForwardedProtoHeader, absoluteScheme);
  }
}

Error WrapResponseHeaders(http::response_header<>& response) {
  response.erase(http::field::access_control_allow_credentials);
  response.erase(http::field::access_control_allow_headers);
  response.erase(http::field::access_control_allow_methods);
  response.erase(http::field::access_control_allow_origin);

  auto range = response.equal_range(http::field::location);
  if (range.first == range.second) return Error();
  // All values are parsed and copied before the erase below, which invalidates the iterators. A
  // bad one therefore leaves every Location untouched, though the CORS headers are already gone.
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it) {
    std::string normalised;
    if (Error err = ParseUrl(it->value(), normalised)) return err.Wrap(texts::kParseLocationFailed);
    values.push_back(std::move(normalised));
  }
  response.erase(http::field::location);
  // insert, unlike set, keeps several Location fields, in their original order.
  for (const auto& v : values) response.insert(http::field::location, v);
  return Error();
}

bool NeedsHtmlRewrite(const http::response_header<>& response) {
  if (response.find(http::field::location) != response.end()) return false;
  auto ct = response.find(http::field::content_type);
  if (ct == response.end()) return false;
  std::string_view type = ct->value();
  // Parameters are cut off first, so "text/html; charset=utf-8" matches; without a ';' the whole
  // value is compared.
  type = TrimSpace(type.substr(0, type.find(';')));
  if (!EqualsIgnoreCase(type, texts::kTextHtml)) return false;
  auto ce = response.find(http::field::content_encoding);
  return CodingOf(ce == response.end() ? std::string_view() : std::string_view(ce->value())).has_value();
}

std::pair<std::string, Error> RewriteHtmlBody(std::string_view body, std::string_view contentEncoding) {
  const auto coding = CodingOf(contentEncoding);
  if (!coding) return {std::string(body), Error()};
  // A bodiless answer (HEAD, 204, an empty page) has nothing to decode.
  if (body.empty()) return {std::string(), Error()};
  if (*coding == BodyCoding::Identity) {
    // Rewritten in place of a decoded copy.
    if (body.size() > kMaxHtmlDocumentSize) {
      return {std::string(), Error::New(texts::kHtmlBodyExceeds + std::to_string(kMaxHtmlDocumentSize) + texts::kBytes)};
    }
    return {RewriteHtml(body), Error()};
  }
  // The default cap of DecodeBody applies to the decoded size, so a small compressed body can
  // still be refused.
  auto [document, err] = DecodeBody(body, *coding);
  if (err) return {std::string(), err};
  return EncodeBody(RewriteHtml(document), *coding);
}

// An Error tests true when it holds a failure, hence the negation.
bool NormalizeUrl(std::string_view in, std::string& out) { return !ParseUrl(in, out); }

Error NormalizeUrlError(std::string_view in, std::string& out) { return ParseUrl(in, out); }

}  // namespace zephlin::proxy
