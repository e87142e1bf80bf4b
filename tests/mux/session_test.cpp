#include "mux/session.hpp"

#include <algorithm>
#include <atomic>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/refusing_port.hpp"
#include "support/mux_fixture.hpp"
#include "mux/connection.hpp"
#include "mux/websocket_writer.hpp"
#include "support/wait.hpp"

namespace zephlin::mux {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

class SessionTest : public ::testing::Test {
 protected:
  IoPool pool_;

  // Pings every 40 ms, deadlines after 400 ms.
  static Settings ShortIntervals() {
    Settings s;
    s.pingInterval = std::chrono::milliseconds(40);
    s.deadline = std::chrono::milliseconds(400);
    return s;
  }
  static ConnectAuthorizer AllowAll() {
    return [](const std::string&, const std::string&) { return true; };
  }

  asio::awaitable<DialResult> Dial(SessionPtr s, std::string address) {
    co_return co_await s->Dial("tcp", std::move(address), Deadline{});
  }
  std::shared_ptr<Connection> MustDial(const SessionPtr& s, const std::string& address) {
    auto r = pool_.Run(Dial(s, address));
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::dynamic_pointer_cast<Connection>(r.conn);
  }
};

// Dials addr (an echo) through the session, writes `size` bytes while reading them back and
// closes: true when every byte came back as sent.
asio::awaitable<bool> EchoThrough(SessionPtr s, std::string addr, std::size_t size, int seed) {
  auto r = co_await s->Dial("tcp", addr, Deadline{});
  if (r.err) co_return false;
  auto data = RandomBytes(size, seed);
  auto writer = [&]() -> asio::awaitable<error_code> { co_return co_await WriteAll(*r.conn, data); };
  auto reader = [&]() -> asio::awaitable<std::string> {
    std::string got;
    char buf[8192];
    while (got.size() < size) {
      auto [ec, n] = co_await r.conn->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      got.append(buf, n);
      if (ec) break;
    }
    co_return got;
  };
  auto [wec, got] = co_await (writer() && reader());
  r.conn->Close();
  co_return !wec && got == data;
}

TEST_F(SessionTest, CarriesDataBothWaysOnManyConnections) {
  Upstream echo(pool_.Io(), Echo());
  auto p = MakeSessionPair(pool_);
  auto first = MustDial(p.server, echo.Address());
  auto second = MustDial(p.server, echo.Address());
  // The accepting end numbers its connections from 2.
  EXPECT_EQ(first->ID(), 2);
  EXPECT_EQ(second->ID(), 3);
  first->Close();
  second->Close();

  constexpr int kConns = 40;
  constexpr std::size_t kSize = 300 * 1024;  // past one 32 KiB copy and spread over frames
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kConns; ++i) {
    done.push_back(pool_.Start(EchoThrough(p.server, echo.Address(), kSize, i)));
  }
  for (auto& f : done) EXPECT_TRUE(IoPool::Wait(std::move(f)));
  EXPECT_TRUE(Eventually([&] { return p.server->ConnectionCount() == 0 && p.client->ConnectionCount() == 0; }));
}

