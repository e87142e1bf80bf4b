/*
 * Runs TLS handshakes over loopback TCP and checks name verification, SNI, ALPN, session
 * resumption, deadlines and the loading of certificate files. The client tests start a
 * TlsEchoServer on the fixture's io_context, dial it, call TlsClientHandshake and, on success,
 * usually hand the stream to EchoLine. Waiting for that echo also tells a test that the server has
 * recorded the SNI name, and reading to the end lets session tickets arrive. Server and test
 * coroutines share one io_context, so nothing moves until test::RunOn runs it. The context and
 * cache tests at the end open no connection.
 */
#include "net/tls_stream.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/tcp_stream.hpp"
#include "support/test_tls.hpp"
#include "support/test_util.hpp"
#include "support/wait.hpp"

namespace zephlin {
namespace {

using asio::ip::tcp;
using asio::use_awaitable;
namespace ssl = asio::ssl;
using testing::kMaxWait;

// How the server ends a connection after the echo: CloseNotify does the TLS shutdown before
// closing the socket, Truncate closes the socket without it.
enum class Ending { CloseNotify, Truncate };

// A TLS echo server on loopback: echoes one line per connection, then ends as told.
struct TlsEchoServer {
  // Port 0 lets the system pick a free port, which Address() reads back. The acceptor listens from
  // here on, but Accept() runs only once io does. Accept() and Serve() use this object's fields,
  // so it must outlive the running of io.
  TlsEchoServer(asio::io_context& io, const test::TestCert& cert, bool handshake = true)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        ctx(test::MakeServerTlsContext(cert)),
        doHandshake(handshake) {
    SSL_CTX_set_alpn_select_cb(
        ctx->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
          static const unsigned char kWant[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* sel = nullptr;
          // With no common protocol the function can still set sel and outlen, so the return value
          // is what counts. NOACK then lets the handshake go on without ALPN. For an offer of h2
          // and http/1.1 the result is http/1.1 with outlen 8.
          if (SSL_select_next_proto(&sel, outlen, kWant, sizeof kWant, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    asio::co_spawn(io, Accept(), asio::detached);
  }

  std::string Address() const { return EndpointText(acceptor.local_endpoint()); }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(
          asio::make_strand(acceptor.get_executor()), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(sock.get_executor(), Serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    if (!doHandshake) {
      // Holds the connection open without answering the client hello.
      char b[512];
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(use_awaitable));
        if (ec) co_return;
      }
    }
    ssl::stream<tcp::socket> s(std::move(sock), *ctx);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (hec) co_return;
    // Null when the client sent no server name. Storing an empty string then overwrites the name
    // from an earlier connection, which SniAndAlpn depends on. It happens before the echo, so a
    // client that has its line back can read it through Sni().
    const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mu);
      lastSni = sni ? sni : "";
    }
    asio::streambuf buf;
    auto [rec, n] = co_await asio::async_read_until(s, buf, '\n', asio::as_tuple(use_awaitable));
    if (rec) co_return;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    co_await asio::async_write(s, asio::buffer(line), asio::as_tuple(use_awaitable));
    // Read only after the echo is written. Once a client has seen its stream end, this choice has
    // been made, so a test may then set the field for the next connection.
    if (ending == Ending::CloseNotify) {
      co_await s.async_shutdown(asio::as_tuple(use_awaitable));
    }
    error_code ignored;
    s.lowest_layer().close(ignored);
  }

  std::string Sni() {
    std::lock_guard lock(mu);
    return lastSni;
  }

  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> ctx;
  bool doHandshake;
  Ending ending = Ending::Truncate;
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::string lastSni;
};

// A client context that trusts exactly the given certificate (or nothing).
std::shared_ptr<ssl::context> TrustingContext(const test::TestCert* cert) {
  // A new ssl::context trusts no roots until some are added, and the system's are not loaded here,
  // so with a null cert verification fails. Each call makes a separate context; a test that
  // resumes sessions keeps one.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  EnableTlsSessionResumption(*ctx);
  if (cert) ctx->add_certificate_authority(asio::buffer(cert->certPem));
  return ctx;
}

// Sends a line and reads until the end of stream; returns what came back and how it ended.
asio::awaitable<std::pair<std::string, error_code>> EchoLine(std::shared_ptr<ByteStream> s,
                                                             std::string line) {
  StreamRef ref(s);
  auto [wec, wn] = co_await asio::async_write(ref, asio::buffer(line), asio::as_tuple(use_awaitable));
  if (wec) co_return std::pair{std::string(), wec};
  std::string got;
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await ref.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    // Bytes are kept before the error is looked at, as a read may deliver both together. The loop
    // has no other way out: even a good ending arrives as an error code, normally
    // asio::error::eof.
    got.append(buf, n);
    if (ec) co_return std::pair{got, ec};
  }
}

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new test::TestCert(test::MakeSelfSignedCert("test server", "DNS:localhost,IP:127.0.0.1"));
  }
  static test::TestCert* cert_;
  asio::io_context io_;
};
test::TestCert* TlsStreamTest::cert_ = nullptr;

