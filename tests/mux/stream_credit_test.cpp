#include "mux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>

#include "mux/connection.hpp"
#include "mux/connector.hpp"
#include "mux/endpoint.hpp"
#include "mux/message.hpp"
#include "mux/read_buffer.hpp"
#include "mux/session_manager.hpp"
#include "support/http_harness.hpp"
#include "support/mux_fixture.hpp"
#include "support/wait.hpp"

namespace zephlin::mux {
namespace {

using namespace testing;
using zephlin::testing::HttpHarness;

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kKey = "credit";

// A tunnel made of the real handshake: an endpoint behind an HTTP listener and a client that
// connects with ConnectToProxy, each end with per-stream credit switched on or off.
class Tunnel {
 public:
  Tunnel(IoPool& pool, bool clientCredit, bool serverCredit, const Settings& base = {}) : pool_(pool) {
    Settings server = base;
    server.streamCredit = serverCredit;
    endpoint_ = Endpoint::New([](HttpRequest&) { return AuthResult{kKey, true, {}}; }, DefaultErrorWriter,
                              server);
    http_ = std::make_unique<HttpHarness>(pool.Io(), [e = endpoint_](ResponseWriter& w, HttpRequest& r) {
      return e->ServeHTTP(w, r);
    });
    Settings client = base;
    client.streamCredit = clientCredit;
    auto connected = std::make_shared<std::promise<SessionPtr>>();
    OnConnect onConnect = [connected](ContextPtr, SessionPtr s) -> asio::awaitable<Error> {
      connected->set_value(std::move(s));
      co_return Error();
    };
    ctx_ = Context::Background()->WithCancel();
    done_ = pool.Start(ConnectToProxy(ctx_, http_->Url(), http::fields{},
                                      [](const std::string&, const std::string&) { return true; }, nullptr,
                                      onConnect, client));
    client_ = IoPool::Wait(connected->get_future());
    EXPECT_TRUE(Eventually([&] { return endpoint_->Sessions().ClientSessions(kKey).size() == 1; }));
    server_ = endpoint_->Sessions().ClientSessions(kKey).at(0);
  }
  // Whether the client's connect still runs, its session serving.
  bool ClientServing() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; }

  ~Tunnel() {
    ctx_->Cancel();
    EXPECT_FALSE(IoPool::Wait(std::move(done_)));
    http_.reset();
  }

  std::shared_ptr<Connection> Dial(const std::string& address) {
    auto r = pool_.Run(endpoint_->Dialer(kKey)("tcp", address, Deadline{}));
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::dynamic_pointer_cast<Connection>(r.conn);
  }

  zephlin::Dialer Dialer() const { return endpoint_->Dialer(kKey); }
  const SessionPtr& Server() const { return server_; }
  const SessionPtr& Client() const { return client_; }

