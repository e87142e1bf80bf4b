/*
 * Exercises the table that maps a public Host to a connected client and its target. Handshake
 * headers go into Add, a request's headers go into Lookup, and the route that comes back carries
 * the client id and a transport; Remove takes a client's entries out again. Most tests work on the
 * table alone and also read the log records it writes. The fixture at the end joins a server and a
 * client session over a WebSocket pair, so that the routes' transports carry real HTTP and TLS
 * exchanges to a loopback upstream.
 */
#include "routing/router.hpp"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "routing/tunnel_id.hpp"
#include "support/http_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/test_tls.hpp"
#include "support/mux_fixture.hpp"
#include "mux/session_manager.hpp"

namespace zephlin::routing {
namespace {

using testing::LogCapture;

// The headers a client sends when it connects, in short form. Tests fill it by position, so the
// order of the fields matters: id, mappings, host rewriting, certificate check.
struct Handshake {
  std::string id;
  std::vector<std::string> upstreams;
  std::string rewriteHost{};  // most cases leave these two out
  std::string disableCheck{};
};

// An empty value leaves its header out altogether, so "" in a case means absent. Mappings use
// insert, since set would keep just the last of several upstream headers.
http::fields Headers(const Handshake& h) {
  http::fields f;
  if (!h.id.empty()) f.set("X-Zephlin-Id", h.id);
  for (const auto& u : h.upstreams) f.insert("X-Zephlin-Upstream", u);
  if (!h.rewriteHost.empty()) f.set("X-Rewrite-Host", h.rewriteHost);
  if (!h.disableCheck.empty()) f.set("X-Disable-Certificate-Check", h.disableCheck);
  return f;
}

std::string Routed(Router& r, const std::string& host) {
  http::fields req;
  req.set(http::field::host, host);
  auto route = r.Lookup(req);
  return route ? route->ID : "<none>";
}

// The order in which the router lists its domains is not part of what is tested, so both sides are
// sorted before comparing.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RouterTest, RegistrationAndLookup) {
  struct Case {
    const char* name;
    std::vector<Handshake> handshakes;
    std::vector<std::string> wantIds;  // what Add returned, per handshake
    std::vector<std::pair<std::string, std::string>> lookups;  // host → client id
    std::vector<std::string> wantDomains;
    std::size_t wantConnections;
  };
  const std::vector<Case> cases = {
      {"exact domain wins over the default route",
       {{"a", {"=http://127.0.0.1:3000"}}, {"b", {"app.example=http://127.0.0.1:4000"}}},
       {"a", "b"},
       {{"app.example", "b"}, {"other.example", "a"}, {"", "a"}},
       {"", "app.example"},
       2},
      {"host with a port does not match the bare domain",
       {{"a", {"app.example=http://127.0.0.1:3000"}}},
       {"a"},
       {{"app.example:8000", "<none>"}, {"APP.example", "<none>"}, {"app.example", "a"}},
       {"app.example"},
       1},
      {"host with a port falls back to the default route",
       {{"a", {"app.example=http://127.0.0.1:3000", "=http://127.0.0.1:9"}}},
       {"a"},
       {{"app.example:8000", "a"}},
       {"", "app.example"},
       1},
      {"equals sign inside the target",
       {{"a", {"q.example=http://127.0.0.1:3000/?k=v"}}},
       {"a"},
       {{"q.example", "a"}},
       {"q.example"},
       1},
      {"spaces around the equals sign stay in the domain",
       {{"a", {"s.example = http://127.0.0.1:3000"}}},
       {"a"},
       {{"s.example", "<none>"}},
       {"s.example "},
       1},
      {"values without an equals sign register nothing",
       {{"a", {"no-equals-sign"}}, {"b", {}}, {"", {"x.example=http://127.0.0.1:1"}}},
       {"", "", ""},
       {{"x.example", "<none>"}},
       {},
       0},
      {"one client with three domains counts once",
       {{"a", {"1.example=http://h:1", "2.example=http://h:2", "3.example=http://h:3"}}},
       {"a"},
       {{"2.example", "a"}},
       {"1.example", "2.example", "3.example"},
       1},
      {"the first registration of a domain serves it",
       {{"a", {"d.example=http://h:1"}}, {"b", {"d.example=http://h:2"}}},
       {"a", "b"},
       {{"d.example", "a"}},
       {"d.example"},
       2},
  };
  for (const auto& c : cases) {
    Router r;
    std::vector<std::string> ids;
    // Add returns the client id, or an empty string when nothing was registered because the id is
    // missing or no mapping has an equals sign.
    for (const auto& h : c.handshakes) ids.push_back(r.Add(Headers(h)));
    EXPECT_EQ(ids, c.wantIds) << c.name;
    for (const auto& [host, want] : c.lookups) EXPECT_EQ(Routed(r, host), want) << c.name << " host=" << host;
    EXPECT_EQ(Sorted(r.GetActiveDomains()), Sorted(c.wantDomains)) << c.name;
    // This counts clients, not domains: one client with three domains is 1, while two clients
    // sharing one domain are 2.
    EXPECT_EQ(r.GetNumberOfActiveConnections(), c.wantConnections) << c.name;
  }
}

// A result comes back only when a real port was cut off. No port, an empty or non-numeric one, an
// empty host, or a bare IPv6 address such as "fe80::1:80", whose last colon is ambiguous, all give
// nullopt. Brackets stay: "[::1]:8080" becomes "[::1]".
TEST(RouterTest, HostWithoutPort) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"app.example:8000", "app.example"}, Case{"app.example", std::nullopt},
                        Case{"[::1]:8080", "[::1]"}, Case{"[::1]", std::nullopt}, Case{"::1", std::nullopt},
                        Case{"fe80::1:80", std::nullopt}, Case{"app.example:", std::nullopt},
                        Case{"app.example:8x", std::nullopt}, Case{":80", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(HostWithoutPort(c.host), c.want) << c.host;
  }
}

