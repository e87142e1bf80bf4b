/*
 * Checks the statsd line format, the settings read from the environment, the buffering sender, and
 * the retry and setup code around it. The sender tests use real loopback UDP: the fixture runs an
 * io_context on a background thread, and a test binds a receiver, points a sender at it, queues
 * gauges and compares whole datagrams. Between them they cover the ways in which buffered lines
 * leave: an explicit flush, the flush timer, and a buffer that is full or would overflow.
 */
#include "stats/statsd.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace zephlin::stats {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The longest any single wait in this file may take.
using testing::kMaxWait;

// The tag part of a line built from default settings. A setting without a value keeps its tag with
// nothing after the colon, as in "region:", rather than being dropped.
const char* const kDefaultTags =
    "|#instance_id:local,velmor_service_version:,region:,environment:local,environment_type:local,"
    "velmor_group:WebServer,deployment_id:,stack_name:";

// An io_context on one background thread plus a UDP receiver bound to a kernel-chosen port.
class StatsdTest : public ::testing::Test {
 protected:
  void SetUp() override { thread_ = std::thread([this] { io_.run(); }); }
  // The sender is closed while the io thread still runs. stop() then makes run() return even if
  // handlers are pending, and the join is required because destroying a joinable std::thread
  // terminates the program.
  void TearDown() override {
    if (sender_) sender_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A receiving socket on the loopback of the given family; its reads give up after kMaxWait.
  static ip::udp::socket Receiver(boost::asio::io_context& io, const ip::address& loopback) {
    ip::udp::socket s(io, ip::udp::endpoint(loopback, 0));
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kMaxWait).count();
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  // One datagram, or nullopt after kMaxWait.
  static std::optional<std::string> Receive(ip::udp::socket& s) {
    // Larger than the biggest UDP payload, so a datagram is not cut off and its size can be
    // compared exactly.
    std::string buf(65536, '\0');
    boost::system::error_code ec;
    std::size_t n = s.receive(boost::asio::buffer(buf), 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }

  std::shared_ptr<StatsSender> StartSender(const ip::udp::endpoint& to, StatsSender::Options options) {
    ip::udp::socket s(io_);
    s.open(to.protocol());
    // Connecting a UDP socket sends nothing. It fixes the destination, and it lets the kernel
    // report an unreachable port as an error on a later operation of this socket.
    s.connect(to);
    sender_ = StatsSender::Start(std::move(s), std::move(options));
    return sender_;
  }

  // Members are destroyed in reverse order, so the context, declared first, outlives the work
  // guard and the fixture's reference to the sender.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<StatsSender> sender_;
};

TEST(StatsdFormat, GaugeLineWithDefaultTags) {
  const auto tags = CommonTags(Settings{});
  EXPECT_EQ(FormatGaugeLine("tunnel.ActiveConnections", 2, tags),
            std::string("tunnel.ActiveConnections:2.000000") + "|g" + kDefaultTags + "\n");
  // Six decimals with rounding: 0.1234567 becomes 0.123457. With no tags the "|#" part is missing
  // altogether.
  EXPECT_EQ(FormatGaugeLine("x", 0.1234567, {}), "x:0.123457|g\n");
  // The value does not fit in 32 bits and has to be written out in full, without an exponent.
  EXPECT_EQ(FormatGaugeLine("big", 12345678901.0, {}), "big:12345678901.000000|g\n");
  const std::vector<std::string> one{"a:b"};
  EXPECT_EQ(FormatGaugeLine("y", -1, one), "y:-1.000000|g|#a:b\n");
}

// A host that contains colons has to be bracketed, or its last group would read as the port. The
// zone in "fe80::1%eth0" stays inside the brackets, and an empty host stays empty.
TEST(StatsdFormat, AgentAddressBracketsIpv6Hosts) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"0.0.0.0", "8125", "0.0.0.0:8125"},
      {"statsd.internal", "9125", "statsd.internal:9125"},
      {"::1", "8125", "[::1]:8125"},
      {"fe80::1%eth0", "8125", "[fe80::1%eth0]:8125"},
      {"", "8125", ":8125"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentAddress(c.host, c.port), c.want) << c.host;
}

