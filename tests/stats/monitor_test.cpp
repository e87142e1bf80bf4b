/*
 * Runs the active connections monitor against a real UDP socket and reads what arrives. An
 * io_context on a second thread carries the asynchronous work, while the test thread blocks in
 * receive and changes the reported count through an atomic. Log records collect in a locked
 * buffer, and the sink has to be removed before that buffer goes out of scope.
 */
#include "stats/monitor.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/wait.hpp"

namespace zephlin::stats {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

using testing::kMaxWait;

struct Captured {
  std::mutex mu;
  std::string text;
};

void CaptureSink(std::string_view record, void* user) {
  auto* c = static_cast<Captured*>(user);
  std::lock_guard lock(c->mu);
  c->text += record;
}

TEST(Monitor, SendsTheCountUnderTheServiceName) {
  Captured logs;
  log::SetSink(&CaptureSink, &logs);

  boost::asio::io_context io;
  // Without the guard, run() could return before the sender and the monitor have queued anything.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  ip::udp::socket rx(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kMaxWait).count();
  ::setsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  ip::udp::socket tx(io);
  tx.open(ip::udp::v4());
  tx.connect(rx.local_endpoint());
  StatsSender::Options o;
  o.flushInterval = 5ms;
  o.tags = {"instance_id:local"};
  auto sender = StatsSender::Start(std::move(tx), o);

  std::atomic<std::size_t> clients{2};
  StartActiveConnectionsMonitoring(sender, [&] { return clients.load(); }, 20ms, "edge");

  std::string buf(65536, '\0');
  boost::system::error_code ec;
  std::size_t n = rx.receive(boost::asio::buffer(buf), 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(buf.substr(0, n), "edge.ActiveConnections:2.000000|g|#instance_id:local\n");

  // The value is read afresh each period.
  clients = 5;
  std::string last;
  // Datagrams that still carry the old value 2 may be waiting in the socket, so up to 100 are read
  // until one shows 5.
  for (int i = 0; i < 100 && last.find(":5.000000") == std::string::npos; ++i) {
    n = rx.receive(boost::asio::buffer(buf), 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    last = buf.substr(0, n);
  }
  EXPECT_NE(last.find("edge.ActiveConnections:5.000000|g"), std::string::npos) << last;

  sender->Close();
  work.reset();
  io.stop();
  // The io thread has to be finished before the sink is removed and the text is read, so that it
  // can no longer log into the buffer.
  runner.join();
  log::SetSink(nullptr, nullptr);
  std::lock_guard lock(logs.mu);
  EXPECT_NE(logs.text.find("Starting active connections monitoring"), std::string::npos) << logs.text;
}

}  // namespace
}  // namespace zephlin::stats
