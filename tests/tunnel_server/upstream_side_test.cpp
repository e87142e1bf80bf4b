// The upstream side of the proxy through a real tunnel: pooled connections that upstreams close
// or talk on while idle, upstreams that never finish their answer, HTML documents beyond the
// rewriting cap, and the memory a reconnecting client leaves behind.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/http_upstream.hpp"
#include "support/server_support.hpp"
#include "support/rss.hpp"
#include "support/gate.hpp"
#include "support/wait.hpp"

namespace zephlin::tunnel_server {
namespace {

using namespace testing;
using test::HttpUpstream;

using test::Gate;

// Raw upstreams (tests/support/http_upstream) on an io_context of their own thread.
class RawUpstreams {
 public:
  RawUpstreams() : thread_([this] { io_.run(); }) {}
  // The acceptors close on their own thread and the connections end as their peers went (the
  // tunnel is down by now), so nothing is left in the io_context when it goes.
  ~RawUpstreams() {
    asio::post(io_, [this] { upstreams_.clear(); });
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  HttpUpstream& Add(test::ConnHandler h) { return *upstreams_.emplace_back(std::make_unique<HttpUpstream>(io_, std::move(h))); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::unique_ptr<HttpUpstream>> upstreams_;
  std::thread thread_;
};

class UpstreamSideTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& upstreams) {
    server_ = std::make_unique<RunningServer>(runner_.Executor(), [](Server&) {});
    client_ = std::make_unique<TunnelClient>(runner_.Executor(), server_->ControlPort(), "client-one", upstreams);
    ASSERT_TRUE(client_->Connected());
    ASSERT_TRUE(Eventually([&] { return server_->Get().Multiplexer()->HasSession("client-one"); }));
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
  }
  // The transport the server uses for a domain.
  std::shared_ptr<routing::Transport> TransportOf(const std::string& host) {
    http::fields headers;
    headers.set(http::field::host, host);
    auto route = server_->Get().Router().Lookup(headers);
    return route ? route->transport : nullptr;
  }