TEST(StatsdFormat, FlushErrorLineHasTimestampPrefix) {
  const std::string line = FlushErrorLine("Connection refused");
  // regex_match has to cover the whole line, so text before the timestamp or a missing newline at
  // the end fails too. The time is checked by its shape alone, since its value depends on the
  // clock.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error: could not write to statsd: Connection refused\n)")))
      << line;
}

TEST(StatsdSettings, DefaultsOverridesAndBadInterval) {
  const char* vars[] = {"VELMOR_PLATFORM_STATSD_HOST", "VELMOR_PLATFORM_STATSD_PORT", "STATS_FLUSH_INTERVAL",
                        "VELMOR_INSTANCE_ID",          "VELMOR_SERVICE_VERSION",      "VELMOR_ENV",
                        "VELMOR_ENVTYPE",              "VELMOR_DEPLOYMENT_ID",        "VELMOR_GROUP",
                        "VELMOR_STACK_NAME",           "VELMOR_AWS_REGION",           "VELMOR_SERVICE"};
  // The environment belongs to the whole process. Clearing it first keeps values of the calling
  // shell out of the default checks, and clearing it again at the end keeps these values away from
  // tests that run later.
  for (const char* v : vars) ::unsetenv(v);
  Settings d = Settings::FromEnvironment();
  EXPECT_EQ(d.host, "0.0.0.0");
  EXPECT_EQ(d.port, "8125");
  EXPECT_EQ(d.flushInterval, 1s);
  EXPECT_EQ(d.service, "tunnel");
  EXPECT_EQ(FormatGaugeLine("n", 1, CommonTags(d)), std::string("n:1.000000|g") + kDefaultTags + "\n");

  // Empty values count as unset.
  ::setenv("VELMOR_ENV", "", 1);
  EXPECT_EQ(Settings::FromEnvironment().environment, "local");

  ::setenv("VELMOR_PLATFORM_STATSD_HOST", "::1", 1);
  ::setenv("STATS_FLUSH_INTERVAL", "250ms", 1);
  ::setenv("VELMOR_SERVICE", "edge", 1);
  ::setenv("VELMOR_INSTANCE_ID", "i-1", 1);
  ::setenv("VELMOR_SERVICE_VERSION", "v2", 1);
  ::setenv("VELMOR_AWS_REGION", "eu-west-1", 1);
  ::setenv("VELMOR_ENV", "prod", 1);
  ::setenv("VELMOR_ENVTYPE", "production", 1);
  ::setenv("VELMOR_GROUP", "Edge", 1);
  ::setenv("VELMOR_DEPLOYMENT_ID", "d-7", 1);
  ::setenv("VELMOR_STACK_NAME", "blue", 1);
  Settings s = Settings::FromEnvironment();
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.flushInterval, 250ms);
  EXPECT_EQ(s.service, "edge");
  const std::vector<std::string> want{"instance_id:i-1", "velmor_service_version:v2", "region:eu-west-1",
                                      "environment:prod", "environment_type:production", "velmor_group:Edge",
                                      "deployment_id:d-7", "stack_name:blue"};
  EXPECT_EQ(CommonTags(s), want);

  // Each of these leaves the sender without a flush timer.
  const std::pair<const char*, std::chrono::nanoseconds> noTimer[] = {{"nonsense", 0ns}, {"0", 0ns}, {"-1s", -1s}};
  // Text that does not parse gives 0 and not the one second default, while "-1s" keeps its
  // negative value.
  for (const auto& [text, want] : noTimer) {
    ::setenv("STATS_FLUSH_INTERVAL", text, 1);
    EXPECT_EQ(Settings::FromEnvironment().flushInterval, want) << text;
  }
  for (const char* v : vars) ::unsetenv(v);
}