// A wanted error must match as a prefix and leave no connection. A success must also carry an
// echo, since a finished handshake alone does not show that data flows both ways.
TEST_F(TlsStreamTest, VerificationByNameAndRoots) {
  struct Case {
    const char* name;
    std::string serverName;
    bool trusted;
    bool verify;
    std::string wantErr;  // prefix; empty: success
  };
  const std::vector<Case> cases = {
      {"ip address in the certificate", "127.0.0.1", true, true, ""},
      {"dns name in the certificate", "localhost", true, true, ""},
      {"name not in the certificate", "other.example", true, true, "tls: failed to verify certificate"},
      {"ip not in the certificate", "127.0.0.2", true, true, "tls: failed to verify certificate"},
      {"untrusted root", "127.0.0.1", false, true, "tls: failed to verify certificate"},
      {"untrusted root, check off", "127.0.0.1", false, false, ""},
      {"wrong name, check off", "other.example", false, false, ""},
      {"verification without a name", "", true, true, "tls: a server name is needed"},
  };
  TlsEchoServer server(io_, *cert_);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto tcpConn = co_await DialTcp(io_.get_executor(), server.Address(), DeadlineIn(kMaxWait));
      // EXPECT followed by continue or co_return stands in for ASSERT inside the coroutines:
      // ASSERT macros expand to a plain return, which a coroutine may not contain.
      EXPECT_FALSE(tcpConn.err) << c.name << ": " << tcpConn.err.Text();
      if (tcpConn.err) continue;
      auto r = co_await TlsClientHandshake(tcpConn.conn, TrustingContext(c.trusted ? cert_ : nullptr),
                                           c.serverName, c.verify, {}, DeadlineIn(kMaxWait));
      if (c.wantErr.empty()) {
        EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
        if (!r.conn) continue;
        auto [got, ec] = co_await EchoLine(r.conn, "hello\n");
        EXPECT_EQ(got, std::string("hello\n")) << c.name;
        EXPECT_EQ(ec, asio::error::eof) << c.name;
      } else {
        EXPECT_EQ(r.err.Text().rfind(c.wantErr, 0), 0u) << c.name << ": " << r.err.Text();
        EXPECT_EQ(r.conn, nullptr) << c.name;
      }
    }
  });
}

// Asio's SSL stream reports a connection closed without close_notify as stream_truncated, not eof.
// TlsStream has to give its readers eof for both, which this test pins down.
TEST_F(TlsStreamTest, BothEndingsReadAsEndOfStream) {
  TlsEchoServer server(io_, *cert_);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    for (Ending e : {Ending::Truncate, Ending::CloseNotify}) {
      server.ending = e;
      auto t = co_await DialTcp(io_.get_executor(), server.Address(), {});
      auto r = co_await TlsClientHandshake(t.conn, TrustingContext(cert_), "localhost", true, {}, {});
      EXPECT_FALSE(r.err) << r.err.Text();
      if (!r.conn) continue;
      // At most 16384 bytes fit in one TLS record, so 100001 bytes take at least 7 records, and
      // EchoLine's 256-byte buffer needs at least 391 reads. A truncated ending must still deliver
      // them all before eof.
      auto [got, ec] = co_await EchoLine(r.conn, std::string(100000, 'x') + "\n");
      EXPECT_EQ(got.size(), 100001u);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    }
  });
}

