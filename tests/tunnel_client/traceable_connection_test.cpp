/*
 * Checks that a connection made by the traceable dialer logs its reads, writes and close, and
 * tells the watcher about pings written and pongs read, judging each transfer by the opcode in its
 * first byte. The fixture dials a loopback acceptor and keeps both ends, conn_ traced and peer_
 * raw, so a test can send exact bytes and see what arrives. Reads and writes on conn_ run on the
 * pool, while peer_ is used with blocking calls on the test thread.
 */
#include "tunnel_client/traceable_connection.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/http_harness.hpp"
#include "support/wait.hpp"

namespace zephlin::tunnel_client {
namespace {

using testing::IoPool;
using testing::LogCapture;
using tcp = asio::ip::tcp;
using testing::Eventually;
using testing::kMaxWait;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

TEST(TraceableConnectionTest, OpcodeNames) {
  struct Case {
    int kind;
    const char* name;
  };
  // Numbers outside the five named websocket opcodes appear in brackets. -1 is what a transfer
  // with no bytes gives, as the empty read further down shows.
  for (const Case& c : {Case{1, "Text message"}, Case{2, "Binary message"}, Case{8, "Close message"},
                        Case{9, "Ping message"}, Case{10, "Pong message"}, Case{0, "unknown [0]"},
                        Case{3, "unknown [3]"}, Case{15, "unknown [15]"}, Case{-1, "unknown [-1]"}}) {
    EXPECT_EQ(OpcodeName(c.kind), c.name);
  }
}

// A traced client connection made by the dialer, and the raw server end of it.
class TraceableConnectionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::Trace);
    // Checks come every 10 ms with no margin. The callback runs on the pool while the test thread
    // reads the count, hence the atomic.
    watcher_ = PongMessageWatcher::New(pool_.Ex(), Context::Background(),
                                       [this](Clock::time_point) { warnings_.fetch_add(1); },
                                       {std::chrono::milliseconds(10), std::chrono::milliseconds(0)});
    TraceableDialerOptions options;
    options.watcher = watcher_;
    auto dialer = NewTraceableDialer(pool_.Ex(), Context::Background(), "", "", "", options);
    tcp::acceptor acceptor(pool_.Io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // The accept is only started here and collected after the dial; waiting for it at this point
    // would block, as nobody has connected yet.
    auto accepted = acceptor.async_accept(asio::use_future);
    auto dialed = pool_.Run(dialer.netDial(address, DeadlineIn(kMaxWait)), kMaxWait);
    ASSERT_FALSE(dialed.err) << dialed.err.Text();
    conn_ = dialed.conn;
    ASSERT_NE(dynamic_cast<TraceableConnection*>(conn_.get()), nullptr);
    peer_.emplace(accepted.get());
  }
  // Runs even when an ASSERT ended SetUp early, so conn_ may be null. The log level is global and
  // has to be put back for later tests.
  void TearDown() override {
    log::SetLevel(log::Level::Info);
    if (conn_) conn_->Close();
  }

  void Write(std::string bytes) {
    StreamRef ref(conn_);
    auto [ec, n] = pool_.Run(asio::async_write(ref, asio::buffer(bytes), kUse), kMaxWait);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The peer sends the bytes and the traced end reads exactly that many.
  void PeerSendsAndRead(std::string bytes) {
    asio::write(*peer_, asio::buffer(bytes));
    std::string got(bytes.size(), '\0');
    auto ref = StreamRef(conn_);
    auto [ec, n] = pool_.Run(asio::async_read(ref, asio::buffer(got), kUse), kMaxWait);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, bytes);
  }

  // Members are destroyed from the last to the first, so both ends and the watcher go before the
  // pool they use.
  LogCapture logs_;
  IoPool pool_;
  std::atomic<int> warnings_{0};
  std::shared_ptr<PongMessageWatcher> watcher_;
  std::shared_ptr<ByteStream> conn_;
  std::optional<tcp::socket> peer_;
};

