/*
 * Checks how a proxy is picked for a request URL, from plain settings through to the proxy URL or
 * error that comes back. A table of settings and requests goes straight to ProxyConfig, with the
 * CGI state given as a flag, so those cases don't depend on the environment. A second test goes
 * through ProxyConfigFromExplicitParameters, which takes that state from REQUEST_METHOD, and so
 * has to change the environment of the process in a set order. The last one covers ParseProxy
 * alone, where text without a scheme is turned into a full URL.
 */
#include "tunnel_client/proxy_config.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace zephlin::tunnel_client {
namespace {

// Rows are filled by position and four of the strings are alike in type, so swapping two settings
// would still compile and only change what a case tests.
struct ChooserCase {
  const char* name;
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  // Given by hand here, so that a row can ask for CGI behaviour without setting REQUEST_METHOD.
  bool cgi;
  std::string request;  // the request URL the websocket client passes
  std::string want;     // proxy URL, "" for none, "error" for a refusal
};

TEST(ProxyConfigTest, ChoosesAfterTheProxyConventions) {
  // Results are compared as whole strings, so these carry scheme and port. The row that configures
  // "proxy.corp:3128" also expects this value, which shows that the scheme was added.
  const std::string P = "http://proxy.corp:3128";
  const std::string S = "http://secure-proxy.corp:3129";
  const ChooserCase cases[] = {
      {"no proxy configured", "", "", "", false, "http://example.com", ""},
      {"http request takes the HTTP proxy", P, S, "", false, "http://example.com:8000", P},
      {"https request takes the HTTPS proxy", P, S, "", false, "https://example.com", S},
      {"https request ignores the HTTP proxy", P, "", "", false, "https://example.com", ""},
      {"http request ignores the HTTPS proxy", "", S, "", false, "http://example.com", ""},
      {"proxy without scheme gets http://", "proxy.corp:3128", "", "", false, "http://example.com", P},
      {"IP proxy without scheme", "10.0.0.1:3128", "", "", false, "http://example.com", "http://10.0.0.1:3128"},
      {"socks5 proxy kept as written", "socks5://u:p@10.0.0.1:1080", "", "", false, "http://example.com",
       "socks5://u:p@10.0.0.1:1080"},
      {"https proxy kept as written", "", "https://tls-proxy:443", "", false, "https://example.com",
       "https://tls-proxy:443"},
      {"unusable proxy text is not used", "http://[::1", "", "", false, "http://example.com", ""},
      {"localhost is direct", P, S, "", false, "http://localhost:8000", ""},
      {"localhost in capitals is direct", P, S, "", false, "http://LOCALHOST:8000", ""},
      {"loopback IPv4 is direct", P, S, "", false, "https://127.0.0.1:8443", ""},
      {"whole loopback range is direct", P, S, "", false, "http://127.9.8.7", ""},
      {"loopback IPv6 is direct", P, S, "", false, "https://[::1]:8443", ""},
      {"IPv4-mapped loopback is direct", P, S, "", false, "http://[::ffff:127.0.0.1]:80", ""},
      {"star matches everything", P, S, "*", false, "https://example.com", ""},
      {"star among other entries", P, S, "a.test, * ,b.test", false, "http://example.com", ""},
      {"plain domain matches itself", P, S, "example.com", false, "http://example.com", ""},
      {"plain domain matches subdomains", P, S, "example.com", false, "http://a.b.example.com", ""},
      {"plain domain is no suffix match", P, S, "example.com", false, "http://notexample.com", P},
      {"leading dot skips the domain itself", P, S, ".example.com", false, "http://example.com", P},
      {"leading dot matches subdomains", P, S, ".example.com", false, "http://www.example.com", ""},
      {"leading star-dot skips the domain itself", P, S, "*.example.com", false, "http://example.com", P},
      {"leading star-dot matches subdomains", P, S, "*.example.com", false, "http://www.example.com", ""},
      {"entries are trimmed and lower-cased", P, S, " foo.test , EXAMPLE.Com ", false, "http://www.example.com", ""},
      {"request host is lower-cased", P, S, "example.com", false, "http://WWW.Example.COM", ""},
      {"empty entries are skipped", P, S, ",, ,", false, "http://example.com", P},
      {"domain with port matches that port", P, S, "example.com:8080", false, "http://example.com:8080", ""},
      {"domain with port skips other ports", P, S, "example.com:8080", false, "http://example.com", P},
      {"default port 80 for http", P, S, "example.com:80", false, "http://example.com", ""},
      {"default port 443 for https", P, S, "example.com:443", false, "https://example.com", ""},
      {"IP entry matches the address", P, S, "192.168.1.5", false, "http://192.168.1.5:8000", ""},
      {"IP entry skips other addresses", P, S, "192.168.1.5", false, "http://192.168.1.6", P},
      {"IP entry with port", P, S, "192.168.1.5:8000", false, "http://192.168.1.5:8000", ""},
      {"IP entry with other port", P, S, "192.168.1.5:8000", false, "http://192.168.1.5:9000", P},
      {"IPv6 entry", P, S, "fd00::5", false, "https://[fd00::5]:8443", ""},
      {"bracketed IPv6 entry with port", P, S, "[fd00::5]:8443", false, "https://[fd00::5]:8443", ""},
      {"CIDR range contains the address", P, S, "10.0.0.0/8", false, "http://10.200.3.4", ""},
      {"CIDR range excludes other addresses", P, S, "10.0.0.0/8", false, "http://11.0.0.1", P},
      {"CIDR with odd prefix length", P, S, "192.168.0.0/23", false, "http://192.168.1.200", ""},
      {"CIDR with odd prefix length, outside", P, S, "192.168.0.0/23", false, "http://192.168.2.1", P},
      {"CIDR does not match names", P, S, "10.0.0.0/8", false, "http://ten.example", P},
      {"IPv6 CIDR", P, S, "fd00::/8", false, "https://[fd12:3456::1]", ""},
      {"IP entry does not match names", P, S, "10.0.0.1", false, "http://host10.example", P},
      {"CGI refuses the HTTP proxy", P, S, "", true, "http://example.com", "error"},
      {"CGI refuses the HTTP proxy even for loopback", P, S, "", true, "http://127.0.0.1:8000", "error"},
      {"CGI leaves the HTTPS proxy alone", P, S, "", true, "https://example.com", S},
      {"CGI without an HTTP proxy", "", S, "", true, "http://example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyConfig cfg{c.httpProxy, c.httpsProxy, c.noProxy, c.cgi};
    auto request = boost::urls::parse_uri(c.request);
    // A request that does not parse ends the whole test here, since the next step dereferences the
    // result; later rows then don't run.
    ASSERT_TRUE(request) << c.request;
    // Parsing yields a view into the text of the row, and the url built from it holds its own
    // copy.
    auto [proxy, err] = cfg.ProxyFor(boost::urls::url(*request));
    // A refusal must bring the error and no proxy. The row ends there, because the checks below
    // expect success.
    if (c.want == "error") {
      EXPECT_TRUE(err.Is(CgiProxyRefused()));
      EXPECT_FALSE(proxy);
      continue;
    }
    EXPECT_FALSE(err) << err.Text();
    // A missing proxy becomes "", the same mark the table uses for a direct connection.
    EXPECT_EQ(proxy ? std::string(proxy->buffer()) : std::string(), c.want);
  }
}

TEST(ProxyConfigTest, CgiFlagIsReadWhenTheChooserIsMade) {
  auto request = boost::urls::url(*boost::urls::parse_uri("http://example.com"));
  ::setenv("REQUEST_METHOD", "GET", 1);
  // Made while REQUEST_METHOD is "GET" but called only after the variable is gone, so a refusal
  // proves the flag was stored at creation.
  auto cgiChooser = ProxyConfigFromExplicitParameters("proxy.corp:3128", "", "");
  ::setenv("REQUEST_METHOD", "", 1);
  // A variable that is set but empty counts as no CGI, just like an unset one.
  auto emptyMethod = ProxyConfigFromExplicitParameters("proxy.corp:3128", "", "");
  ::unsetenv("REQUEST_METHOD");
  auto plain = ProxyConfigFromExplicitParameters("proxy.corp:3128", "", "");

  auto [p1, e1] = cgiChooser(request);
  EXPECT_TRUE(e1.Is(CgiProxyRefused()));
  EXPECT_NE(e1.Text().find("refusing to use HTTP_PROXY value in CGI environment"), std::string::npos);
  // Pointers let one loop call both choosers without copying them.
  for (auto* chooser : {&emptyMethod, &plain}) {
    auto [p, e] = (*chooser)(request);
    EXPECT_FALSE(e);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->buffer(), "http://proxy.corp:3128");
  }
}

TEST(ProxyConfigTest, ParseProxy) {
  struct Case {
    std::string text;
    std::string want;  // "" for none
  };
  for (const Case& c : {Case{"", ""}, Case{"http://p:1", "http://p:1"}, Case{"p:1", "http://p:1"},
                        Case{"p", "http://p"}, Case{"localhost:3128", "http://localhost:3128"},
                        Case{"user:pw@p:1", "http://user:pw@p:1"}, Case{"http://", "http://http://"} /* the retry reads "http:" as a host */,
                        Case{"a b:1", ""}, Case{"http://[::1", ""}}) {
    SCOPED_TRACE(c.text);
    auto u = ParseProxy(c.text);
    EXPECT_EQ(u ? std::string(u->buffer()) : std::string(), c.want);
  }
}

}  // namespace
}  // namespace zephlin::tunnel_client