// With MatchHostWithoutPort a Host with a port finds the bare domain, after any exact
// registration of the whole Host and before the default route; with it off the Host's text
// alone counts (as "host with a port does not match the bare domain" above).
TEST(RouterTest, MatchHostWithoutPortRanksBetweenExactAndDefault) {
  Router r;
  r.MatchHostWithoutPort = true;
  ASSERT_EQ(r.Add(Headers({"bare", {"app.example=http://127.0.0.1:1", "[::1]=http://127.0.0.1:1"}})), "bare");
  ASSERT_EQ(r.Add(Headers({"exact", {"app.example:8443=http://127.0.0.1:2"}})), "exact");
  ASSERT_EQ(r.Add(Headers({"default", {"=http://127.0.0.1:3"}})), "default");
  struct Case {
    std::string host, want;
  };
  // "app.example:8443" is registered whole and so beats the bare domain. "APP.example:8000" loses
  // its port but still differs in case, and "app.example:x" has no valid port to drop, so both end
  // at the default route.
  for (const Case& c : {Case{"app.example:8000", "bare"}, Case{"app.example", "bare"},
                        Case{"app.example:8443", "exact"}, Case{"APP.example:8000", "default"},
                        Case{"other.example:8000", "default"}, Case{"[::1]:8080", "bare"},
                        Case{"app.example:x", "default"}}) {
    EXPECT_EQ(Routed(r, c.host), c.want) << c.host;
  }
  // The setting is read at lookup, so changing it affects domains that are already registered.
  r.MatchHostWithoutPort = false;
  EXPECT_EQ(Routed(r, "app.example:8000"), "default");

  // Debug records name the rule that matched.
  LogCapture logs;
  // The matching records are written at Debug level, so the level is raised just around these
  // three lookups and put back to Info afterwards.
  log::SetLevel(log::Level::Debug);
  r.MatchHostWithoutPort = true;
  Routed(r, "app.example:8000");
  Routed(r, "app.example:8443");
  Routed(r, "nothing.example");
  log::SetLevel(log::Level::Info);
  // A record must contain all the fragments to count. The host field keeps the port while the
  // domain field shows the registered name, which tells the two rules apart.
  EXPECT_EQ(logs.Count({"\"msg\":\"Route matched\"", "\"rule\":\"host without port\"", "\"host\":\"app.example:8000\"",
                        "\"domain\":\"app.example\""}), 1u);
  EXPECT_EQ(logs.Count({"\"rule\":\"exact host\"", "\"domain\":\"app.example:8443\""}), 1u);
  EXPECT_EQ(logs.Count({"\"rule\":\"default route\"", "\"host\":\"nothing.example\"", "\"domain\":\"\""}), 1u);
}

