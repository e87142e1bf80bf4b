/*
 * Dials through HTTP, HTTPS and SOCKS5 proxies with DialThroughProxy, then checks either the bytes
 * that come back through the tunnel or the text of the error. Proxy helpers with an echo server
 * behind them cover the whole path, and a scripted proxy on a loopback port covers answers that
 * need exact bytes or silence. Each test declares its IoPool first, so that it is destroyed after
 * the servers built on it, and runs its coroutine with pool.Run, which bounds the wait by
 * kMaxWait.
 */
#include "tunnel_client/proxy_dial.hpp"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "net/tcp_stream.hpp"
#include "net/tls_stream.hpp"
#include "support/refusing_port.hpp"
#include "support/proxy_servers.hpp"
#include "support/test_tls.hpp"
#include "support/http_harness.hpp"
#include "support/wait.hpp"

namespace zephlin::tunnel_client {
namespace {

using testing::EchoServer;
using testing::IoPool;
using tcp = asio::ip::tcp;
using testing::kMaxWait;
// With as_tuple an awaited operation returns its error_code as a value instead of throwing, so the
// coroutines can turn it into an Error.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The lambda captures nothing and takes its address by value, so the coroutine depends on neither
// the NetDial object nor the caller's string once it is suspended.
NetDial PlainDial() {
  return [](std::string address, Deadline deadline) -> asio::awaitable<DialResult> {
    co_return co_await DialTcp(co_await asio::this_coro::executor, std::move(address), deadline);
  };
}

// Dials through the proxy, sends a line and reads the same number of bytes back.
asio::awaitable<std::pair<std::string, Error>> EchoThrough(std::string proxyUrl, std::string target,
                                                           Deadline deadline = {}) {
  // url_view only points into proxyUrl. As a by-value parameter that string lives in this
  // coroutine's frame, so the view stays good while the dial is suspended.
  auto dialed = co_await DialThroughProxy(PlainDial(), boost::urls::url_view(proxyUrl), target, deadline);
  if (dialed.err) co_return std::pair{std::string(), dialed.err};
  StreamRef s(dialed.conn);
  const std::string line = "hello through the proxy\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(line), kUse);
  if (wec) co_return std::pair{std::string(), ToError(wec)};
  std::string back(line.size(), '\0');
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), kUse);
  dialed.conn->Close();
  if (rec) co_return std::pair{std::string(), ToError(rec)};
  co_return std::pair{back, Error()};
}

TEST(ProxyDialTest, HttpConnectThroughTinyproxyReachesTheTarget) {
  IoPool pool;
  EchoServer echo(pool.Io());
  testing::Tinyproxy proxy;
  ASSERT_TRUE(proxy.Ready());
  auto [back, err] = pool.Run(EchoThrough("http://" + proxy.Address(), echo.Address()), kMaxWait);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back, "hello through the proxy\n");
}

TEST(ProxyDialTest, TinyproxyBasicAuthentication) {
  IoPool pool;
  EchoServer echo(pool.Io());
  testing::Tinyproxy proxy("alice", "s3cret");
  ASSERT_TRUE(proxy.Ready());
  struct Case {
    const char* name;
    std::string userinfo;
    bool ok;
  };
  for (const Case& c : {Case{"right credentials", "alice:s3cret@", true},
                        Case{"wrong password", "alice:nope@", false},
                        Case{"no credentials", "", false}}) {
    SCOPED_TRACE(c.name);
    auto [back, err] = pool.Run(EchoThrough("http://" + c.userinfo + proxy.Address(), echo.Address()), kMaxWait);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(back, "hello through the proxy\n");
    } else {
      ASSERT_TRUE(err);
      // tinyproxy answers 401 where RFC 9110 would have 407; either is a refusal.
      EXPECT_NE(err.Text().find("refused: 40"), std::string::npos) << err.Text();
    }
  }
}

