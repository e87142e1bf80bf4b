/*
 * Checks how listen addresses are split and then drives a running metrics listener over loopback
 * TCP. The listener tests start on port 0 so that the kernel picks a free port, and they read the
 * real one back from Port() before connecting or reusing it. Fetch is the client side: it needs a
 * started listener and blocks until the connection ends.
 */
#include "stats/metrics_listener.hpp"

#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <prometheus/counter.h>

#include "mux/metrics.hpp"

namespace zephlin::stats {
namespace {

namespace ip = boost::asio::ip;

TEST(SplitListenAddress, AcceptsHostPortForms) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", true, "127.0.0.1", 9100},
      {":9100", true, "", 9100},
      {"[::1]:0", true, "::1", 0},
      {"localhost:65535", true, "localhost", 65535},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:91x", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string host;
    // Starts at a value that no row expects, so an accepted address that left the port unwritten
    // would fail the comparison below.
    int port = -2;
    ASSERT_EQ(SplitListenAddress(c.address, host, port), c.ok);
    // For a refused address only the result is checked; the empty host and 0 in those rows are
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// One HTTP/1.0 exchange with the listener; the whole answer, head and body.
std::string Fetch(std::uint16_t port, const std::string& requestLine) {
  boost::asio::io_context ioc;
  ip::tcp::socket sock(ioc);
  sock.connect({ip::make_address("127.0.0.1"), port});
  const std::string request = requestLine + "\r\nHost: x\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // Reads until an error, which here includes the normal end of the stream, so ec is not examined.
  // A connection cut short gives a short answer, which the caller's comparisons catch.
  boost::asio::read(sock, boost::asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST(MetricsListener, ServesThePageWithTheOwnersFamiliesAndNothingElse) {
  auto page = std::make_shared<MetricsPage>();
  auto& counter = prometheus::BuildCounter().Name("test_things_total").Help("things").Register(page->Registry()).Add({});
  int renders = 0;
  page->OnCollect([&renders] { ++renders; });
  MetricsListener listener(page);
  ASSERT_FALSE(listener.Start("127.0.0.1:0"));
  ASSERT_NE(listener.Port(), 0);

  counter.Increment(3);
  const std::string answer = Fetch(listener.Port(), "GET /metrics HTTP/1.0");
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer.find("# TYPE test_things_total counter\ntest_things_total 3\n"), std::string::npos) << answer;
  // Has to come before the requests below, so that the count belongs to this one page fetch.
  EXPECT_EQ(renders, 1);

  const std::vector<std::pair<std::string, std::string>> others = {
      {"GET / HTTP/1.0", "HTTP/1.1 404"},
      {"GET /metrics/x HTTP/1.0", "HTTP/1.1 404"},
      {"POST /metrics HTTP/1.0", "HTTP/1.1 405"},
  };
  for (const auto& [line, status] : others) {
    EXPECT_EQ(Fetch(listener.Port(), line).rfind(status, 0), 0u) << line;
  }
  listener.Stop();
  listener.Stop();
}

TEST(MetricsListener, AnAddressInUseIsAnError) {
  auto page = std::make_shared<MetricsPage>();
  MetricsListener first(page);
  ASSERT_FALSE(first.Start("127.0.0.1:0"));
  MetricsListener second(page);
  // The first listener is still running and holds this port, so the second bind has to fail.
  Error err = second.Start("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Address already in use"), std::string::npos) << err.Text();
  EXPECT_TRUE(second.Start("nonsense").Text().find("invalid metrics address") != std::string::npos);
}

}  // namespace
}  // namespace zephlin::stats