// A dialler on an io context of its own (a public connection's, beside the sessions' one):
// the connection's strand is made there, so its reader runs there, and data, the far end's
// close and a close under a waiting reader all reach it across the two contexts.
TEST_F(SessionTest, DiallerOnAnotherIoContextKeepsItsConnectionThere) {
  IoPool other(2);
  // The session's context ends first: its handlers hold strands of the other one.
  struct StopFirst {
    IoPool& pool;
    ~StopFirst() { pool.Stop(); }
  } stopFirst{pool_};
  Upstream echo(pool_.Io(), Echo());
  Upstream replyAndClose(pool_.Io(), [](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
    co_await WriteAll(*s, "reply");
    s->Close();
  });
  Upstream silent(pool_.Io(), [](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
    co_await ReadAll(*s);
  });
  auto p = MakeSessionPair(pool_);
  auto dialOnOther = [&](const std::string& address) {
    auto r = other.Run(Dial(p.server, address));
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::dynamic_pointer_cast<Connection>(r.conn);
  };

  auto echoed = dialOnOther(echo.Address());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(&asio::query(echoed->get_executor(), asio::execution::context), &other.Io());
  constexpr int kConns = 16;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kConns; ++i) {
    done.push_back(other.Start(EchoThrough(p.server, echo.Address(), 64 * 1024, i)));
  }
  for (auto& f : done) EXPECT_TRUE(IoPool::Wait(std::move(f)));
  echoed->Close();

  auto closing = dialOnOther(replyAndClose.Address());
  auto [data, ec] = other.Run(ReadAll(*closing));
  EXPECT_EQ(data, "reply");
  EXPECT_EQ(ec, asio::error::eof);

  // The session closes while the reader waits on the other context.
  auto waiting = dialOnOther(silent.Address());
  auto pending = other.Start(ReadAll(*waiting));
  p.server->Close();
  auto [rest, wec] = IoPool::Wait(std::move(pending));
  EXPECT_EQ(wec, StreamErrc::closed_with_reason);
  EXPECT_EQ(waiting->CloseReason().Text(), "tunnel disconnect");
}

// What the reader of a dialled connection sees for each way its connection can end.
TEST_F(SessionTest, CloseReasonsReachTheDiallersReader) {
  auto p = MakeSessionPair(pool_);

  // The upstream answers and closes: the reply, then end of stream.
  Upstream replyAndClose(pool_.Io(), [](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
    co_await WriteAll(*s, "reply");
    s->Close();
  });
  {
    auto c = MustDial(p.server, replyAndClose.Address());
    auto [data, ec] = pool_.Run(ReadAll(*c));
    EXPECT_EQ(data, "reply");
    EXPECT_EQ(ec, asio::error::eof);
    auto [d2, ec2] = pool_.Run(ReadAll(*c));
    EXPECT_EQ(ec2, asio::error::eof) << "end of stream on every later read";
    EXPECT_TRUE(Eventually([&] { return p.server->ConnectionCount() == 0; }));
  }

  // Nothing listens: the dial error's text arrives as the close reason.
  {
    zephlin::testing::RefusingPort refused;
    auto c = MustDial(p.server, refused.Address());
    auto [data, ec] = pool_.Run(ReadAll(*c));
    EXPECT_EQ(ec, StreamErrc::closed_with_reason);
    auto text = c->CloseReason().Text();
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
    EXPECT_EQ(c->ErrorFor(ec).Text(), c->CloseReason().Text());
  }

  // The dialler closes: the upstream sees end of stream after the bytes; writes then fail.
  {
    std::promise<std::string> upstreamGot;
    Upstream collect(pool_.Io(), [&](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
      auto [data, ec] = co_await ReadAll(*s);
      upstreamGot.set_value(data);
    });
    auto c = MustDial(p.server, collect.Address());
    EXPECT_FALSE(pool_.Run(WriteAll(*c, "last words")));
    c->Close();
    EXPECT_EQ(IoPool::Wait(upstreamGot.get_future()), "last words");
    EXPECT_EQ(pool_.Run(WriteAll(*c, "more")), StreamErrc::closed_pipe);
    auto [d, ec] = pool_.Run(ReadAll(*c));
    EXPECT_EQ(ec, asio::error::eof);
  }

  // The session closes under an open connection: buffered bytes, then "tunnel disconnect";
  // the far end closes its side of the connection too.
  {
    std::promise<void> upstreamEnded;
    Upstream greetAndHold(pool_.Io(), [&](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
      co_await WriteAll(*s, "hello");
      co_await ReadAll(*s);
      upstreamEnded.set_value();
    });
    auto c = MustDial(p.server, greetAndHold.Address());
    char buf[5];
    auto [ec, n] = pool_.Run(asio::async_read(*c, asio::buffer(buf), asio::as_tuple(use_awaitable)));
    ASSERT_FALSE(ec);
    p.server->Close();
    auto [data, rec] = pool_.Run(ReadAll(*c));
    EXPECT_EQ(rec, StreamErrc::closed_with_reason);
    EXPECT_EQ(c->CloseReason().Text(), "tunnel disconnect");
    IoPool::Wait(upstreamEnded.get_future());
    p.server->Close();  // a second Close finds nothing to do
  }
}