TEST_F(TlsStreamTest, SniAndAlpn) {
  TlsEchoServer server(io_, *cert_);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    auto t = co_await DialTcp(io_.get_executor(), server.Address(), {});
    std::vector<std::string> alpn{"h2", "http/1.1"};
    auto r = co_await TlsClientHandshake(t.conn, TrustingContext(cert_), "localhost", true, alpn, {});
    EXPECT_FALSE(r.err) << r.err.Text();
    if (!r.conn) co_return;
    EXPECT_EQ(static_cast<TlsStream&>(*r.conn).NegotiatedProtocol(), std::string("http/1.1"));
    // Under TLS 1.3 the client can finish its handshake before the server does, so the name is
    // checked only after the echo has come back.
    co_await EchoLine(r.conn, "a\n");
    EXPECT_EQ(server.Sni(), std::string("localhost"));

    // An IP address is verified against the certificate but never sent as a server name.
    t = co_await DialTcp(io_.get_executor(), server.Address(), {});
    r = co_await TlsClientHandshake(t.conn, TrustingContext(cert_), "127.0.0.1", true, {}, {});
    EXPECT_FALSE(r.err) << r.err.Text();
    if (!r.conn) co_return;
    EXPECT_EQ(static_cast<TlsStream&>(*r.conn).NegotiatedProtocol(), std::string());
    co_await EchoLine(r.conn, "a\n");
    EXPECT_EQ(server.Sni(), std::string());
  });
}

TEST_F(TlsStreamTest, SessionsResumeThroughTheCache) {
  TlsEchoServer server(io_, *cert_);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    auto ctx = TrustingContext(cert_);
    auto cache = std::make_shared<TlsSessionCache>(64);
    std::vector<bool> reused;
    // Rounds 0 and 2 end in Truncate, 1 and 3 in CloseNotify, so the resumptions in rounds 1 and 3
    // follow a truncated connection and the one in round 2 follows a proper shutdown.
    for (int i = 0; i < 4; ++i) {
      // Either way of ending keeps the session: HTTP servers often just close.
      server.ending = i % 2 ? Ending::CloseNotify : Ending::Truncate;
      auto t = co_await DialTcp(io_.get_executor(), server.Address(), {});
      auto r = co_await TlsClientHandshake(t.conn, ctx, "localhost", true, {}, {}, cache);
      EXPECT_FALSE(r.err) << r.err.Text();
      if (!r.conn) co_return;
      reused.push_back(static_cast<TlsStream&>(*r.conn).SessionReused());
      // Reading is what takes in the server's session tickets.
      co_await EchoLine(r.conn, "a\n");
    }
    // The first handshake finds an empty cache; the later ones resume. All four use the same
    // context, server and name, so the cache ends with a single entry.
    EXPECT_EQ(reused, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(cache->Size(), 1u);

    // Without a cache nothing is resumed.
    auto t = co_await DialTcp(io_.get_executor(), server.Address(), {});
    auto r = co_await TlsClientHandshake(t.conn, ctx, "localhost", true, {}, {});
    EXPECT_TRUE(r.conn);
    if (r.conn) { EXPECT_FALSE(static_cast<TlsStream&>(*r.conn).SessionReused()); }
  });
}

TEST_F(TlsStreamTest, DeadlineEndsAStuckHandshake) {
  TlsEchoServer server(io_, *cert_, /*handshake=*/false);
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    auto t = co_await DialTcp(io_.get_executor(), server.Address(), {});
    // The TCP dial succeeds and the server reads the client hello without a reply, so it is the
    // 200 ms deadline that has to end the handshake.
    auto r = co_await TlsClientHandshake(t.conn, TrustingContext(cert_), "localhost", true, {},
                                         DeadlineIn(std::chrono::milliseconds(200)));
    EXPECT_TRUE(r.err.Is(TlsHandshakeTimeout())) << r.err.Text();
  });
}

