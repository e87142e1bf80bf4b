/*
 * Checks how the proxy changes messages on their way through: forwarding headers on requests, CORS
 * and Location headers on responses, and markup in HTML bodies. The header tests build a header in
 * memory, hand it to a wrapping call that edits it in place, and read it back. The body tests pass
 * bytes and a coding name to the rewriter and get a new body beside an error. Tables hold the
 * exact text expected, so a change in normalisation points at the case it broke.
 */
#include "proxy/response_wrapping.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/html_rewriter.hpp"

namespace zephlin::proxy {
namespace {

// Repeated slashes, "." and ".." are resolved segment by segment, and a slash at the end outlives
// the cleaning: "/a/b/../" gives "/a/" where "/a/b/.." gives "/a". Going up past the root stays at
// the root, so "/../a" is "/a".
TEST(ForwardedUri, CleanPathWithTrailingSlashKept) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"},
      {"//", "/"},
      {"///a///", "/a/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},
      {"/../../", "/"},
      {"/a/../../b/", "/b/"},
      {"/..a/b..", "/..a/b.."},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escaped dots are not segments to resolve
      {"/a%2Fb/", "/a%2Fb/"},
      {"/caf%C3%A9?x", "/caf%C3%A9?x"},
      {"", "/"},
      {"*", "*"},  // OPTIONS *
  };
  for (const auto& c : cases) EXPECT_EQ(ForwardedUri(c.path), c.want) << c.path;
}

TEST(WrapRequest, ForwardedHeaders) {
  http::request_header<> origin;
  // Both headers start out with values the request brought along, so each half of the test shows
  // whether they are replaced or kept.
  origin.set("X-Forwarded-Uri", "/spoofed");
  origin.set("X-Forwarded-Host", "spoofed.example");
  http::request_header<> plain = origin;
  // Empty scheme and host stand for a request whose target was not absolute. The path loses its
  // double slash and then the "b/.." pair, which leaves "/a/c/".
  WrapRequest(plain, "/a//b/../c/", "", "");
  EXPECT_EQ(plain["X-Forwarded-Uri"], "/a/c/");
  // A single entry proves that the request's own value was replaced, not joined by a second field
  // of the same name.
  EXPECT_EQ(std::distance(plain.equal_range("X-Forwarded-Uri").first, plain.equal_range("X-Forwarded-Uri").second), 1);
  // Not absolute: X-Forwarded-Host/-Proto are left as the request had them.
  EXPECT_EQ(plain["X-Forwarded-Host"], "spoofed.example");
  EXPECT_EQ(plain.count("X-Forwarded-Proto"), 0u);

  http::request_header<> absolute = origin;
  WrapRequest(absolute, "/x", "http", "public.example:8080");
  EXPECT_EQ(absolute["X-Forwarded-Uri"], "/x");
  EXPECT_EQ(absolute["X-Forwarded-Host"], "public.example:8080");
  EXPECT_EQ(absolute["X-Forwarded-Proto"], "http");
}

TEST(WrapResponseHeaders, CorsHeadersRemovedOthersKept) {
  http::response_header<> r;
  r.insert("Access-Control-Allow-Origin", "*");
  // The same name again in lower case: removal has to ignore case and take duplicates too, which
  // the zero count below confirms.
  r.insert("access-control-allow-origin", "https://a.example");
  r.insert("Access-Control-Allow-Credentials", "true");
  r.insert("Access-Control-Allow-Headers", "X-A");
  r.insert("Access-Control-Allow-Methods", "GET");
  r.insert("Access-Control-Expose-Headers", "X-B");
  r.insert("Access-Control-Max-Age", "60");
  r.insert("Vary", "Origin");
  EXPECT_FALSE(WrapResponseHeaders(r));
  for (const char* gone : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                           "Access-Control-Allow-Headers", "Access-Control-Allow-Methods"}) {
    EXPECT_EQ(r.count(gone), 0u) << gone;
  }
  // These two also begin with Access-Control- yet survive, so removal goes by listed names and not
  // by prefix.
  EXPECT_EQ(r["Access-Control-Expose-Headers"], "X-B");
  EXPECT_EQ(r["Access-Control-Max-Age"], "60");
  EXPECT_EQ(r["Vary"], "Origin");
}

// An accepted Location gets small repairs: the scheme is lowered, a space becomes %20 and raw
// non-ASCII bytes are percent-encoded. Relative references stay relative, and their dot segments
// are not resolved.
TEST(WrapResponseHeaders, LocationNormalisedKeepingItsTarget) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"absolute path", "/path?q=1#f", "/path?q=1#f"},
      {"relative reference", "../up/./x", "../up/./x"},
      {"query only", "?page=2", "?page=2"},
      {"fragment only", "#top", "#top"},
      {"empty", "", ""},
      {"other host", "https://other.example:8443/a/b?c=d", "https://other.example:8443/a/b?c=d"},
      {"network-path reference", "//cdn.example/x", "//cdn.example/x"},
      {"ipv6 host", "http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"host case kept", "http://Example.COM/A", "http://Example.COM/A"},
      {"scheme lowered", "HTTPS://example.com/a", "https://example.com/a"},
      {"escapes kept as written", "/a%2fb%7E", "/a%2fb%7E"},
      {"space escaped", "http://h/a b?c d", "http://h/a%20b?c%20d"},
      {"non-ascii escaped", "/caf\xC3\xA9", "/caf%C3%A9"},
      {"other schemes", "mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    http::response_header<> r;
    r.set(http::field::location, c.in);
    Error err = WrapResponseHeaders(r);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(r[http::field::location], c.want) << c.name;
  }
}