TEST(ProxyDialTest, HttpsProxySpeaksTlsToTheProxyFirst) {
  IoPool pool;
  EchoServer echo(pool.Io());
  testing::Tinyproxy proxy;
  ASSERT_TRUE(proxy.Ready());
  auto cert = test::MakeSelfSignedCert("proxy", "IP:127.0.0.1");
  testing::TlsFront front(pool.Io(), test::MakeServerTlsContext(cert), proxy.Address());
  const std::string url = "https://127.0.0.1:" + std::to_string(front.Port());
  struct Case {
    const char* name;
    bool trusted;
  };
  for (const Case& c : {Case{"trusted proxy certificate", true}, Case{"untrusted proxy certificate", false}}) {
    SCOPED_TRACE(c.name);
    ProxyDialOptions options;
    // Each case makes its own context. If they shared one, the authority added in the first case
    // would still be there in the second and the untrusted certificate would pass.
    options.tls = MakeClientTlsContext();
    if (c.trusted) options.tls->add_certificate_authority(asio::buffer(cert.certPem));
    auto result = pool.Run(
        [&]() -> asio::awaitable<std::pair<std::string, Error>> {
          auto dialed = co_await DialThroughProxy(PlainDial(), boost::urls::url_view(url), echo.Address(),
                                                  DeadlineIn(kMaxWait), options);
          if (dialed.err) co_return std::pair{std::string(), dialed.err};
          StreamRef ref(dialed.conn);
          std::string line = "over tls\n", back(9, '\0');
          co_await asio::async_write(ref, asio::buffer(line), kUse);
          auto [ec, n] = co_await asio::async_read(ref, asio::buffer(back), kUse);
          dialed.conn->Close();
          co_return std::pair{back, ToError(ec)};
        }(),
        kMaxWait);
    if (c.trusted) {
      EXPECT_FALSE(result.second) << result.second.Text();
      EXPECT_EQ(result.first, "over tls\n");
    } else {
      EXPECT_TRUE(result.second);
    }
  }
}

// A fake HTTP proxy: reads one request head, records it, answers with fixed bytes and then
// keeps the connection open until the test ends (or closes it when told). Everything it does
// runs on one strand, and it is not destroyed before its work there has ended.
class ScriptedProxy {
 public:
  // Port 0 lets the system choose a free port. Serve is started in the constructor's body, when
  // the strand, the sockets and the promise all exist, because it may run on a pool thread at
  // once.
  ScriptedProxy(asio::io_context& io, std::string answer, bool closeAfter)
      : strand_(asio::make_strand(io)),
        acceptor_(strand_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        answer_(std::move(answer)),
        closeAfter_(closeAfter) {
    served_ = asio::co_spawn(strand_, Serve(), asio::use_future);
  }
  // Closing the sockets makes a pending accept or read fail, which ends Serve if it is still
  // waiting. The close is posted to the strand because Serve uses the same sockets there and a
  // socket must not be used from two threads at once. The destructor blocks for both steps, so it
  // must not run on that strand.
  ~ScriptedProxy() {
    std::promise<void> closed;
    asio::post(strand_, [this, &closed] {
      error_code ignored;
      acceptor_.close(ignored);
      conn_.close(ignored);
      closed.set_value();
    });
    EXPECT_EQ(closed.get_future().wait_for(kMaxWait), std::future_status::ready) << "the scripted proxy did not close";
    EXPECT_EQ(served_.wait_for(kMaxWait), std::future_status::ready) << "the scripted proxy did not end";
  }
  std::string Url(std::string userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }
  // Blocks until Serve has recorded the head. A promise gives out its future once, so a second
  // call on the same proxy throws.
  std::string Request() { return request_.get_future().get(); }

 private:
  asio::awaitable<void> Serve() {
    auto [ec] = co_await acceptor_.async_accept(conn_, kUse);
    if (ec) co_return;
    std::string head;
    char buf[1024];
    // The head may come in pieces, so it is gathered up to the blank line. After a read error the
    // part received is still recorded, which keeps Request from waiting without end.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [rec, n] = co_await conn_.async_read_some(asio::buffer(buf), kUse);
      if (rec) break;
      head.append(buf, n);
    }
    request_.set_value(head);
    if (!answer_.empty()) co_await asio::async_write(conn_, asio::buffer(answer_), kUse);
    if (closeAfter_) {
      error_code ignored;
      conn_.close(ignored);
    }
    // Otherwise the connection stays open until the proxy goes.
  }
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  // Read from the acceptor once, so the acceptor must be declared before it. Url can then use the
  // port from the test thread without touching a socket that belongs to the strand.
  const std::uint16_t port_ = acceptor_.local_endpoint().port();
  tcp::socket conn_{strand_};
  std::string answer_;
  bool closeAfter_;
  std::promise<std::string> request_;
  std::future<void> served_;
};