TEST(RouterTest, EmptyTable) {
  Router r;
  EXPECT_EQ(Routed(r, "any.example"), "<none>");
  EXPECT_TRUE(r.GetActiveDomains().empty());
  EXPECT_EQ(r.GetNumberOfActiveConnections(), 0u);
  r.Remove(Headers({"nobody", {}}));  // changes nothing, writes nothing
  EXPECT_EQ(r.GetNumberOfActiveConnections(), 0u);
}

// Both clients hold d.example, and the earlier one serves it until it leaves. The domain's removal
// is logged only when its last holder goes.
TEST(RouterTest, SecondClientTakesOverWhenTheFirstGoes) {
  LogCapture logs;
  Router r;
  auto a = Headers({"a", {"d.example=http://h:1"}});
  auto b = Headers({"b", {"d.example=http://h:2"}});
  EXPECT_EQ(r.Add(a), "a");
  EXPECT_EQ(r.Add(b), "b");
  EXPECT_EQ(Routed(r, "d.example"), "a");
  r.Remove(a);
  EXPECT_EQ(Routed(r, "d.example"), "b");
  // The domain is still served by b at this point, so a removal record here would be misleading.
  EXPECT_TRUE(logs.With("Removing domain from zephlin server router").empty());
  r.Remove(b);
  EXPECT_EQ(Routed(r, "d.example"), "<none>");
  EXPECT_TRUE(r.GetActiveDomains().empty());
  auto removed = logs.With("Removing domain from zephlin server router");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(removed[0].find(R"("clientKey":"b")"), std::string::npos) << removed[0];
  // The tunnel id is the first label of the domain, so "d.example" gives "d".
  EXPECT_NE(removed[0].find(R"("tunnelId":"d")"), std::string::npos) << removed[0];
  r.Remove(b);  // again: nothing
  EXPECT_EQ(logs.With("Removing domain").size(), 1u);
}

// One handshake may repeat a domain. Removing it must drop both entries, or a stale one would go
// on sending d.example to a client that has left.
TEST(RouterTest, DomainNamedTwice) {
  Router r;
  auto a = Headers({"a", {"d.example=http://h:1", "d.example=http://h:2"}});
  auto b = Headers({"b", {"e.example=http://h:3", "d.example=http://h:4"}});
  r.Add(a);
  r.Add(b);
  r.Remove(a);  // takes both of a's entries out; b still holds d.example
  EXPECT_EQ(Routed(r, "d.example"), "b");
  r.Remove(b);
  EXPECT_TRUE(r.GetActiveDomains().empty());
}

TEST(RouterTest, AddRecordsCarryTheTunnelFields) {
  LogCapture logs;
  Router r;
  r.Add(Headers({"id1", {"abc.def.example=http://127.0.0.1:3000", "localhost=http://h:1"}}));
  auto added = logs.With("Adding domain to zephlin server router");
  // There is one record per mapping, in the order of the headers, which is why the checks can go
  // by index.
  ASSERT_EQ(added.size(), 2u);
  for (const char* want : {R"("domain":"abc.def.example")", R"("clientKey":"id1")",
                           R"("target":"http://127.0.0.1:3000")", R"("tunnelId":"abc")"}) {
    EXPECT_NE(added[0].find(want), std::string::npos) << added[0];
  }
  // "localhost" has no dot, hence no tunnel id, and the record shows null and not an empty string.
  EXPECT_NE(added[1].find(R"("tunnelId":null)"), std::string::npos) << added[1];
}

// Although two mappings are given, the fields describe the first one alone: "x=1" gives domain
// "x", and without a dot there its tunnelId is null. A handshake without a usable mapping adds no
// fields.
TEST(RouterTest, RoutingAwareLogger) {
  Router r;
  auto fields = r.GetRoutingAwareLogger(Headers({"id1", {"x=1", "abc.example=http://h:1"}})).Fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].key, "domain");
  EXPECT_EQ(std::get<std::string>(fields[0].value), "x");
  EXPECT_EQ(fields[1].key, "clientKey");
  EXPECT_EQ(std::get<std::string>(fields[1].value), "id1");
  EXPECT_EQ(fields[2].key, "tunnelId");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(fields[2].value));
  EXPECT_TRUE(r.GetRoutingAwareLogger(Headers({"id1", {"nothing"}})).Fields().empty());
}