// PEM files of a test certificate in a temporary folder.
struct CertFiles {
  explicit CertFiles(const test::TestCert& c) {
    char tmpl[] = "/tmp/zephlin-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    Write("cert.pem", c.certPem);
    Write("key.pem", c.keyPem);
  }
  ~CertFiles() { std::filesystem::remove_all(dir); }
  // Truncates an existing file, which lets a test swap a certificate in place. The temporary
  // stream closes at the end of the statement, so the text is written out before a following
  // Reload().
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir + "/" + name) << text; }
  std::string Cert() const { return dir + "/cert.pem"; }
  std::string Key() const { return dir + "/key.pem"; }
  std::string dir;
};

// The server end of TlsStream against its client end: one accepted connection per case.
TEST_F(TlsStreamTest, ServerHandshakeServesTheLoadedCertificate) {
  CertFiles files(*cert_);
  ServerTlsFiles tls(files.Cert(), files.Key());
  EXPECT_EQ(tls.Current(), nullptr);
  ASSERT_FALSE(tls.Reload());
  const auto served = tls.Current();
  ASSERT_TRUE(served);

  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = EndpointText(acceptor.local_endpoint());
  // Takes one connection through accept, handshake and a one-line echo, and returns the first
  // error met. Asking tls.Current() per connection means each handshake uses what is loaded at
  // that moment.
  auto serveOne = [&](Deadline deadline) -> asio::awaitable<Error> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return Error::FromCode(ec);
    auto r = co_await TlsServerHandshake(std::make_shared<TcpStream>(std::move(sock)), tls.Current(), deadline);
    if (r.err) co_return r.err;
    StreamRef ref(r.conn);
    asio::streambuf line;
    auto [rec, n] = co_await asio::async_read_until(ref, line, '\n', asio::as_tuple(use_awaitable));
    if (rec) co_return Error::FromCode(rec);
    co_await asio::async_write(ref, line.data(), asio::as_tuple(use_awaitable));
    r.conn->Close();
    co_return Error();
  };
  const std::vector<std::string> offer = {"h2", "http/1.1"};
  // A client that trusts the certificate talks to it and offers h2 first, getting HTTP/1.1.
  auto trusting = [&]() -> asio::awaitable<void> {
    auto t = co_await DialTcp(io_.get_executor(), address, DeadlineIn(kMaxWait));
    auto r = co_await TlsClientHandshake(t.conn, TrustingContext(cert_), "127.0.0.1", true, offer,
                                         DeadlineIn(kMaxWait));
    EXPECT_FALSE(r.err) << r.err.Text();
    if (!r.conn) co_return;
    EXPECT_EQ(static_cast<TlsStream&>(*r.conn).NegotiatedProtocol(), std::string("http/1.1"));
    auto [got, ec] = co_await EchoLine(r.conn, "hello\n");
    EXPECT_EQ(got, std::string("hello\n"));
  };
  // One that trusts nothing is refused, and so is the server's side of that handshake.
  auto distrusting = [&]() -> asio::awaitable<void> {
    auto t = co_await DialTcp(io_.get_executor(), address, DeadlineIn(kMaxWait));
    auto r = co_await TlsClientHandshake(t.conn, TrustingContext(nullptr), "127.0.0.1", true, {}, DeadlineIn(kMaxWait));
    EXPECT_EQ(r.err.Text().rfind(std::string("tls: failed to verify certificate"), 0), 0u) << r.err.Text();
  };
  // One that never says hello is dropped at the deadline.
  std::shared_ptr<ByteStream> silentConn;
  auto silent = [&]() -> asio::awaitable<void> {
    auto t = co_await DialTcp(io_.get_executor(), address, DeadlineIn(kMaxWait));
    // Kept outside the coroutine so that the connection stays open after it returns; were it
    // dropped here, the server could see the stream end instead of reaching its deadline.
    silentConn = t.conn;
  };
  test::RunOn(io_, kMaxWait, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both halves at once and waits for both; awaited one after the other,
    // each would wait for a peer that had not started. The void half adds nothing to the result,
    // so err is serveOne's Error.
    Error err = co_await (serveOne(DeadlineIn(kMaxWait)) && trusting());
    EXPECT_FALSE(err) << err.Text();
    err = co_await (serveOne(DeadlineIn(kMaxWait)) && distrusting());
    EXPECT_TRUE(err);
    err = co_await (serveOne(DeadlineIn(std::chrono::milliseconds(200))) && silent());
    EXPECT_TRUE(err.Is(TlsHandshakeTimeout())) << err.Text();
    if (silentConn) silentConn->Close();
  });

  // A failed reload keeps the context loaded before; a good one replaces it.
  files.Write("cert.pem", "not a certificate");
  Error bad = tls.Reload();
  EXPECT_EQ(bad.Text().rfind("tls: certificate file " + files.Cert() + ": ", 0), 0u) << bad.Text();
  EXPECT_EQ(tls.Current(), served);
  files.Write("cert.pem", cert_->certPem);
  ASSERT_FALSE(tls.Reload());
  EXPECT_NE(tls.Current(), served);
}