TEST_F(StatsdTest, ExplicitFlushSendsTheTaggedLine) {
  auto rx = Receiver(io_, ip::address_v4::loopback());
  StatsSender::Options o;
  o.tags = CommonTags(Settings{});
  auto s = StartSender(rx.local_endpoint(), o);
  s->Gauge("tunnel.ActiveConnections", 2);
  s->Gauge("other", 0.5);
  // The options set no flush interval and two short lines are far from filling the buffer, so this
  // call is what sends them, both in one datagram and in the order they were queued.
  s->Flush();
  auto got = Receive(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("tunnel.ActiveConnections:2.000000|g") + kDefaultTags + "\n" +
                      "other:0.500000|g" + kDefaultTags + "\n");
}

TEST_F(StatsdTest, PerCallTagsFollowTheCommonOnes) {
  auto rx = Receiver(io_, ip::address_v4::loopback());
  StatsSender::Options o;
  o.tags = {"a:1", "b:2"};
  // The prefix is put before the name as it stands, with no separator added: "p." and "m" give
  // "p.m".
  o.prefix = "p.";
  auto s = StartSender(rx.local_endpoint(), o);
  const std::vector<std::string> extra{"c:3"};
  s->Gauge("m", 1, extra);
  s->Flush();
  auto got = Receive(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "p.m:1.000000|g|#a:1,b:2,c:3\n");
}

TEST_F(StatsdTest, FlushTimerSendsBufferedLines) {
  auto rx = Receiver(io_, ip::address_v4::loopback());
  StatsSender::Options o;
  o.flushInterval = 20ms;
  auto s = StartSender(rx.local_endpoint(), o);
  // Nothing calls Flush in this test, so the datagram can come only from the timer.
  s->Gauge("first", 1);
  auto got = Receive(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "first:1.000000|g\n");
  // The timer keeps running after the first flush.
  s->Gauge("second", 2);
  got = Receive(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second:2.000000|g\n");
}

// A line of exactly `size` bytes without tags.
std::string NameForLineOf(std::size_t size, char fill) {
  // The fixed part ":1.000000|g\n" takes 12 bytes, so a 64 byte line needs a name of 52
  // characters. A size below 12 would wrap around in the unsigned subtraction.
  return std::string(size - std::string(":1.000000|g\n").size(), fill);
}

TEST_F(StatsdTest, ExactlyFullBufferIsSentAtOnceWithoutTimer) {
  auto rx = Receiver(io_, ip::address_v4::loopback());
  StatsSender::Options o;  // no flush interval: only a full buffer leaves
  auto s = StartSender(rx.local_endpoint(), o);
  const std::string name = NameForLineOf(64, 'a');
  for (int i = 0; i < 512; ++i) s->Gauge(name, 1);  // 512 * 64 == 32768
  auto got = Receive(rx);
  ASSERT_TRUE(got);
  // The receive above returns without a 513th gauge, which shows that reaching the limit exactly
  // is enough to send. A sender that waited for the next line to overflow would leave this test
  // blocked.
  EXPECT_EQ(got->size(), kMaxPacketSize);
  std::string want;
  for (int i = 0; i < 512; ++i) want += name + ":1.000000|g\n";
  EXPECT_EQ(*got, want);
}

TEST_F(StatsdTest, OverflowingLineSendsTheBufferFirst) {
  auto rx = Receiver(io_, ip::address_v4::loopback());
  StatsSender::Options o;
  auto s = StartSender(rx.local_endpoint(), o);
  // 32768 is not a multiple of 100: after 327 lines only 68 bytes are free, so the next line
  // cannot fit, and lines are not split between datagrams.
  const std::string name = NameForLineOf(100, 'b');
  const std::string line = name + ":1.000000|g\n";
  // 327 lines fill 32700 bytes; the 328th would overflow and sends the 327 first.
  for (int i = 0; i < 328; ++i) s->Gauge(name, 1);
  auto first = Receive(rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32700u);
  // The 328th line waits in the emptied buffer; pad it up to exactly full to send it.
  const std::size_t rest = kMaxPacketSize - line.size();
  const std::string pad = NameForLineOf(rest, 'c');
  s->Gauge(pad, 1);
  auto second = Receive(rx);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, line + pad + ":1.000000|g\n");
}