TEST(ProxyDialTest, HttpConnectAnswers) {
  IoPool pool;
  struct Case {
    const char* name;
    std::string answer;
    bool closeAfter;
    std::string wantErr;       // empty: success
    std::string wantFirstRead;  // bytes the tunnel gives first
  };
  // In the first two cases the tunnel's bytes go out in the same write as the head, so the dialer
  // can receive both in one read; what follows the blank line must then come out of the tunnel
  // first.
  const Case cases[] = {
      {"bytes after the answer head are kept", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nearly", false, "", "early"},
      {"any 2xx opens the tunnel", "HTTP/1.0 204 Fine\r\n\r\nabc", false, "", "abc"},
      {"refusal names the status", "HTTP/1.1 403 Forbidden\r\n\r\n", false, "refused: 403 Forbidden", ""},
      {"garbage is no HTTP answer", "SSH-2.0-OpenSSH\r\n\r\n", false, "malformed answer", ""},
      {"a close before the answer", "", true, "reading the proxy's answer", ""},
      {"a close inside the answer head", "HTTP/1.1 200 OK\r\n", true, "reading the proxy's answer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(pool.Io(), c.answer, c.closeAfter);
    auto result = pool.Run(
        [&]() -> asio::awaitable<std::pair<std::string, Error>> {
          auto dialed = co_await DialThroughProxy(PlainDial(), boost::urls::url_view(proxy.Url()),
                                                  "example.test:443", DeadlineIn(kMaxWait));
          if (dialed.err) co_return std::pair{std::string(), dialed.err};
          std::string first(c.wantFirstRead.size(), '\0');
          StreamRef ref(dialed.conn);
          auto [ec, n] = co_await asio::async_read(ref, asio::buffer(first), kUse);
          dialed.conn->Close();
          co_return std::pair{first, ToError(ec)};
        }(),
        kMaxWait);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(result.second) << result.second.Text();
      EXPECT_EQ(result.first, c.wantFirstRead);
    } else {
      ASSERT_TRUE(result.second);
      EXPECT_NE(result.second.Text().find(c.wantErr), std::string::npos) << result.second.Text();
    }
    // The request line with its line end takes 35 characters and "Host: e" the other 7. Failing
    // cases are checked too, since the proxy records the head before it answers or closes.
    EXPECT_EQ(proxy.Request().substr(0, 42), "CONNECT example.test:443 HTTP/1.1\r\nHost: e");
  }
}

TEST(ProxyDialTest, CredentialsOfTheProxyUrlAreSentDecoded) {
  IoPool pool;
  ScriptedProxy proxy(pool.Io(), "HTTP/1.1 200 OK\r\n\r\n", false);
  // %40 decodes to @ and %3A to a colon, giving the user us@er and the password p:ss. Unescaped,
  // these characters would be read as delimiters of the URL.
  auto dialed = pool.Run(DialThroughProxy(PlainDial(), boost::urls::url_view(proxy.Url("us%40er:p%3Ass@")),
                                          "10.1.2.3:8000", {}),
                         kMaxWait);
  ASSERT_FALSE(dialed.err) << dialed.err.Text();
  dialed.conn->Close();
  // base64("us@er:p:ss")
  EXPECT_NE(proxy.Request().find("\r\nProxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n"), std::string::npos);
}

TEST(ProxyDialTest, SilentProxyFailsAtTheDeadline) {
  IoPool pool;
  // An empty answer without closing leaves the dialer waiting on an open connection, so the 200 ms
  // deadline has to end the dial.
  ScriptedProxy proxy(pool.Io(), "", false);
  auto dialed = pool.Run(DialThroughProxy(PlainDial(), boost::urls::url_view(proxy.Url()), "example.test:80",
                                          DeadlineIn(std::chrono::milliseconds(200))),
                         kMaxWait);
  ASSERT_TRUE(dialed.err);
  EXPECT_NE(dialed.err.Text().find("i/o timeout"), std::string::npos) << dialed.err.Text();
}

TEST(ProxyDialTest, UnusableProxies) {
  IoPool pool;
  zephlin::testing::RefusingPort held;
  const std::string deadAddress = held.Address();
  struct Case {
    std::string url;
    std::string wantErr;
  };
  // The first error names the scheme. The other two put the proxy's address before the dial error,
  // which shows that the proxy could not be reached and not the target.
  for (const Case& c : {Case{"ftp://127.0.0.1:21", "proxy: unknown scheme: ftp"},
                        Case{"http://" + deadAddress, "proxy " + deadAddress + ": dial tcp"},
                        Case{"socks5://" + deadAddress, "proxy " + deadAddress + ": dial tcp"}}) {
    SCOPED_TRACE(c.url);
    auto dialed = pool.Run(DialThroughProxy(PlainDial(), boost::urls::url_view(c.url), "example.test:80", {}), kMaxWait);
    ASSERT_TRUE(dialed.err);
    EXPECT_NE(dialed.err.Text().find(c.wantErr), std::string::npos) << dialed.err.Text();
  }
}

TEST(ProxyDialTest, Socks5) {
  IoPool pool;
  EchoServer echo(pool.Io());
  const std::string echoPort = echo.Address().substr(echo.Address().rfind(':') + 1);
  testing::Socks5Server open(pool.Io());
  testing::Socks5Server guarded(pool.Io(), "bob", "pw");
  testing::Socks5Server refusing(pool.Io());
  // Reply code 5 means connection refused in SOCKS5, the text the last case expects.
  refusing.failWith = 5;
  struct Case {
    const char* name;
    testing::Socks5Server* server;
    std::string userinfo;
    std::string target;
    std::string wantErr;
    // The SOCKS5 address type the server should have seen, 1 for IPv4 and 3 for a host name. 0
    // skips the check where authentication fails before a target is sent.
    int wantAtyp;
  };
  const Case cases[] = {
      {"IPv4 target, no authentication", &open, "", echo.Address(), "", 1},
      {"host name resolved by the proxy", &open, "", "localhost:" + echoPort, "", 3},
      {"username and password", &guarded, "bob:pw@", echo.Address(), "", 1},
      {"wrong password", &guarded, "bob:nope@", echo.Address(), "username/password authentication failed", 0},
      {"credentials missing", &guarded, "", echo.Address(), "no acceptable authentication method", 0},
      {"proxy refuses the target", &refusing, "", echo.Address(), "connection refused", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [back, err] = pool.Run(EchoThrough("socks5://" + c.userinfo + c.server->Address(), c.target), kMaxWait);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(back, "hello through the proxy\n");
      // For localhost this shows that the name went to the proxy unresolved.
      EXPECT_EQ(c.server->LastTarget(), c.target);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.wantErr), std::string::npos) << err.Text();
    }
    if (c.wantAtyp) { EXPECT_EQ(c.server->LastAddressType(), c.wantAtyp); }
  }
}

}  // namespace
}  // namespace zephlin::tunnel_client