TEST(TlsContextTest, ServerAndCaFilesThatDoNotLoad) {
  const auto cert = test::MakeSelfSignedCert("a", "IP:127.0.0.1");
  const auto other = test::MakeSelfSignedCert("b", "IP:127.0.0.1");
  CertFiles files(cert);
  files.Write("other-key.pem", other.keyPem);
  struct Case {
    std::string cert, key, wantPrefix;
  };
  // The third key file holds a valid key, but one made for the other certificate, so loading must
  // also check that the pair match. Its prefix stops at the path, leaving the text after it open.
  for (const Case& c : {Case{files.dir + "/none.pem", files.Key(), "tls: certificate file " + files.dir + "/none.pem: "},
                        Case{files.Cert(), files.dir + "/none.pem", "tls: key file " + files.dir + "/none.pem: "},
                        Case{files.Cert(), files.dir + "/other-key.pem", "tls: key file " + files.dir + "/other-key.pem"}}) {
    auto [ctx, err] = MakeServerTlsContext(c.cert, c.key);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(err.Text().rfind(c.wantPrefix, 0), 0u) << err.Text();
  }
  auto [ok, okErr] = MakeClientTlsContextFromCaFile(files.Cert());
  EXPECT_TRUE(ok) << okErr.Text();
  auto [none, noneErr] = MakeClientTlsContextFromCaFile(files.dir + "/none.pem");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noneErr.Text().rfind("tls: CA file " + files.dir + "/none.pem: ", 0), 0u) << noneErr.Text();
}

TEST(TlsSessionCacheTest, DropsLeastRecentlyUsed) {
  TlsSessionCache cache(2);
  // Put takes over the reference from SSL_SESSION_new, while Get hands out one that the caller
  // must free, as has() does. A Get also counts as a use and so changes the order of eviction.
  auto put = [&](const std::string& k) { cache.Put(k, SSL_SESSION_new()); };
  auto has = [&](const std::string& k) {
    SSL_SESSION* s = cache.Get(k);
    if (s) SSL_SESSION_free(s);
    return s != nullptr;
  };
  put("a");
  put("b");
  EXPECT_TRUE(has("a"));  // a is now the most recent
  put("c");               // drops b
  EXPECT_TRUE(has("a"));
  EXPECT_FALSE(has("b"));
  EXPECT_TRUE(has("c"));
  put("c");  // replaces, does not grow
  EXPECT_EQ(cache.Size(), 2u);
}

TEST(TlsContextTest, ClientContextLoadsSystemRoots) {
  // Failure to load the roots is reported through the pointer, apart from the returned context, so
  // both are checked.
  Error rootsErr;
  auto ctx = MakeClientTlsContext(&rootsErr);
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(rootsErr) << rootsErr.Text();
}

}  // namespace
}  // namespace zephlin