// Only a few spellings count as true, and mixed case such as "tRUE" is not among them. Anything
// unknown is false, not an error, so a mistyped value leaves the option off.
TEST(RouterTest, BooleanHeaders) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},      {"t", true},      {"T", true},      {"TRUE", true},  {"true", true},
      {"True", true},   {"0", false},     {"f", false},     {"FALSE", false}, {"yes", false},
      {"", false},      {"tRUE", false},  {"on", false},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(ParseBool(value), want) << "value=" << value;
    Router r;
    // The same value goes into both option headers, so one loop covers host rewriting and the
    // certificate check. For "" the headers are absent, which must also read as false.
    auto t = r.GetTargets(Headers({"a", {"d=http://h:1"}, value, value}));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].rewriteHost, want) << value;
    EXPECT_EQ(t[0].disableCertificateCheck, want) << value;
  }
}

// The id is the text before the first dot. ".example" has an empty id, which differs from nullopt
// for a host with no dot, such as "localhost:8000".
TEST(RouterTest, TunnelId) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"abc.def.example", "abc"}, {"abc.example.com:8000", "abc"}, {"localhost", std::nullopt},
      {"localhost:8000", std::nullopt}, {".example", ""}, {"", std::nullopt},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(routing::GetTunnelId(host), want) << host;
}

TEST(RouterTest, StripURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:3000", "127.0.0.1:3000"},
      {"https://127.0.0.1:8443/path?q=1", "127.0.0.1:8443"},
      {"127.0.0.1:3000", "127.0.0.1:3000"},
      {"http://[::1]:80", "[::1]:80"},
      {"https://example.com", "example.com"},
  };
  for (const auto& [in, want] : cases) {
    auto [host, err] = StripUrl(in);
    EXPECT_FALSE(err) << in << ": " << err.Text();
    EXPECT_EQ(host, want) << in;
  }
  auto [host, err] = StripUrl("http://exa mple.com");
  EXPECT_TRUE(err);
  EXPECT_EQ(host, "");
}

// A visitor's request headers, as opposed to the handshake headers a client registers with.
http::fields PublicRequest(const std::string& host) {
  http::fields f;
  f.set(http::field::host, host);
  return f;
}

TEST(RouterTest, TransportsAreCachedPerClientAndTarget) {
  Router r;
  r.Add(Headers({"a", {"1.example=http://127.0.0.1:3000", "2.example=http://127.0.0.1:3000",
                       "3.example=https://127.0.0.1:8443"}}));
  r.Add(Headers({"b", {"=http://127.0.0.1:3000"}}));
  // Lookup edits the headers it is given, so each request is a named variable and not a temporary.
  auto req1 = PublicRequest("1.example"), req2 = PublicRequest("2.example"),
       req3 = PublicRequest("3.example"), reqB = PublicRequest("other");
  auto r1 = r.Lookup(req1), r2 = r.Lookup(req2), r3 = r.Lookup(req3), rb = r.Lookup(reqB);
  ASSERT_TRUE(r1 && r2 && r3 && rb);
  EXPECT_EQ(r1->transport, r2->transport);  // same client, same target
  EXPECT_NE(r1->transport, rb->transport);  // same target, another client
  EXPECT_EQ(r1->Scheme, "http");
  EXPECT_EQ(r3->Scheme, "https");
  EXPECT_EQ(r3->transport->Scheme(), "https");
  // Four routes need three transports: client a's http target shared by two domains, a's https
  // target, and b's own transport to the same http address.
  EXPECT_EQ(r.TransportCount(), 3u);
  // A client's transports leave the cache with its routes; the others stay.
  auto again = PublicRequest("1.example");
  // No mapping is named here, yet b's transport still leaves the cache: the client id is enough
  // for that.
  r.Remove(Headers({"b", {}}));
  EXPECT_EQ(r.TransportCount(), 2u);
  EXPECT_EQ(r.Lookup(again)->transport, r1->transport);
  r.Remove(Headers({"a", {}}));
  EXPECT_EQ(r.TransportCount(), 0u);
}