TEST_F(SessionTest, RefusedConnectEndsTheSession) {
  Upstream echo(pool_.Io(), Echo());
  auto p = MakeSessionPair(pool_, [](const std::string&, const std::string& addr) { return addr == "allowed:1"; });
  auto r = pool_.Run(Dial(p.server, echo.Address()));
  ASSERT_FALSE(r.err) << "there is no acknowledgement of a CONNECT";
  auto res = IoPool::Wait(std::move(p.clientDone));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.err.Text(), "connect not allowed");
  // The owner closes the websocket; the other end's loop ends and its owner closes it.
  p.client->Close();
  CloseOn(*p.ws.client->next_layer().Get());
  auto sres = IoPool::Wait(std::move(p.serverDone));
  EXPECT_EQ(sres.status, 400);
  p.server->Close();
  auto [data, ec] = pool_.Run(ReadAll(*r.conn));
  EXPECT_EQ(ec, StreamErrc::closed_with_reason);
  EXPECT_EQ(r.conn->CloseReason().Text(), "tunnel disconnect");
}

TEST_F(SessionTest, ForceCloseIsSeenAsNormalClosureAtTheFarEnd) {
  auto p = MakeSessionPair(pool_);
  EXPECT_FALSE(p.server->ForceCloseMainConnection());
  auto res = IoPool::Wait(std::move(p.clientDone));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.err.Code(), websocket::error::closed);
  EXPECT_EQ(res.err.Text(),
            "websocket: close 1000 (normal): Closing the connection to issue client reconnect");
  EXPECT_EQ(p.client->PeerCloseCode(), 1000u);
  EXPECT_EQ(IoPool::Wait(std::move(p.serverDone)).status, 400);
}

// Flow control: one connection with 1 MiB or more unread stops the whole session until its
// reader catches up.
TEST_F(SessionTest, UnreadMarkStallsTheSessionUntilDrained) {
  constexpr std::size_t kFlood = 3 * 1024 * 1024;
  Upstream flood(pool_.Io(), [](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
    co_await WriteAll(*s, std::string(kFlood, 'f'));
    co_await ReadAll(*s);
  });
  Upstream echo(pool_.Io(), Echo());
  auto p = MakeSessionPair(pool_);
  auto slow = MustDial(p.server, flood.Address());
  EXPECT_TRUE(Eventually([&] { return slow->Buffer().Unread() >= kFlowControlMark; }));
  auto other = MustDial(p.server, echo.Address());
  EXPECT_FALSE(pool_.Run(WriteAll(*other, "ping")));
  auto echoed = pool_.Start([](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> {
    char buf[4];
    auto [ec, n] = co_await asio::async_read(*c, asio::buffer(buf), asio::as_tuple(use_awaitable));
    co_return std::string(buf, n);
  }(other));
  // No completion exists for "nothing arrived": a short look is the only way to see the stall.
  EXPECT_EQ(echoed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_LT(slow->Buffer().Unread(), kFlowControlMark + 64 * 1024) << "bounded by one frame";

  std::size_t total = 0;
  std::vector<char> buf(256 * 1024);
  while (total < kFlood) {
    auto [ec, n] = pool_.Run(slow->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable)));
    ASSERT_FALSE(ec) << ec.message();
    total += n;
  }
  EXPECT_EQ(IoPool::Wait(std::move(echoed)), "ping");
}