  IoRunner runner_{4};
  LogCapture logs_;
  RawUpstreams raw_;
  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<TunnelClient> client_;
};

// Answers every request on the connection with a body naming the method, announcing keep-alive.
asio::awaitable<bool> AnswerOne(tcp::socket& s, beast::flat_buffer& buf) {
  auto r = co_await test::ReadOneRequest(s, buf);
  if (!r.ok) co_return false;
  const std::string body(r.head.method_string());
  auto ec = co_await test::WriteRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\n\r\n" + body);
  co_return !ec;
}

// An upstream that ends or talks on a connection once it answered: the pooled connection is
// dropped as soon as that arrives, so a form sent next still reaches the upstream.
TEST_F(UpstreamSideTest, UpstreamThatEndsOrTalksOnIdleConnections) {
  struct Case {
    const char* name;
    std::size_t strayBytes;  // written after the answer; 0: the upstream closes instead
  };
  const std::vector<Case> cases = {
      {"closes the idle connection", 0},
      // More than a virtual connection buffers before its session stops reading.
      {"sends 2 MiB nobody asked for", 2u << 20},
  };
  const log::Level level = log::GetLevel();
  log::SetLevel(log::Level::Debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t stray = c.strayBytes;
    auto idle = std::make_shared<Gate>(raw_.Executor());
    auto firstConn = std::make_shared<std::atomic<bool>>(true);
    auto& chatty = raw_.Add([stray, idle, firstConn](tcp::socket& s) -> asio::awaitable<void> {
      beast::flat_buffer buf;
      if (!co_await AnswerOne(s, buf)) co_return;
      if (!firstConn->exchange(false)) {
        // Later connections behave.
        while (co_await AnswerOne(s, buf)) {
        }
        co_return;
      }
      // Once the first connection sits in the pool: end it, or talk.
      co_await idle->Wait();
      if (stray == 0) co_return;
      co_await test::WriteRaw(s, std::string(stray, 'x'));
      // Stays open, reading whatever comes, until the other end closes.
      while (co_await AnswerOne(s, buf)) {
      }
    });
    auto& healthy = raw_.Add([](tcp::socket& s) -> asio::awaitable<void> {
      beast::flat_buffer buf;
      while (co_await AnswerOne(s, buf)) {
      }
    });
    Start({"chatty.example=http://" + chatty.Address(), "healthy.example=http://" + healthy.Address()});
    RawClient raw(server_->DataPort());
    auto first = raw.Exchange("GET / HTTP/1.1\r\nHost: chatty.example\r\n\r\n");
    EXPECT_EQ(first.result_int(), 200);
    auto transport = TransportOf("chatty.example");
    ASSERT_TRUE(transport);
    EXPECT_TRUE(Eventually([&] { return transport->IdleCount() == 1; }));
    idle->Open();
    // The other domain of the tunnel answers throughout.
    for (int i = 0; i < 20; ++i) {
      auto other = raw.Exchange("GET / HTTP/1.1\r\nHost: healthy.example\r\n\r\n");
      EXPECT_EQ(other.result_int(), 200);
      EXPECT_EQ(other.body(), "GET");
    }
    EXPECT_TRUE(Eventually([&] { return transport->IdleCount() == 0; }));
    auto post = raw.Exchange("POST /form HTTP/1.1\r\nHost: chatty.example\r\nContent-Length: 3\r\n\r\na=1");
    EXPECT_EQ(post.result_int(), 200) << post.body();
    EXPECT_EQ(post.body(), "POST");
    EXPECT_EQ(chatty.Accepts(), 2);
    if (stray != 0) {
      EXPECT_EQ(logs_.With("\"msg\":\"Idle upstream connection sent unsolicited bytes; closing it\"").size(), 1u);
    }
    TearDown();
  }
  log::SetLevel(level);
}

TEST_F(UpstreamSideTest, EndlessInterimResponsesFailTheRequest) {
  auto& up = raw_.Add([](tcp::socket& s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    auto r = co_await test::ReadOneRequest(s, buf);
    if (!r.ok) co_return;
    while (!co_await test::WriteRaw(s, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n")) {
    }
  });
  Start({"=http://" + up.Address()});
  RawClient raw(server_->DataPort());
  auto resp = raw.Exchange("GET / HTTP/1.1\r\nHost: any.example\r\n\r\n");
  EXPECT_EQ(resp.result_int(), 500);
  EXPECT_NE(resp.body().find("upstream sent too many 1xx informational responses"), std::string::npos) << resp.body();
}

// An HTML document is read for rewriting only up to the cap: a longer one, or one without end,
// is answered as too large without the server holding it all.
TEST_F(UpstreamSideTest, HtmlBeyondTheCapIsRefusedWhileReading) {
  struct Case {
    const char* name;
    std::uint64_t size;  // 0: without end
  };
  const std::vector<Case> cases = {{"300 MiB document", 300ull << 20}, {"endless document", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = c.size;
    auto& up = raw_.Add([size](tcp::socket& s) -> asio::awaitable<void> {
      beast::flat_buffer buf;
      auto r = co_await test::ReadOneRequest(s, buf);
      if (!r.ok) co_return;
      const std::string framing = size ? "Content-Length: " + std::to_string(size) : "Connection: close";
      if (co_await test::WriteRaw(s, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + framing + "\r\n\r\n")) co_return;
      const std::string chunk(256 * 1024, 'h');
      for (std::uint64_t sent = 0; size == 0 || sent < size; sent += chunk.size()) {
        if (co_await test::WriteRaw(s, chunk)) co_return;
      }
    });
    Start({"=http://" + up.Address()});
    const std::size_t before = test::RssBytes();
    RawClient raw(server_->DataPort());
    auto resp = raw.Exchange("GET / HTTP/1.1\r\nHost: big.example\r\n\r\n");
    EXPECT_EQ(resp.result_int(), 500);
    EXPECT_NE(resp.body().find("html body exceeds 67108864 bytes"), std::string::npos) << resp.body();
    // The cap and what reading it takes, far below the document.
    EXPECT_LT(test::RssBytes(), before + (160u << 20)) << "grew by " << (test::RssBytes() - before) / 1024 << " KiB";
    TearDown();
  }
}

TEST_F(UpstreamSideTest, HeadOfAnHtmlDocumentKeepsItsLength) {
  auto& up = raw_.Add([](tcp::socket& s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    while (true) {
      auto r = co_await test::ReadOneRequest(s, buf);
      if (!r.ok) co_return;
      const bool head = r.head.method() == http::verb::head;
      if (co_await test::WriteRaw(s, std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n") +
                                         (head ? "" : "<A HREF=/x>xy"))) {
        co_return;
      }
    }
  });
  Start({"=http://" + up.Address()});
  RawClient raw(server_->DataPort());
  raw.Send("HEAD / HTTP/1.1\r\nHost: page.example\r\n\r\n");
  auto head = raw.Read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "13");
  // A GET of the same page is rewritten and gets the new length.
  auto get = raw.Exchange("GET / HTTP/1.1\r\nHost: page.example\r\n\r\n");
  EXPECT_EQ(get.body(), "<a href=\"/x\">xy");
  EXPECT_EQ(get[http::field::content_length], std::to_string(get.body().size()));
}

// Two clients under one id: when the second goes, the table is what the first alone made, and
// the first still serves its domain.
TEST_F(UpstreamSideTest, ClientIdRegisteredTwice) {
  auto& up = raw_.Add([](tcp::socket& s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    while (co_await AnswerOne(s, buf)) {
    }
  });
  server_ = std::make_unique<RunningServer>(runner_.Executor(), [](Server&) {});
  auto& router = server_->Get().Router();
  auto domains = [&] {
    auto d = router.GetActiveDomains();
    std::sort(d.begin(), d.end());
    return d;
  };
  TunnelClient first(runner_.Executor(), server_->ControlPort(), "same-id",
                     {"a.example=http://" + up.Address(), "shared.example=http://" + up.Address()});
  ASSERT_TRUE(first.Connected());
  {
    TunnelClient second(runner_.Executor(), server_->ControlPort(), "same-id",
                        {"b.example=http://" + up.Address(), "shared.example=http://" + up.Address()});
    ASSERT_TRUE(second.Connected());
    ASSERT_TRUE(Eventually([&] { return domains().size() == 3; }));
  }
  ASSERT_TRUE(Eventually([&] { return domains() == std::vector<std::string>{"a.example", "shared.example"}; }));
  EXPECT_EQ(router.GetNumberOfActiveConnections(), 1u);
  RawClient raw(server_->DataPort());
  for (const char* host : {"a.example", "shared.example"}) {
    auto resp = raw.Exchange(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_EQ(resp.result_int(), 200) << host << ": " << resp.body();
  }
  auto gone = raw.Exchange("GET / HTTP/1.1\r\nHost: b.example\r\n\r\n");
  EXPECT_EQ(gone.result_int(), 503);
}

// A client that connects, is used and goes, a thousand times over: its routes and transports go
// with it, and the server's memory stays where it was.
TEST_F(UpstreamSideTest, ReconnectingClientLeavesMemoryFlat) {
  auto& up = raw_.Add([](tcp::socket& s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    while (co_await AnswerOne(s, buf)) {
    }
  });
  server_ = std::make_unique<RunningServer>(runner_.Executor(), [](Server&) {});
  auto connectAndUse = [&](int i) {
    const std::string id = "client-" + std::to_string(i);
    TunnelClient client(runner_.Executor(), server_->ControlPort(), id, {"=http://" + up.Address()});
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(Eventually([&] { return server_->Get().Multiplexer()->HasSession(id); }));
    RawClient raw(server_->DataPort());
    auto resp = raw.Exchange("GET / HTTP/1.1\r\nHost: app.example\r\n\r\n");
    ASSERT_EQ(resp.result_int(), 200) << resp.body();
  };
  auto gone = [&] { return server_->Get().Router().GetNumberOfActiveConnections() == 0; };
  // Warm-up: allocator pools and caches reach their working size.
  // Each client is gone from the table before the next comes: the default route goes to the
  // earliest registered client.
  for (int i = 0; i < 100; ++i) {
    connectAndUse(i);
    ASSERT_TRUE(Eventually(gone));
  }
  const std::size_t before = test::RssBytes();
  for (int i = 100; i < 1100; ++i) {
    connectAndUse(i);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Eventually(gone));
  }
  EXPECT_EQ(server_->Get().Router().TransportCount(), 0u);
  const std::size_t after = test::RssBytes();
  std::printf("RSS before %zu KiB, after 1000 reconnects %zu KiB\n", before / 1024, after / 1024);
  // Kept for ever, a transport per reconnect would add about 38 MB here.
  if (test::kRssGrowthMeaningful) {
    EXPECT_LT(after, before + (8u << 20)) << "grew by " << (after - before) / 1024 << " KiB";
  }
}

}  // namespace
}  // namespace zephlin::tunnel_server