 private:
  IoPool& pool_;
  EndpointPtr endpoint_;
  std::unique_ptr<HttpHarness> http_;
  ContextPtr ctx_;
  std::future<Error> done_;
  SessionPtr server_, client_;
};

// Opens a new connection to the echo service and sends "ping"; the future holds what comes back.
// Without credit the dial itself may wait: its CONNECT frame queues behind the stalled data.
std::future<std::string> PingThrough(IoPool& pool, zephlin::Dialer dial, std::string echo) {
  return pool.Start([](zephlin::Dialer dial, std::string echo) -> asio::awaitable<std::string> {
    auto r = co_await dial("tcp", echo, Deadline{});
    if (r.err) co_return r.err.Text();
    if (co_await WriteAll(*r.conn, "ping")) co_return "write failed";
    char buf[4];
    auto [ec, n] = co_await asio::async_read(*r.conn, asio::buffer(buf), asio::as_tuple(use_awaitable));
    r.conn->Close();
    co_return std::string(buf, n);
  }(std::move(dial), std::move(echo)));
}

// One stream's reader stops, on either end of the tunnel, while a second stream is used. With
// credit on both ends only the stopped stream waits; otherwise the whole session waits for its
// reader, as a peer without the extension expects, and goes on once that reader drains.
TEST(StreamCredit, OneStoppedReaderHoldsOnlyItsStreamWhenBothEndsUseCredit) {
  struct Case {
    const char* name;
    bool clientCredit, serverCredit, expectCredit;
  };
  const Case cases[] = {
      {"both ends announce it", true, true, true},
      {"only the client announces it", true, false, false},
      {"only the server accepts it", false, true, false},
      {"neither end has it", false, false, false},
  };
  enum class Stopped { ServerReader, ClientReader };
  for (const auto& c : cases) {
    for (Stopped stopped : {Stopped::ServerReader, Stopped::ClientReader}) {
      const bool serverSide = stopped == Stopped::ServerReader;
      SCOPED_TRACE(std::string(c.name) + (serverSide ? ", the server's reader stops"
                                                     : ", the client's upstream stops reading"));
      IoPool pool;
      Upstream echo(pool.Io(), Echo());
      // Sends more than a window and a socket buffer, then takes what it is sent.
      constexpr std::size_t kFlood = 3 * kMiB;
      Upstream flood(pool.Io(), [](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
        co_await WriteAll(*s, std::string(kFlood, 'f'));
        co_await ReadAll(*s);
      });
      // Reads nothing until released; its small receive buffer fills soon (left to itself the
      // kernel would grow it to tens of MiB).
      ContextPtr release = Context::Background()->WithCancel();
      Upstream deaf(pool.Io(), [release](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
        s->Socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
        co_await release->Wait();
        co_await ReadAll(*s);
      });

      Tunnel t(pool, c.clientCredit, c.serverCredit);
      EXPECT_EQ(t.Server()->StreamCredit(), c.expectCredit);
      EXPECT_EQ(t.Client()->StreamCredit(), c.expectCredit);

      std::shared_ptr<Connection> slow;
      std::future<error_code> flooding;
      if (serverSide) {
        slow = t.Dial(flood.Address());
        ASSERT_TRUE(Eventually([&] { return slow->Buffer().Unread() >= kFlowControlMark; }));
      } else {
        slow = t.Dial(deaf.Address());
        // More than the socket buffers on the way hold, so the client's copy stops and its
        // connection's buffer fills.
        flooding = pool.Start([](std::shared_ptr<Connection> c) -> asio::awaitable<error_code> {
          co_return co_await WriteAll(*c, std::string(48 * kMiB, 'w'));
        }(slow));
        ASSERT_TRUE(Eventually([&] {
          auto far = t.Client()->FindConnection(slow->ID());
          return far && far->Buffer().Unread() >= kFlowControlMark;
        }));
      }

      auto echoed = PingThrough(pool, t.Dialer(), echo.Address());
      if (c.expectCredit) {
        EXPECT_EQ(IoPool::Wait(std::move(echoed)), "ping");
        if (serverSide) {
          EXPECT_EQ(slow->Buffer().Unread(), kStreamWindow) << "the sender kept to its window";
        }
      } else {
        // No completion exists for "nothing arrived": a short look is the only way to see it.
        EXPECT_EQ(echoed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      }

      // The stopped reader resumes: everything flows again.
      if (serverSide) {
        auto [data, ec] = pool.Run([](std::shared_ptr<Connection> c) -> asio::awaitable<std::pair<std::size_t, error_code>> {
          std::vector<char> buf(256 * 1024);
          std::size_t total = 0;
          while (total < kFlood) {
            auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            total += n;
            if (ec) co_return std::make_pair(total, ec);
          }
          co_return std::make_pair(total, error_code{});
        }(slow));
        EXPECT_EQ(data, kFlood);
        EXPECT_FALSE(ec) << ec.message();
      } else {
        release->Cancel();
        EXPECT_FALSE(IoPool::Wait(std::move(flooding)));
      }
      if (echoed.valid()) EXPECT_EQ(IoPool::Wait(std::move(echoed)), "ping");
      EXPECT_EQ(IoPool::Wait(PingThrough(pool, t.Dialer(), echo.Address())), "ping");
      slow->Close();
    }
  }
}

// With credit the receive loop keeps reading while a stream is stalled, so pings and pongs
// keep moving the read deadlines: the tunnel outlives many of them.
TEST(StreamCredit, KeepAliveOutlivesAStoppedReader) {
  IoPool pool;
  Upstream echo(pool.Io(), Echo());
  Upstream flood(pool.Io(), [](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
    co_await WriteAll(*s, std::string(3 * kMiB, 'f'));
    co_await ReadAll(*s);
  });
  Settings quick;
  quick.pingInterval = std::chrono::milliseconds(40);
  quick.deadline = std::chrono::milliseconds(400);
  Tunnel t(pool, true, true, quick);
  auto slow = t.Dial(flood.Address());
  ASSERT_TRUE(Eventually([&] { return slow->Buffer().Unread() >= kStreamWindow; }));
  // Busy, not asleep: requests go through the tunnel for several read deadlines.
  const auto until = Clock::now() + 4 * quick.deadline;
  int answered = 0;
  while (Clock::now() < until) {
    ASSERT_EQ(IoPool::Wait(PingThrough(pool, t.Dialer(), echo.Address())), "ping");
    ++answered;
  }
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(t.ClientServing());
  EXPECT_EQ(t.Server()->ConnectionCount(), 1u) << "the stalled stream is still open";
  EXPECT_EQ(slow->Buffer().Unread(), kStreamWindow);
  slow->Close();
}

class CreditWithRawPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = pool_.Run(MakeWsPair(pool_.Io()));
    session_ = Session::NewSession(42, "abc", ws_.server, Settings{}, true);
    done_ = StartServe(session_);
    peer_ = std::make_unique<RawPeer>(ws_.client);
  }
  void TearDown() override {
    CloseOn(*ws_.client->next_layer().Get());
    EXPECT_EQ(IoPool::Wait(std::move(done_)).status, 400);
    session_->Close();
  }