// Transports of one set of trusted roots share one TLS context.
TEST(RouterTest, HttpsTransportsShareTheirTlsContext) {
  auto cert = test::MakeSelfSignedCert("upstream", "IP:127.0.0.1");
  EXPECT_EQ(RootCAs(""), RootCAs(""));
  // The contexts are compared by identity, so equal header values must lead to the same object,
  // not merely to an equal one.
  EXPECT_EQ(RootCAs(test::Base64(cert.der)), RootCAs(test::Base64(cert.der)));
  EXPECT_NE(RootCAs(""), RootCAs(test::Base64(cert.der)));
  // Not base64: the system roots alone.
  EXPECT_EQ(RootCAs("%%%"), RootCAs(""));
}

// A client id registered twice (two handshakes under one id): once one of them ends the table
// holds exactly what a table of the handshakes still up would hold, and once both ended,
// nothing of the id is left.
TEST(RouterTest, IdRegisteredTwiceLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> first, second;
  };
  const std::vector<Case> cases = {
      {"second names fewer domains", {"d1.example=http://h:1", "d2.example=http://h:1"}, {"d2.example=http://h:2"}},
      {"disjoint domains", {"d1.example=http://h:1"}, {"d3.example=http://h:3"}},
      {"same mapping twice", {"d1.example=http://h:1"}, {"d1.example=http://h:1", "d2.example=http://h:1"}},
      {"default route first", {"=http://h:1", "d1.example=http://h:1"}, {"d1.example=http://h:1"}},
  };
  // This client registers first and also holds d1.example, so it serves that name throughout. A
  // leftover or a wrongly removed entry of "twice" then shows up in the domain list, the count or
  // the other hosts.
  const auto other = Headers({"other", {"d1.example=http://o:1", "o.example=http://o:1"}});
  // Compares two routers by what can be seen from outside. The expected side is a table built
  // afresh from the surviving handshakes, so no case needs hand-written results. "elsewhere" is
  // registered nowhere and so probes the default route.
  auto same = [](Router& r, Router& want, const std::string& what) {
    EXPECT_EQ(Sorted(r.GetActiveDomains()), Sorted(want.GetActiveDomains())) << what;
    EXPECT_EQ(r.GetNumberOfActiveConnections(), want.GetNumberOfActiveConnections()) << what;
    for (const std::string host : {"d1.example", "d2.example", "d3.example", "o.example", "elsewhere"}) {
      http::fields a, b;
      a.set(http::field::host, host);
      b.set(http::field::host, host);
      auto ra = r.Lookup(a), rb = want.Lookup(b);
      EXPECT_EQ(ra.has_value(), rb.has_value()) << what << ": " << host;
      // Ids are compared only if both sides found a route; a route missing on one side has already
      // failed the check above.
      if (ra && rb) { EXPECT_EQ(ra->ID, rb->ID) << what << ": " << host; }
    }
  };
  for (const auto& c : cases) {
    const auto first = Headers({"twice", c.first}), second = Headers({"twice", c.second});
    // Both orders matter. In the first case, when the second handshake ends first, d2.example must
    // still reach "twice" through the first one; when the first ends first, d1.example must be
    // left to "other" alone.
    for (bool secondEndsFirst : {true, false}) {
      const std::string what = std::string(c.name) + (secondEndsFirst ? ", second ends first" : ", first ends first");
      Router r;
      r.Add(other);
      r.Add(first);
      r.Add(second);
      Router remaining;
      remaining.Add(other);
      remaining.Add(secondEndsFirst ? first : second);
      r.Remove(secondEndsFirst ? second : first);
      same(r, remaining, what + ", one still up");
      r.Remove(secondEndsFirst ? first : second);
      Router fresh;
      fresh.Add(other);
      same(r, fresh, what + ", both gone");
    }
  }
}