TEST_F(TraceableConnectionFixture, TracesEachReadAndWriteByItsFirstByte) {
  const std::string local = conn_->LocalAddress(), remote = conn_->RemoteAddress();
  // The length is given because a NUL byte would end a plain C string. The low four bits of 0x89
  // are 9, the ping opcode.
  Write(std::string("\x89\x00", 2));
  EXPECT_NE(logs_.WaitFor({"\"level\":\"trace\"", "Writing [" + remote + "]: Ping message"}, kMaxWait), "");
  EXPECT_NE(logs_.WaitFor({"\"level\":\"trace\"", "After Writing [" + local + "]: Ping message"}, kMaxWait), "");

  PeerSendsAndRead(std::string("\x8a\x00", 2));
  EXPECT_NE(logs_.WaitFor({"\"level\":\"trace\"", "Prepare to read[" + local + "]"}, kMaxWait), "");
  EXPECT_NE(logs_.WaitFor({"Read [" + local + "]: Pong message"}, kMaxWait), "");
  PeerSendsAndRead("\x81\x02hi");
  EXPECT_NE(logs_.WaitFor({"Read [" + local + "]: Text message"}, kMaxWait), "");
  // 0x03 has opcode 3, which has no name; the bytes must still pass through unchanged.
  PeerSendsAndRead("\x03xyz");
  EXPECT_NE(logs_.WaitFor({"Read [" + local + "]: unknown [3]"}, kMaxWait), "");

  char none = 0;
  // A read into an empty buffer succeeds with no bytes, so there is no first byte to take an
  // opcode from.
  auto [ec, n] = pool_.Run(conn_->async_read_some(asio::mutable_buffer(&none, 0), kUse), kMaxWait);
  EXPECT_FALSE(ec);
  EXPECT_NE(logs_.WaitFor({"Read [" + local + "]: unknown [-1]"}, kMaxWait), "");
}

TEST_F(TraceableConnectionFixture, PongsAndPingsAreNoticedAtEveryLogLevel) {
  for (auto level : {log::Level::Trace, log::Level::Info}) {
    log::SetLevel(level);
    SCOPED_TRACE(std::string(log::LevelName(level)));
    auto before = watcher_->PongReceiveTime();
    PeerSendsAndRead(std::string("\x82\x01x", 3));  // a binary frame is no pong
    EXPECT_EQ(watcher_->PongReceiveTime(), before);
    PeerSendsAndRead(std::string("\x8a\x00", 2));
    EXPECT_GT(watcher_->PongReceiveTime(), before);
  }
  EXPECT_FALSE(watcher_->IsRunning());
  Write(std::string("\x82\x00", 2));
  EXPECT_FALSE(watcher_->IsRunning()) << "only a ping starts the watch";
  Write(std::string("\x89\x00", 2));
  EXPECT_TRUE(watcher_->IsRunning());
  // Trace lines were written only while the level allowed them.
  auto records = logs_.Records();
  // The loop reads twice at each level, and a read at Trace logs one such line, so two are
  // expected and none come from the Info pass.
  std::size_t prepares = 0;
  for (auto& r : records) prepares += r.find("Prepare to read[") != std::string::npos;
  EXPECT_EQ(prepares, 2u);
}

TEST_F(TraceableConnectionFixture, ErrorsAreLoggedAndPassedBack) {
  peer_->close();
  char buf[16];
  auto [ec, n] = pool_.Run(conn_->async_read_some(asio::buffer(buf), kUse), kMaxWait);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_NE(logs_.WaitFor({"\"level\":\"error\"", "\"msg\":\"Read error\"", "\"error\":\"EOF\""}, kMaxWait), "");

  conn_->Close();
  EXPECT_NE(logs_.WaitFor({"\"level\":\"debug\"", "\"msg\":\"Close\""}, kMaxWait), "");
  auto [wec, wn] = pool_.Run(conn_->async_write_some(asio::buffer(std::string("\x89\x00", 2)), kUse), kMaxWait);
  EXPECT_TRUE(wec);
  EXPECT_NE(logs_.WaitFor({"\"level\":\"error\"", "\"msg\":\"Write error\"", "\"error\":"}, kMaxWait), "");
  // A failed ping write still counts as the first ping.
  EXPECT_TRUE(watcher_->IsRunning());
}

TEST_F(TraceableConnectionFixture, CloseEndsTheWatchAndTheConnection) {
  Write(std::string("\x89\x00", 2));
  // With no warning margin every check finds the pong late.
  ASSERT_TRUE(Eventually([&] { return warnings_.load() >= 2; }));
  conn_->Close();
  char ping[2];
  // The ping still waits at the peer and must be taken out before the end of file can show.
  asio::read(*peer_, asio::buffer(ping));
  char c;
  error_code ec;
  peer_->read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the wrapped connection is closed";
  // The watch task may be inside one check when cancelled; after that no more come.
  const int settled = warnings_.load() + 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // ten check intervals
  EXPECT_LE(warnings_.load(), settled);
  EXPECT_TRUE(watcher_->IsRunning()) << "isRunning is never set back";
}

// With no watch started, Close must still shut the socket and leave the watcher idle.
TEST_F(TraceableConnectionFixture, CloseBeforeAnyPingCancelsNothing) {
  conn_->Close();
  char c;
  error_code ec;
  peer_->read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_FALSE(watcher_->IsRunning());
  EXPECT_EQ(warnings_.load(), 0);
}

}  // namespace
}  // namespace zephlin::tunnel_client
