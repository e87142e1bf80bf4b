#include "mux/connection.hpp"

#include "support/mux_fixture.hpp"
#include "mux/metrics.hpp"
#include "support/wait.hpp"

namespace zephlin::mux {
namespace {

using namespace testing;

// One dialled connection of an accepting-end session whose far end is a raw websocket.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = pool_.Run(MakeWsPair(pool_.Io()));
    session_ = Session::NewSession(42, "abc", ws_.server);
    done_ = StartServe(session_);
    peer_ = std::make_unique<RawPeer>(ws_.client);
    auto r = pool_.Run([](SessionPtr s) -> asio::awaitable<DialResult> {
      co_return co_await s->Dial("tcp", "127.0.0.1:3000", Deadline{});
    }(session_));
    ASSERT_FALSE(r.err);
    conn_ = std::dynamic_pointer_cast<Connection>(r.conn);
    auto connect = pool_.Run(peer_->Next());
    ASSERT_EQ(connect.kind, CONNECT);
  }
  void TearDown() override {
    CloseOn(*ws_.client->next_layer().Get());
    IoPool::Wait(std::move(done_));
    session_->Close();
  }
  std::pair<error_code, std::size_t> Write(std::string_view data) {
    return pool_.Run([](std::shared_ptr<Connection> c, std::string_view d)
                        -> asio::awaitable<std::pair<error_code, std::size_t>> {
      auto [ec, n] = co_await c->async_write_some(asio::buffer(d), asio::as_tuple(use_awaitable));
      co_return std::make_pair(ec, n);
    }(conn_, data));
  }

  IoPool pool_;
  WsPair ws_;
  SessionPtr session_;
  std::future<ServeResult> done_;
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, EachWriteIsOneDataFrame) {
  const std::string big(100000, 'q');
  auto [ec, n] = Write(big);
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, big.size());
  auto f = pool_.Run(peer_->Next());
  EXPECT_EQ(f.kind, DATA);
  EXPECT_EQ(f.connID, conn_->ID());
  EXPECT_EQ(f.payload, big);

  auto [eec, en] = Write("");
  EXPECT_FALSE(eec);
  EXPECT_EQ(en, 0u);
  auto empty = pool_.Run(peer_->Next());
  EXPECT_EQ(empty.kind, DATA);
  EXPECT_EQ(empty.payload, "");
}

// A gathered write is one frame too, whether its buffers go out as they are (fewer than the
// gather limit, no deadline), or are copied into the frame (a full gather, or a write deadline,
// where the write may complete before the frame is sent). The caller reuses its buffers as soon
// as each write completes, so a frame sent from them late would show the wrong bytes.
TEST_F(ConnectionTest, GatheredWritesAreOneFrameEachWithTheBytesOfTheirTime) {
  struct Case {
    std::size_t buffers;
    bool deadline;
  };
  std::vector<std::string> parts(ConstBuffers::kMaxGather);
  for (auto c : {Case{1, false}, Case{3, false}, Case{ConstBuffers::kMaxGather, false}, Case{3, true}}) {
    conn_->SetWriteDeadline(c.deadline ? Clock::now() + std::chrono::seconds(30) : Deadline{});
    for (char round : {'a', 'b'}) {
      std::vector<asio::const_buffer> bufs;
      std::string want;
      for (std::size_t i = 0; i < c.buffers; ++i) {
        parts[i].assign(1000 + i, static_cast<char>(round + i));
        bufs.push_back(asio::buffer(parts[i]));
        want += parts[i];
      }
      auto [ec, n] = pool_.Run([](std::shared_ptr<Connection> conn, std::vector<asio::const_buffer> b)
                                  -> asio::awaitable<std::pair<error_code, std::size_t>> {
        auto [ec, n] = co_await conn->async_write_some(b, asio::as_tuple(use_awaitable));
        co_return std::make_pair(ec, n);
      }(conn_, bufs));
      ASSERT_FALSE(ec) << c.buffers;
      EXPECT_EQ(n, want.size());
      for (auto& p : parts) std::fill(p.begin(), p.end(), '!');  // the caller reuses them
      auto f = pool_.Run(peer_->Next());
      EXPECT_EQ(f.kind, DATA);
      EXPECT_EQ(f.payload, want) << c.buffers << " buffers, deadline " << c.deadline;
    }
  }
}

