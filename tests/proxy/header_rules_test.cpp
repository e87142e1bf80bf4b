/*
 * Checks how header fields are filtered, built and parsed when an HTTP message is passed on: which
 * fields are dropped, which Host values may form a redirect address, how the client's address is
 * recorded and which length values count as numbers. Each test builds its own input and shares no
 * state, so order does not matter. The table-driven tests use non-fatal checks and print the row,
 * so one bad row does not hide those after it.
 */
#include "proxy/header_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zephlin::proxy {
namespace {

TEST(HeaderRules, HopByHopHeadersAndTheOnesConnectionNamesAreDropped) {
  http::fields f;
  f.set("Connection", "X-A, x-b");
  f.set("X-A", "1");
  f.set("X-B", "2");
  f.set("X-Keep", "3");
  // Connection names none of these, so each must be dropped on its own account.
  for (const char* h : {"Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
                        "Transfer-Encoding", "Upgrade"})
    f.set(h, "v");
  RemoveHopByHopHeaders(f);
  std::vector<std::string> left;
  for (const auto& h : f) left.emplace_back(h.name_string());
  // Comparing the whole list catches both a field that survived and the loss of X-Keep. The
  // lower-case x-b must have matched X-B.
  EXPECT_EQ(left, std::vector<std::string>{"X-Keep"});
}

TEST(HeaderRules, LocationNeedsAHostThatIsTheWholeAuthority) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {{"app.example", true},  {"app.example:8080", true}, {"[::1]:80", true},
                        {"app.example:abc", false}, {"a b", false}, {"a/b", false},
                        {"user@host", false}, {"host:", false}};
  for (const auto& c : cases) {
    std::string loc;
    EXPECT_EQ(BuildLocation("http", c.host, "/p?q", loc), c.ok) << c.host;
    if (c.ok) { EXPECT_EQ(loc, std::string("http://") + c.host + "/p?q"); }
  }
}

// The shortcut past the URL parser takes only Hosts the parser accepts.
TEST(HeaderRules, PlainAuthoritiesAreHostsTheLocationAccepts) {
  // A false here means only that the shortcut does not apply: "[::1]:80" is not plain, yet
  // BuildLocation accepts it. The implication runs one way, so only plain rows are passed on to
  // BuildLocation.
  const struct {
    const char* host;
    bool plain;
  } cases[] = {{"app.example", true}, {"App-1.example_~x:8080", true}, {"127.0.0.1:18000", true},
               {"localhost", true}, {"[::1]:80", false}, {"host:", false}, {":80", false},
               {"a:b", false}, {"a b", false}, {"a/b", false}, {"user@host", false}, {"a%41", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsPlainAuthority(c.host), c.plain) << c.host;
    std::string loc;
    if (c.plain) { EXPECT_TRUE(BuildLocation("http", c.host, "/", loc)) << c.host; }
  }
}

TEST(HeaderRules, ClientIpIsAppendedToForwardedFor) {
  struct Case {
    const char* name;
    std::vector<const char*> prior;
    const char* remoteAddr;
    const char* want;  // the one header left, "" for none
  } cases[] = {
      {"first hop", {}, "10.0.0.1:5000", "10.0.0.1"},
      {"ipv6 without brackets", {}, "[::1]:5000", "::1"},
      {"joins one earlier value", {"1.1.1.1"}, "10.0.0.1:5000", "1.1.1.1, 10.0.0.1"},
      {"joins every earlier value", {"1.1.1.1", "2.2.2.2, 3.3.3.3"}, "10.0.0.1:5000",
       "1.1.1.1, 2.2.2.2, 3.3.3.3, 10.0.0.1"},
      {"address without port taken whole", {}, "10.0.0.1", "10.0.0.1"},
      {"no address leaves the header alone", {"1.1.1.1"}, "", "1.1.1.1"},
      {"no address and no header", {}, "", ""},
  };
  for (const auto& c : cases) {
    http::fields f;
    // insert keeps earlier fields of the same name where set would replace them, so a row with two
    // prior values really starts with two separate header lines.
    for (const char* v : c.prior) f.insert("X-Forwarded-For", v);
    AppendForwardedFor(f, c.remoteAddr);
    std::vector<std::string> got;
    auto range = f.equal_range("X-Forwarded-For");
    for (auto it = range.first; it != range.second; ++it) got.emplace_back(it->value());
    std::vector<std::string> want;
    // An empty want expects no header at all; a header present with an empty value would fail.
    if (*c.want != '\0') want.emplace_back(c.want);
    EXPECT_EQ(got, want) << c.name;
  }
}

// Leading zeros are accepted, but signs, spaces and lists are not. A value past 64 bits must give
// nullopt: wrapping would turn 18446744073709551616 into 0, a valid length.
TEST(HeaderRules, ContentLengthIsDigitsOnly) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},  // the largest 64-bit value
      {"18446744073709551616", std::nullopt},             // one past it
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContentLength(c.value), c.want) << '"' << c.value << '"';
}

}  // namespace
}  // namespace zephlin::proxy