// Nothing is read while a session waits for a slow reader, pings included: its read deadline
// passes and the session ends rather than waiting for ever. Once its owner has closed it, an
// ended session leaves nothing behind: its connections, buffers and loops are all freed, the
// stalled one and one whose reader was waiting among them.
TEST_F(SessionTest, StalledSessionEndsAtItsReadDeadlineAndLeavesNothingBehind) {
  constexpr std::size_t kFlood = 3 * 1024 * 1024;
  Upstream flood(pool_.Io(), [](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
    co_await WriteAll(*s, std::string(kFlood, 'f'));
    co_await ReadAll(*s);
  });
  Upstream echo(pool_.Io(), Echo());
  std::weak_ptr<Session> server, client;
  std::weak_ptr<Connection> stalledConn, waitingConn;
  std::future<std::pair<std::string, error_code>> waitingRead;
  {
    auto p = MakeSessionPair(pool_, AllowAll(), ShortIntervals());
    server = p.server;
    client = p.client;
    auto waiting = MustDial(p.server, echo.Address());
    waitingConn = waiting;
    waitingRead = pool_.Start(
        [](std::shared_ptr<Connection> c) -> asio::awaitable<std::pair<std::string, error_code>> {
          co_return co_await ReadAll(*c);
        }(waiting));
    auto slow = MustDial(p.server, flood.Address());
    stalledConn = slow;
    ASSERT_TRUE(Eventually([&] { return slow->Buffer().Unread() >= kFlowControlMark; }));

    auto res = IoPool::Wait(std::move(p.serverDone));
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(IsNetTimeout(res.err)) << res.err.Text();
    EXPECT_EQ(IoPool::Wait(std::move(p.clientDone)).status, 400);
  }  // the pair's owners close both sessions
  auto [data, ec] = IoPool::Wait(std::move(waitingRead));
  EXPECT_EQ(ec, StreamErrc::closed_with_reason);
  EXPECT_TRUE(Eventually([&] {
    return server.expired() && client.expired() && stalledConn.expired() && waitingConn.expired();
  }));
}

TEST_F(SessionTest, UnknownConnectionsAndKindsDisturbNothing) {
  auto ws = pool_.Run(MakeWsPair(pool_.Io()));
  auto server = Session::NewSession(42, "abc", ws.server);
  auto done = StartServe(server);
  RawPeer peer(ws.client);

  auto c = MustDial(server, "127.0.0.1:3000");
  auto connect = pool_.Run(peer.Next());
  EXPECT_EQ(connect.kind, CONNECT);
  EXPECT_EQ(connect.proto, "tcp");
  EXPECT_EQ(connect.address, "127.0.0.1:3000");

  // An ERROR and an unknown kind for absent ids get no answer; DATA for an absent id gets
  // "connection not found".
  EXPECT_FALSE(pool_.Run(peer.Send(1, 99, ERROR, "gone")));
  EXPECT_FALSE(pool_.Run(peer.Send(2, 99, 6, "??")));
  EXPECT_FALSE(pool_.Run(peer.Send(3, c->ID(), 6, "??")));
  EXPECT_FALSE(pool_.Run(peer.Send(4, 7, DATA, "x")));
  auto reply = pool_.Run(peer.Next());
  EXPECT_EQ(reply.kind, ERROR);
  EXPECT_EQ(reply.connID, 7);
  EXPECT_EQ(reply.payload, "connection not found abc/42/7");

  EXPECT_FALSE(pool_.Run(peer.Send(5, c->ID(), DATA, "still here")));
  char buf[10];
  auto [ec, n] = pool_.Run(asio::async_read(*c, asio::buffer(buf), asio::as_tuple(use_awaitable)));
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buf, n), "still here");

  // The far end's ERROR closes the connection with its text.
  EXPECT_FALSE(pool_.Run(peer.Send(6, c->ID(), ERROR, "far side failed")));
  auto [data, rec] = pool_.Run(ReadAll(*c));
  EXPECT_EQ(rec, StreamErrc::closed_with_reason);
  EXPECT_EQ(c->CloseReason().Text(), "far side failed");
  auto echoBack = pool_.Run(peer.Next());
  EXPECT_EQ(echoBack.kind, ERROR);
  EXPECT_EQ(echoBack.payload, "far side failed") << "closing answers with the same reason";
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  CloseOn(*ws.client->next_layer().Get());
  EXPECT_EQ(IoPool::Wait(std::move(done)).status, 400);
}