// With rewriting on, Lookup replaces the request's Host by the target's host and port. A target
// that cannot be parsed still yields a route, but with an empty Host.
TEST(RouterTest, HostRewriting) {
  struct Case {
    const char* name;
    std::string target;
    std::string rewrite;
    std::string wantHost;
  };
  const std::vector<Case> cases = {
      {"rewrite to the target's host and port", "http://127.0.0.1:3000", "true", "127.0.0.1:3000"},
      {"no scheme", "127.0.0.1:3000", "true", "127.0.0.1:3000"},
      {"unparseable target empties the host", "http://exa mple:1", "true", ""},
      {"rewriting off", "http://127.0.0.1:3000", "", "d.example"},
  };
  for (const auto& c : cases) {
    Router r;
    r.Add(Headers({"a", {"d.example=" + c.target}, c.rewrite}));
    for (int i = 0; i < 2; ++i) {  // also when the transport comes from the cache
      auto req = PublicRequest("d.example");
      auto route = r.Lookup(req);
      ASSERT_TRUE(route) << c.name;
      EXPECT_EQ(std::string(req[http::field::host]), c.wantHost) << c.name;
    }
  }
}

// The certificate header is consumed only by the lookup that builds the transport. Later lookups
// reuse the cached transport, ignore the certificate and leave the header in the request.
TEST(RouterTest, CaCertificateHeaderIsTakenOnlyWhenATransportIsMade) {
  LogCapture logs;
  auto cert = test::MakeSelfSignedCert("ca", "IP:127.0.0.1");
  Router r;
  r.Add(Headers({"a", {"s.example=https://127.0.0.1:8443"}}));
  auto first = PublicRequest("s.example");
  first.set("X-Tunnel-Ca-Certificate", test::Base64(cert.der));
  ASSERT_TRUE(r.Lookup(first));
  EXPECT_EQ(first.count("X-Tunnel-Ca-Certificate"), 0u);
  EXPECT_EQ(logs.With("HTTPS upstream detected").size(), 1u);
  EXPECT_EQ(logs.With("CA certificate from HTTP header parsed and added to root CA certificates").size(), 1u);

  auto second = PublicRequest("s.example");
  second.set("X-Tunnel-Ca-Certificate", test::Base64(cert.der));
  ASSERT_TRUE(r.Lookup(second));
  EXPECT_EQ(second.count("X-Tunnel-Ca-Certificate"), 1u);  // travels on to the upstream
  // Still one record, counted from the start of the test, so the second lookup built no new
  // transport.
  EXPECT_EQ(logs.With("HTTPS upstream detected").size(), 1u);
}

