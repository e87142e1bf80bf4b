/*
 * Feeds request-line targets to ParseRequestTarget and checks what it splits out of them, or that
 * it gives nothing back. The first test compares six members of the result row by row; the second
 * passes input that must be refused. The method is part of the input, because "*" is accepted with
 * OPTIONS but refused with GET, and CONNECT takes a host and port instead of a path.
 */
#include "http_server/request_target.hpp"

#include <gtest/gtest.h>

namespace zephlin::http_server {
namespace {

namespace http = boost::beast::http;

TEST(RequestTargetTest, SplitsEachFormOfTarget) {
  struct Case {
    const char* name;
    http::verb method;
    const char* target;
    RequestTarget want;
  };
  // The decoded path and rawPath differ just where a valid escape occurs: "/a%g0%41" keeps "%g0"
  // and turns "%41" into "A", giving "/a%g0A". hasQuery tells "/p?" from "/p", as rawQuery is
  // empty for both. The CONNECT row expects success with nothing filled in.
  const Case cases[] = {
      {"origin form", http::verb::get, "/a/b", {"/a/b", "/a/b", "", false, "", ""}},
      {"query kept raw", http::verb::get, "/p?a=%20&b", {"/p", "/p", "a=%20&b", true, "", ""}},
      {"empty query", http::verb::get, "/p?", {"/p", "/p", "", true, "", ""}},
      {"escapes decoded in the path only", http::verb::get, "/a%20b%2Fc", {"/a b/c", "/a%20b%2Fc", "", false, "", ""}},
      {"absolute URL", http::verb::get, "http://h:8080/x?q=1", {"/x", "/x", "q=1", true, "http", "h:8080"}},
      {"absolute URL without path", http::verb::get, "https://h", {"", "", "", false, "https", "h"}},
      {"asterisk", http::verb::options, "*", {"*", "*", "", false, "", ""}},
      {"brackets in the query", http::verb::get, "/x?ids[]=1&f[name]=a", {"/x", "/x", "ids[]=1&f[name]=a", true, "", ""}},
      {"braces, bar, caret and quote", http::verb::get, "/x/{id}|^\"", {"/x/{id}|^\"", "/x/{id}|^\"", "", false, "", ""}},
      {"non-ASCII bytes", http::verb::get, "/caf\xc3\xa9?q=\xc3\xa9", {"/caf\xc3\xa9", "/caf\xc3\xa9", "q=\xc3\xa9", true, "", ""}},
      {"escape cut short stays", http::verb::get, "/a%4", {"/a%4", "/a%4", "", false, "", ""}},
      {"escape at the end stays", http::verb::get, "/100%", {"/100%", "/100%", "", false, "", ""}},
      {"escape not hex stays, the next decodes", http::verb::get, "/a%g0%41", {"/a%g0A", "/a%g0%41", "", false, "", ""}},
      {"absolute URL with raw bytes", http::verb::get, "http://h/x/{id}?a[]=%zz#frag", {"/x/{id}", "/x/{id}", "a[]=%zz", true, "http", "h"}},
      {"absolute URL, query only", http::verb::get, "http://h?q", {"", "", "q", true, "http", "h"}},
      {"CONNECT", http::verb::connect, "h:443", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseRequestTarget(c.method, c.target);
    // Stops before the result is dereferenced below; a refused target has no members to compare.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, c.want.path);
    EXPECT_EQ(t->rawPath, c.want.rawPath);
    EXPECT_EQ(t->rawQuery, c.want.rawQuery);
    EXPECT_EQ(t->hasQuery, c.want.hasQuery);
    EXPECT_EQ(t->absoluteScheme, c.want.absoluteScheme);
    EXPECT_EQ(t->absoluteHost, c.want.absoluteHost);
  }
}

TEST(RequestTargetTest, RefusesMalformedTargets) {
  struct Case {
    const char* name;
    http::verb method;
    const char* target;
  };
  const Case cases[] = {
      {"empty", http::verb::get, ""},
      {"empty CONNECT", http::verb::connect, ""},
      {"asterisk without OPTIONS", http::verb::get, "*"},
      {"absolute URL without authority", http::verb::get, "http:/p"},
      {"absolute URL with empty host", http::verb::get, "http:///p"},
      {"not a URL", http::verb::get, "p q"},
      {"absolute URL with a broken authority", http::verb::get, "http://[::1/p"},
  };
  // EXPECT rather than ASSERT, so one accepted row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_FALSE(ParseRequestTarget(c.method, c.target)) << c.name;
}

}  // namespace
}  // namespace zephlin::http_server