TEST(WrapResponseHeaders, UnparseableLocationIsAnError) {
  const char* cases[] = {"http://a b/", "http://[::1/", "/bad%zzescape", "/ctl\x01", "http://h:port/"};
  for (const char* in : cases) {
    http::response_header<> r;
    r.set(http::field::location, in);
    r.set("Access-Control-Allow-Origin", "*");
    Error err = WrapResponseHeaders(r);
    ASSERT_TRUE(err) << in;
    // The message repeats the input unchanged, control byte included. The reason after it is
    // checked just for being there, so its wording may vary.
    const std::string prefix = std::string("error trying to parse Location header: parse \"") + in + "\": ";
    EXPECT_EQ(err.Text().substr(0, prefix.size()), prefix) << err.Text();
    EXPECT_GT(err.Text().size(), prefix.size()) << "a reason follows: " << err.Text();
  }
}

// A rewrite needs the media type to be text/html, whatever its case, spaces or parameters, a
// coding that is absent, gzip or deflate, and no Location header.
TEST(NeedsHtmlRewrite, ContentTypeEncodingAndLocation) {
  struct Case {
    const char* name;
    const char* contentType;  // nullptr: absent
    const char* encoding;     // nullptr: absent
    bool location;
    bool want;
  } cases[] = {
      {"plain html", "text/html", nullptr, false, true},
      {"with charset", "text/html; charset=utf-8", nullptr, false, true},
      {"spaces and case", "  Text/HTML ;charset=x", nullptr, false, true},
      {"gzip", "text/html", "gzip", false, true},
      {"deflate", "text/html", "deflate", false, true},
      {"encoding case", "text/html", "GZIP", false, true},
      {"brotli passes", "text/html", "br", false, false},
      {"two codings pass", "text/html", "gzip, deflate", false, false},
      {"location wins", "text/html", nullptr, true, false},
      {"xhtml is not html", "application/xhtml+xml", nullptr, false, false},
      {"html prefix only", "text/htmlx", nullptr, false, false},
      {"no content type", nullptr, nullptr, false, false},
      {"plain text", "text/plain", nullptr, false, false},
  };
  for (const auto& c : cases) {
    http::response_header<> r;
    if (c.contentType) r.set(http::field::content_type, c.contentType);
    if (c.encoding) r.set(http::field::content_encoding, c.encoding);
    if (c.location) r.set(http::field::location, "/elsewhere");
    EXPECT_EQ(NeedsHtmlRewrite(r), c.want) << c.name;
  }
}

TEST(RewriteHtmlBody, EachEncodingRoundTrips) {
  const std::string page = "<!doctype html><HTML><BODY><A HREF='/a b'>x &amp; y</A><!-- <B> --></BODY></HTML>";
  // Start tags are written anew, with lowered names, double quotes and an escaped link, while end
  // tags, text, entities and comments keep their bytes.
  const std::string want = "<!doctype html><html><body><a href=\"/a%20b\">x &amp; y</A><!-- <B> --></BODY></HTML>";
  struct Case {
    const char* encoding;
    BodyCoding coding;
  } cases[] = {{"", BodyCoding::Identity}, {"gzip", BodyCoding::Gzip}, {"deflate", BodyCoding::Deflate}};
  for (const auto& c : cases) {
    auto [body, encErr] = EncodeBody(page, c.coding);
    ASSERT_FALSE(encErr);
    auto [out, err] = RewriteHtmlBody(body, c.encoding);
    ASSERT_FALSE(err) << c.encoding << ": " << err.Text();
    // The result is compared after decoding, because the compressed bytes depend on the compressor
    // and not just on the page.
    auto [decoded, decErr] = DecodeBody(out, c.coding);
    ASSERT_FALSE(decErr) << c.encoding;
    EXPECT_EQ(decoded, want) << c.encoding;
  }
}

TEST(RewriteHtmlBody, OtherEncodingsAndEmptyBodiesPassUntouched) {
  // The length is given because the second byte is NUL, which would otherwise end the string after
  // one byte.
  const std::string opaque("\x1b\x00\xff<A>", 6);
  auto [br, e1] = RewriteHtmlBody(opaque, "br");
  EXPECT_FALSE(e1);
  EXPECT_EQ(br, opaque);
  for (const char* enc : {"", "gzip", "deflate"}) {
    auto [empty, e2] = RewriteHtmlBody("", enc);
    EXPECT_FALSE(e2) << enc;
    EXPECT_EQ(empty, "") << enc;
  }
}

TEST(RewriteHtmlBody, BrokenOrOversizedBodiesAreErrors) {
  auto [notGzip, e1] = RewriteHtmlBody("<html>", "gzip");
  EXPECT_TRUE(e1);
  // On a decoding failure the body comes back empty, not as a partial document.
  EXPECT_TRUE(notGzip.empty());
  // 65 MiB of markup compresses to well under 1 MiB but must not be inflated whole.
  auto [bomb, be] = EncodeBody(std::string(kMaxHtmlDocumentSize + (1 << 20), ' '), BodyCoding::Gzip);
  ASSERT_FALSE(be);
  auto [out, err] = RewriteHtmlBody(bomb, "gzip");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("exceeds"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace zephlin::proxy