  std::shared_ptr<Connection> Open(const std::string& address) {
    auto r = pool_.Run(session_->Dial("tcp", address, Deadline{}));
    EXPECT_FALSE(r.err) << r.err.Text();
    auto connect = pool_.Run(peer_->Next());
    EXPECT_EQ(connect.kind, CONNECT);
    return std::dynamic_pointer_cast<Connection>(r.conn);
  }
  void Send(std::int64_t connID, std::int64_t kind, std::string_view payload) {
    EXPECT_FALSE(pool_.Run(peer_->Send(++frameId_, connID, kind, payload)));
  }
  std::string Read(Connection& c, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = pool_.Run(asio::async_read(c, asio::buffer(out), asio::as_tuple(use_awaitable)));
    EXPECT_FALSE(ec) << ec.message();
    out.resize(got);
    return out;
  }

  IoPool pool_;
  WsPair ws_;
  SessionPtr session_;
  std::future<ServeResult> done_;
  std::unique_ptr<RawPeer> peer_;
  std::int64_t frameId_ = 0;
};

// A peer that sends more than a stream's window loses that stream, with an error at both
// ends; the session and its other streams go on.
TEST_F(CreditWithRawPeer, WindowOverrunClosesOnlyThatStream) {
  auto overrun = Open("127.0.0.1:3000");
  auto other = Open("127.0.0.1:3001");

  Send(overrun->ID(), DATA, std::string(kStreamWindow, 'a'));  // the whole window: accepted
  Send(overrun->ID(), DATA, "b");
  auto reply = pool_.Run(peer_->Next());
  EXPECT_EQ(reply.kind, ERROR);
  EXPECT_EQ(reply.connID, overrun->ID());
  EXPECT_EQ(reply.payload, "stream window exceeded");
  auto [data, ec] = pool_.Run(ReadAll(*overrun));
  EXPECT_EQ(data, std::string(kStreamWindow, 'a')) << "what the window allowed is delivered";
  EXPECT_EQ(ec, StreamErrc::closed_with_reason);
  EXPECT_EQ(overrun->CloseReason().Text(), "stream window exceeded");

  Send(other->ID(), DATA, "still flowing");
  EXPECT_EQ(Read(*other, 13), "still flowing");
  EXPECT_EQ(done_.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the session serves on";
}

// A reader that keeps up has its window doubled with the credit it returns, up to the most a
// window may grow to: the far end may then send exactly that much ahead, and not a byte more.
TEST_F(CreditWithRawPeer, WindowGrowsForAReaderThatKeepsUpAndNoFurther) {
  auto c = Open("127.0.0.1:3000");
  constexpr std::size_t kRound = kStreamWindow / 2;
  std::int64_t granted = 0, sent = 0;
  for (int i = 0; i < 8; ++i) {
    Send(c->ID(), DATA, std::string(kRound, 'r'));
    sent += kRound;
    EXPECT_EQ(Read(*c, kRound).size(), kRound);
    auto credit = pool_.Run(peer_->Next());
    ASSERT_EQ(credit.kind, CREDIT);
    granted += credit.credit;
  }
  const std::int64_t ahead = static_cast<std::int64_t>(kStreamWindow) + granted - sent;
  EXPECT_EQ(ahead, static_cast<std::int64_t>(kMaxStreamWindow));

  Send(c->ID(), DATA, std::string(kMaxStreamWindow, 'm'));
  Send(c->ID(), DATA, "x");
  auto reply = pool_.Run(peer_->Next());
  EXPECT_EQ(reply.kind, ERROR);
  EXPECT_EQ(reply.payload, "stream window exceeded");
}

// Credit goes back in batches of at least half a window, only once the reader took the bytes;
// the sending side sends no more than its window and waits on that stream alone.
TEST_F(CreditWithRawPeer, CreditIsReturnedInBatchesAndBoundsTheSender) {
  auto c = Open("127.0.0.1:3000");

  // Received: nothing is returned while less than half a window has been read.
  Send(c->ID(), DATA, std::string(300 * 1024, 'x'));
  EXPECT_EQ(Read(*c, 300 * 1024).size(), 300 * 1024u);
  Send(c->ID(), DATA, std::string(300 * 1024, 'y'));
  EXPECT_EQ(Read(*c, 300 * 1024).size(), 300 * 1024u);
  auto credit = pool_.Run(peer_->Next());
  EXPECT_EQ(credit.kind, CREDIT);
  EXPECT_EQ(credit.connID, c->ID());
  EXPECT_GE(credit.credit, static_cast<std::int64_t>(kStreamWindow / 2));
  // What was read, plus at most a doubling of the window: this reader left nothing unread.
  EXPECT_LE(credit.credit, static_cast<std::int64_t>(600 * 1024 + kStreamWindow));

  // Sent: one window, then the write waits for credit; a grant for another id changes nothing.
  constexpr std::size_t kWrite = kStreamWindow + 512 * 1024;
  auto writing = pool_.Start([](std::shared_ptr<Connection> c) -> asio::awaitable<error_code> {
    co_return co_await WriteAll(*c, std::string(kWrite, 'w'));
  }(c));
  auto receive = [&](std::size_t upTo) {
    std::size_t got = 0;
    while (got < upTo) {
      auto f = pool_.Run(peer_->Next());
      EXPECT_EQ(f.kind, DATA);
      EXPECT_EQ(f.connID, c->ID());
      if (f.ec || f.kind != DATA) break;
      got += f.payload.size();
    }
    return got;
  };
  EXPECT_EQ(receive(kStreamWindow), kStreamWindow);
  Send(99, CREDIT, std::string_view("\x80\x80\x40", 3));  // 512 KiB for an unknown connection
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  unsigned char grant[10];
  auto n = PutVarint(grant, 512 * 1024);
  Send(c->ID(), CREDIT, std::string_view(reinterpret_cast<const char*>(grant), n));
  EXPECT_EQ(receive(kWrite - kStreamWindow), kWrite - kStreamWindow);
  EXPECT_FALSE(IoPool::Wait(std::move(writing)));

  // A write still waiting for credit ends with the connection.
  auto stuck = pool_.Start([](std::shared_ptr<Connection> c) -> asio::awaitable<error_code> {
    co_return co_await WriteAll(*c, "one byte too many");
  }(c));
  c->Close();
  EXPECT_EQ(IoPool::Wait(std::move(stuck)), StreamErrc::closed_pipe);
}

}  // namespace
}  // namespace zephlin::mux