TEST_F(SessionTest, ClientSessionAnswersUnknownDataWithItsOwnKey) {
  auto ws = pool_.Run(MakeWsPair(pool_.Io()));
  auto client = Session::NewClientSession(nullptr, ws.client);
  auto done = StartServe(client);
  RawPeer peer(ws.server);
  EXPECT_FALSE(pool_.Run(peer.Send(1, 7, DATA, "x")));
  auto reply = pool_.Run(peer.Next());
  EXPECT_EQ(reply.payload, "connection not found client/0/7");
  // A CONNECT on a session without an authorizer ends it.
  EXPECT_FALSE(pool_.Run(peer.Send(2, 2, CONNECT, "tcp/127.0.0.1:1")));
  auto res = IoPool::Wait(std::move(done));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.err.Text(), "connect not allowed");
}

// Inputs that end the session, and with which status and error.
TEST_F(SessionTest, BadInputEndsOnlyItsSession) {
  struct Case {
    const char* name;
    std::function<FrameBuffer()> frame;
    bool text;
    int status;
    std::string err;
  };
  auto raw = [](std::string s) {
    return [s] {
      FrameBuffer b(s.size());
      if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());
      return b;
    };
  };
  auto enc = [](std::int64_t kind, std::string payload) {
    return [kind, payload] { return Message::Encode(1, 0, kind, payload); };
  };
  const std::vector<Case> cases = {
      {"truncated varint", raw("\x10\x84"), false, 500, "unexpected EOF"},
      {"empty message", raw(""), false, 500, "EOF"},
      {"connect without slash", enc(CONNECT, "tcp"), false, 500, "failed to parse connect address"},
      {"text message", raw("hello"), true, 400, "wrong websocket message type"},
      {"addclient without slash", enc(ADDCLIENT, "abc"), false, 500,
       "invalid remote Session abc: not / separated"},
      {"removeclient with a bad number", enc(REMOVECLIENT, "abc/x"), false, 500,
       "invalid remote Session abc/x: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  Upstream echo(pool_.Io(), Echo());
  auto bystander = MakeSessionPair(pool_);
  for (const auto& c : cases) {
    auto ws = pool_.Run(MakeWsPair(pool_.Io()));
    auto server = Session::NewSession(42, "abc", ws.server);
    auto done = StartServe(server);
    RawPeer peer(ws.client);
    EXPECT_FALSE(pool_.Run(peer.Send(c.frame(), !c.text))) << c.name;
    auto res = IoPool::Wait(std::move(done));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.err.Text(), c.err) << c.name;
  }
  // The other session still serves.
  auto conn = MustDial(bystander.server, echo.Address());
  EXPECT_FALSE(pool_.Run(WriteAll(*conn, "ok")));
  char buf[2];
  auto [ec, n] = pool_.Run(asio::async_read(*conn, asio::buffer(buf), asio::as_tuple(use_awaitable)));
  EXPECT_FALSE(ec);
}

TEST_F(SessionTest, KeepsTheRegistryOfRemoteClients) {
  auto ws = pool_.Run(MakeWsPair(pool_.Io()));
  auto server = Session::NewSession(42, "peer", ws.server);
  auto done = StartServe(server);
  RawPeer peer(ws.client);
  for (auto [kind, addr] : std::vector<std::pair<std::int64_t, const char*>>{
           {ADDCLIENT, "abc/5"}, {ADDCLIENT, "abc/6"}, {REMOVECLIENT, "abc/5"}}) {
    EXPECT_FALSE(pool_.Run(peer.Send(Message::Encode(1, 0, kind, addr))));
  }
  EXPECT_TRUE(Eventually([&] { return server->RemoteClientCount("abc") == 1; }));
  EXPECT_FALSE(pool_.Run(peer.Send(Message::Encode(1, 0, REMOVECLIENT, "abc/6"))));
  EXPECT_TRUE(Eventually([&] { return server->RemoteClientCount("abc") == 0; }));

  // Announcements travel the other way as ADDCLIENT / REMOVECLIENT frames.
  server->SessionAdded("xyz", 9);
  server->SessionRemoved("xyz", 9);
  auto a = pool_.Run(peer.Next());
  auto r = pool_.Run(peer.Next());
  EXPECT_EQ(a.kind, ADDCLIENT);
  EXPECT_EQ(a.address, "xyz/9");
  EXPECT_EQ(r.kind, REMOVECLIENT);
  EXPECT_EQ(r.address, "xyz/9");
  CloseOn(*ws.client->next_layer().Get());
  IoPool::Wait(std::move(done));
}