// A bad certificate value never leaves the caller without a context: it is logged, and the result
// is usable all the same. Byte 3 in the "not*base64!" case is the zero-based place of the
// asterisk.
TEST(RouterTest, RootCAsRecords) {
  auto cert = test::MakeSelfSignedCert("ca", "IP:127.0.0.1");
  struct Case {
    const char* name;
    std::string value;
    std::string wantRecord;  // "" for none
  };
  const std::vector<Case> cases = {
      {"no header", "", ""},
      {"a certificate", test::Base64(cert.der), "CA certificate from HTTP header parsed and added to root CA certificates"},
      {"not base64", "not*base64!", "Failed to decode CA certificate: illegal base64 data at input byte 3"},
      {"missing padding", test::Base64(cert.der).substr(0, 10) + "=", "Failed to decode CA certificate: illegal base64"},
      {"base64 of something else", test::Base64("hello world"), "Failed to parse CA certificate: x509: malformed certificate"},
      {"a certificate with trailing bytes", test::Base64(cert.der + "xyz"), "Failed to parse CA certificate: x509: trailing data"},
  };
  for (const auto& c : cases) {
    // A new capture for each case starts the counts at zero, so records of earlier cases cannot
    // satisfy this one.
    LogCapture logs;
    auto ctx = RootCAs(c.value);
    // This has to stop the test on failure, because the context is dereferenced below.
    ASSERT_TRUE(ctx) << c.name;
    if (c.wantRecord.empty()) {
      EXPECT_TRUE(logs.With("CA certificate").empty()) << c.name;
    } else {
      EXPECT_EQ(logs.With(c.wantRecord).size(), 1u) << c.name;
    }
    // The system roots are there whatever happened to the extra certificate.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    EXPECT_NE(store, nullptr);
  }
}

// Through a real tunnel: the router's transports dial virtual connections in a client session
// that serves them by dialling the upstream.
class RouterTunnelTest : public ::testing::Test {
 protected:
  using IoPool = mux::testing::IoPool;

  // Sets up both ends of a tunnel. The server end is filed under the client id, which is how a
  // transport finds it later, and the client end accepts whatever address it is asked to dial.
  // Both serve loops run on the pool, and their futures are kept for TearDown.
  void Connect(const std::string& clientId) {
    auto ws = pool_.Run(mux::testing::MakeWsPair(pool_.Io()));
    serverSession_ = server_->Sessions().Add(clientId, ws.server, false);
    clientSession_ = mux::Session::NewClientSession(
        [](const std::string&, const std::string&) { return true; }, ws.client);
    serverDone_ = mux::testing::StartServe(serverSession_);
    clientDone_ = mux::testing::StartServe(clientSession_);
  }
  // A test that never called Connect has no sessions, hence the check. Otherwise the session and
  // its WebSocket are closed first, because that is what lets the two serve loops finish; waiting
  // before closing could block for good.
  void TearDown() override {
    if (clientSession_) {
      clientSession_->Close();
      clientSession_->CloseWebSocket();
      IoPool::Wait(std::move(clientDone_));
      IoPool::Wait(std::move(serverDone_));
      server_->Sessions().Remove(serverSession_);
    }
  }

  // Declared first and therefore destroyed last, so the sessions and the endpoint go away while
  // the pool they run on still exists.
  IoPool pool_;
  std::shared_ptr<mux::Endpoint> server_ = mux::Endpoint::New(
      [](HttpRequest&) { return mux::AuthResult{}; }, mux::DefaultErrorWriter);
  mux::SessionPtr serverSession_, clientSession_;
  std::future<mux::ServeResult> serverDone_, clientDone_;
};