TEST_F(ConnectionTest, AfterCloseWritesFailAndReadsDrain) {
  EXPECT_FALSE(pool_.Run(peer_->Send(1, conn_->ID(), DATA, "buffered")));
  EXPECT_TRUE(Eventually([&] { return conn_->Buffer().Unread() == 8; }));
  conn_->Close();
  auto eof = pool_.Run(peer_->Next());
  EXPECT_EQ(eof.kind, ERROR);
  EXPECT_EQ(eof.payload, "EOF");
  auto [ec, n] = Write("nope");
  EXPECT_EQ(ec, StreamErrc::closed_pipe);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(conn_->ErrorFor(ec).Text(), "io: read/write on closed pipe");
  auto [data, rec] = pool_.Run(ReadAll(*conn_));
  EXPECT_EQ(data, "buffered");
  EXPECT_EQ(rec, asio::error::eof);
  // Nothing was sent for the refused write: the next frame is the answer to this probe.
  EXPECT_FALSE(pool_.Run(peer_->Send(2, 55, DATA, "probe")));
  EXPECT_EQ(pool_.Run(peer_->Next()).connID, 55);
}

TEST_F(ConnectionTest, EveryTunnelCloseSendsButTheFirstReasonStays) {
  conn_->TunnelClose(Error::New("A"));
  conn_->TunnelClose(Error::New("B"));
  EXPECT_EQ(pool_.Run(peer_->Next()).payload, "A");
  EXPECT_EQ(pool_.Run(peer_->Next()).payload, "B");
  EXPECT_EQ(conn_->CloseReason().Text(), "A");
}

TEST_F(ConnectionTest, DeadlinesAndAddresses) {
  EXPECT_EQ(conn_->Network(), "tcp");
  EXPECT_EQ(conn_->LocalAddress(), "127.0.0.1:3000");
  EXPECT_EQ(conn_->RemoteAddress(), "127.0.0.1:3000");

  conn_->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
  char buf[4];
  auto [rec, rn] = pool_.Run(conn_->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable)));
  EXPECT_EQ(rec, StreamErrc::deadline_exceeded);
  EXPECT_EQ(conn_->ErrorFor(rec).Text(), "deadline exceeded");
  auto [wec, wn] = Write("still writes");
  EXPECT_FALSE(wec);
  EXPECT_EQ(pool_.Run(peer_->Next()).payload, "still writes");

  // A write deadline that passes first gives "i/o timeout"; the frame still goes out. The
  // writer is held by a frame too big for the socket buffers while the peer reads nothing.
  const std::string bulk(64 * 1024 * 1024, 'b');
  std::promise<error_code> bulkWritten;
  conn_->async_write_some(asio::buffer(bulk),
                         [&](error_code ec, std::size_t) { bulkWritten.set_value(ec); });
  conn_->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(50));
  auto [tec, tn] = Write("late");
  EXPECT_EQ(tec, StreamErrc::io_timeout);
  EXPECT_EQ(conn_->ErrorFor(tec).Text(), "i/o timeout");
  EXPECT_EQ(tn, 4u);
  EXPECT_EQ(pool_.Run(peer_->Next()).payload.size(), bulk.size());
  EXPECT_FALSE(IoPool::Wait(bulkWritten.get_future()));
  EXPECT_EQ(pool_.Run(peer_->Next()).payload, "late");
}

TEST_F(ConnectionTest, CountsBytesWhenTheSwitchIsOn) {
  metrics::SetEnabled(true);
  const double before = metrics::TotalTransmitBytes().Value({"abc"});
  auto [ec, n] = Write("0123456789");
  EXPECT_FALSE(ec);
  auto f = pool_.Run(peer_->Next());
  const double frameLen = metrics::TotalTransmitBytes().Value({"abc"}) - before;
  // The whole frame counts: payload plus a header of 6 to 24 bytes (the id is random).
  EXPECT_GE(frameLen, 10.0 + 6.0);
  EXPECT_LE(frameLen, 10.0 + 24.0);
  EXPECT_EQ(f.payload, "0123456789");

  conn_->Close();
  const double closed = metrics::TotalTransmitBytes().Value({"abc"});
  auto [cec, cn] = Write("refused");
  EXPECT_EQ(cec, StreamErrc::closed_pipe);
  EXPECT_EQ(metrics::TotalTransmitBytes().Value({"abc"}), closed) << "no count for a refused write";
  EXPECT_EQ(metrics::TotalRemoveConnections().Value({"abc", "tcp", "127.0.0.1:3000"}), 1.0);
  metrics::SetEnabled(false);
}

}  // namespace
}  // namespace zephlin::mux