// Cancelling Dial while its CONNECT waits behind a stalled writer: Dial returns at once, and
// the connection that was opened after all is closed rather than left behind.
TEST_F(SessionTest, CancelledDialLeavesNothingOpen) {
  auto ws = pool_.Run(MakeWsPair(pool_.Io()));
  auto server = Session::NewSession(42, "abc", ws.server);
  auto done = StartServe(server);
  RawPeer peer(ws.client);
  auto big = MustDial(server, "127.0.0.1:1");
  // One write is one frame: the peer reads nothing yet, so this one fills the socket buffers
  // and holds the writer. The frame is queued when async_write_some returns.
  const std::string bulk(64 * 1024 * 1024, 'b');
  std::promise<error_code> bigWritten;
  big->async_write_some(asio::buffer(bulk),
                        [&](error_code ec, std::size_t) { bigWritten.set_value(ec); });

  auto r = pool_.Run([](SessionPtr s) -> asio::awaitable<DialResult> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto v = co_await (s->Dial("tcp", "127.0.0.1:2", Deadline{}) || t.async_wait(use_awaitable));
    if (v.index() == 0) co_return std::get<0>(v);
    co_return DialResult{nullptr, zephlin::errors::Canceled()};
  }(server));
  EXPECT_FALSE(r.conn);
  EXPECT_EQ(r.err.Text(), "context canceled");

  auto connect = pool_.Run(peer.Next());
  EXPECT_EQ(connect.kind, CONNECT);
  auto bigData = pool_.Run(peer.Next());
  ASSERT_EQ(bigData.kind, DATA);
  EXPECT_EQ(bigData.payload.size(), 64u * 1024 * 1024);
  EXPECT_FALSE(IoPool::Wait(bigWritten.get_future()));
  auto second = pool_.Run(peer.Next());
  EXPECT_EQ(second.kind, CONNECT);
  EXPECT_EQ(second.address, "127.0.0.1:2");
  auto closed = pool_.Run(peer.Next());
  EXPECT_EQ(closed.kind, ERROR);
  EXPECT_EQ(closed.connID, big->ID() + 1);
  EXPECT_EQ(closed.payload, "EOF");
  EXPECT_EQ(server->ConnectionCount(), 1u);
  CloseOn(*ws.client->next_layer().Get());
  IoPool::Wait(std::move(done));
}

// Liveness with shortened intervals: pings keep a healthy pair alive; a far end that stops
// answering (or stops pinging) has both ends' reads time out.
TEST_F(SessionTest, LostPingsEndBothEnds) {
  {
    // A healthy pair outlives several deadlines.
    auto p = MakeSessionPair(pool_, AllowAll(), ShortIntervals());
    EXPECT_EQ(p.clientDone.wait_for(std::chrono::milliseconds(1200)), std::future_status::timeout);
    CloseOn(*p.ws.client->next_layer().Get());
    IoPool::Wait(std::move(p.clientDone));
    IoPool::Wait(std::move(p.serverDone));
  }
  {
    // Client session whose far end never reads: no pongs.
    auto ws = pool_.Run(MakeWsPair(pool_.Io()));
    auto client = Session::NewClientSession(nullptr, ws.client, ShortIntervals());
    auto res = IoPool::Wait(StartServe(client));
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(IsNetTimeout(res.err)) << res.err.Text();
  }
  {
    // Accepting end that gets DATA but no pings.
    auto ws = pool_.Run(MakeWsPair(pool_.Io()));
    auto server = Session::NewSession(1, "abc", ws.server, ShortIntervals());
    auto done = StartServe(server);
    RawPeer peer(ws.client);
    auto sender = pool_.Start([](RawPeer& p) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (;;) {
        if (co_await p.Send(1, 77, DATA, "x")) co_return;
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(use_awaitable);
      }
    }(peer));
    auto res = IoPool::Wait(std::move(done));
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(IsNetTimeout(res.err)) << res.err.Text();
    CloseOn(*ws.client->next_layer().Get());
    IoPool::Wait(std::move(sender));
  }
}

}  // namespace
}  // namespace zephlin::mux