TEST_F(RouterTunnelTest, RequestsTravelThroughTheTunnelAndReuseConnections) {
  constexpr std::uint64_t kSize = 50ull << 20;
  // 50 MiB through the tunnel and the pattern checksum takes far longer than any other wait
  // here: under ThreadSanitizer with the rest of the suite beside it, longer than kMaxWait.
  constexpr auto kLargeBodyMaxWait = std::chrono::seconds(120);
  // The upstream answers with the size and checksum of the body it received and the Host it saw,
  // so the test can check both ends from the response.
  test::HttpUpstream up(pool_.Io(), test::KeepAliveHello);
  Connect("c1");
  Router r;
  r.Server = server_;
  r.Add(Headers({"c1", {"=http://" + up.Address()}, "true"}));
  // Failures travel out as text because the ASSERT macros use a plain return, which a coroutine
  // does not allow. The lambda captures by reference, which holds because Run waits for the result
  // before the full expression ends.
  auto result = pool_.Run([&]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 3; ++i) {
      auto headers = PublicRequest("public.example");
      auto route = r.Lookup(headers);
      if (!route) co_return "no route";
      auto req = test::MakeRequest(http::verb::post, "/n" + std::to_string(i));
      // Lookup has rewritten Host in the separate headers object, so the new value must be copied
      // into the request that is really sent.
      req.head.set(http::field::host, std::string(headers[http::field::host]));
      // The first body is 50 MiB to put load on the tunnel; the other two are 10 bytes and show
      // that the connection still works after it. The request just points at the source, which
      // therefore has to outlive the round trip.
      test::PatternSource src(i == 0 ? kSize : 10);
      req.body = &src;
      auto rt = co_await route->transport->RoundTrip(req);
      if (rt.err) co_return "round trip: " + rt.err.Text();
      auto it = rt.response.head.find("X-Request-Body");
      std::string want = test::PatternChecksum(i == 0 ? kSize : 10);
      if (it == rt.response.head.end() || it->value() != want) co_return "request body checksum differs";
      auto hostIt = rt.response.head.find("X-Host");
      if (hostIt == rt.response.head.end() || hostIt->value() != up.Address()) co_return "host not rewritten";
      // The response is read to its end, since a connection with unread body bytes cannot carry
      // the next request. Drain always finishes with an error, and end of file is the good one.
      auto [sum, err] = co_await test::Drain(*rt.response.body);
      if (!err.Is(errors::Eof())) co_return "body: " + err.Text();
    }
    co_return std::string("ok");
  }(), kLargeBodyMaxWait);
  EXPECT_EQ(result, "ok");
  // Three requests but one accepted connection: the transport kept it open and used it again.
  EXPECT_EQ(up.Accepts(), 1);
}

// The response head and body come in TLS records of their own, and often in one virtual
// connection read together with a session ticket.
TEST_F(RouterTunnelTest, HttpsUpstreamThroughTheTunnel) {
  auto cert = test::MakeSelfSignedCert("upstream", "IP:127.0.0.1");
  test::HttpUpstream up(pool_.Io(), test::TlsHello(test::MakeServerTlsContext(cert)));
  Connect("tls");
  Router r;
  r.Server = server_;
  r.Add(Headers({"tls", {"=https://" + up.Address()}, "true"}));
  auto result = pool_.Run([&]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 3; ++i) {
      auto headers = PublicRequest("public.example");
      headers.set("X-Tunnel-Ca-Certificate", test::Base64(cert.der));
      auto route = r.Lookup(headers);
      if (!route) co_return "no route";
      auto req = test::MakeRequest(http::verb::get, "/");
      req.head.set(http::field::host, std::string(headers[http::field::host]));
      auto rt = co_await route->transport->RoundTrip(req);
      if (rt.err) co_return "round trip: " + rt.err.Text();
      std::string body;
      std::array<char, 64> chunk;
      for (;;) {
        auto [n, err] = co_await rt.response.body->Read(asio::buffer(chunk));
        // Bytes are added before the error is looked at, as a read may deliver the last of the
        // body together with its ending.
        body.append(chunk.data(), n);
        if (err.Is(errors::Eof())) break;
        if (err) co_return "body: " + err.Text();
      }
      if (body != "secure") co_return "body " + body;
    }
    co_return std::string("ok");
  }());
  EXPECT_EQ(result, "ok");
  // One accept for three requests also means that a single TLS handshake served them all.
  EXPECT_EQ(up.Accepts(), 1);
}

// Connect is not called, so the route exists in the table but no session stands behind it. Lookup
// still succeeds, and the missing client shows only when the round trip tries to dial.
TEST_F(RouterTunnelTest, ClientGoneGivesTheMultiplexerError) {
  Router r;
  r.Server = server_;
  r.Add(Headers({"gone", {"=http://127.0.0.1:1"}}));
  auto result = pool_.Run([&]() -> asio::awaitable<std::string> {
    auto headers = PublicRequest("x");
    auto route = r.Lookup(headers);
    if (!route) co_return std::string("no route");
    auto req = test::MakeRequest(http::verb::get, "/");
    auto rt = co_await route->transport->RoundTrip(req);
    co_return rt.err.Text();
  }());
  EXPECT_EQ(result, "failed to find Session for client gone");
}

}  // namespace
}  // namespace zephlin::routing