TEST_F(StatsdTest, FailedWriteIsReportedAndDropsItsLines) {
  // A port that nothing listens on: the kernel's port-unreachable answer fails a later send.
  ip::udp::endpoint dead;
  {
    // Bound just to learn a free port number. The socket closes at the end of this block, which
    // leaves the port without a reader.
    ip::udp::socket probe(io_, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    dead = probe.local_endpoint();
  }
  std::promise<std::string> failed;
  auto future = failed.get_future();
  bool reported = false;
  StatsSender::Options o;
  o.onWriteError = [&](const std::string& err) {
    // Several sends may fail, but a promise accepts one value and throws on a second, so only the
    // first error is passed on.
    if (!std::exchange(reported, true)) failed.set_value(err);
  };
  auto s = StartSender(dead, o);
  const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
  // The first send normally succeeds, because the refusal comes back after it. The loop therefore
  // keeps sending, and the 20 ms wait both paces it and notices the report.
  while (future.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    s->Gauge("lost", 1);
    s->Flush();
  }
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(future.get(), boost::system::error_code(boost::asio::error::connection_refused).message());
}

TEST(RetryWithBackoff, StopsAtFirstSuccess) {
  int attempts = 0;
  Error err = RetryWithBackoff(
      [&] { return ++attempts < 3 ? Error::New("not yet") : Error(); }, 1us, 1s);
  EXPECT_FALSE(err);
  EXPECT_EQ(attempts, 3);
}

TEST(RetryWithBackoff, GivesUpWithTheLastErrorAfterEighteenAttempts) {
  // The same ratio as 1 ms .. 180 s, scaled down a thousandfold: 18 attempts.
  int attempts = 0;
  // Each error carries its attempt number, so the text shows that the last error is returned and
  // not the first. The count of 18 matches the powers of two from 1 us to 131072 us, the largest
  // that fits in 180000 us.
  Error err = RetryWithBackoff([&] { return Error::New("attempt " + std::to_string(++attempts)); }, 1us, 180ms);
  EXPECT_EQ(attempts, 18);
  EXPECT_EQ(err.Text(), "attempt 18");
}

TEST_F(StatsdTest, CreateStatsSenderUsesSettingsAndCommonTags) {
  struct Family {
    ip::address loopback;
    const char* host;
  } families[] = {{ip::address_v4::loopback(), "127.0.0.1"}, {ip::address_v6::loopback(), "::1"}};
  for (const auto& f : families) {
    boost::system::error_code ec;
    // Tries the family with calls that report through ec. The Receiver below uses a throwing
    // constructor, so without this a machine lacking IPv6 loopback would fail with an exception
    // instead of a message naming the host.
    ip::udp::socket probe(io_);
    probe.open(f.loopback.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
    if (!ec) probe.bind(ip::udp::endpoint(f.loopback, 0), ec);
    if (ec) {
      ADD_FAILURE() << "loopback unavailable for " << f.host;  // tests need both loopbacks
      continue;
    }
    probe.close();
    auto rx = Receiver(io_, f.loopback);
    Settings settings;
    settings.host = f.host;
    settings.port = std::to_string(rx.local_endpoint().port());
    settings.flushInterval = 10ms;
    auto s = CreateStatsSender(io_.get_executor(), settings);
    s->Gauge("tunnel.ActiveConnections", 2);
    auto got = Receive(rx);
    ASSERT_TRUE(got) << f.host;
    EXPECT_EQ(*got, std::string("tunnel.ActiveConnections:2.000000|g") + kDefaultTags + "\n");
    // This sender is not stored in the fixture, so TearDown would not close it.
    s->Close();
  }
}

TEST(CreateStatsSenderDeathTest, UnresolvablePortEndsTheProcess) {
  // The threadsafe style runs the test program anew for the child instead of continuing from a
  // plain fork, which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boost::asio::io_context io;
  Settings settings;
  settings.host = "127.0.0.1";
  settings.port = "not-a-port";
  // The tiny retry times let the child give up quickly. It has to exit with status 1 and print
  // text that matches the pattern on stderr.
  EXPECT_EXIT(CreateStatsSender(io.get_executor(), settings, 1us, 8us), ::testing::ExitedWithCode(1),
              "Couldn't connect to statsd: dial udp 127.0.0.1:not-a-port");
}

}  // namespace
}  // namespace zephlin::stats
