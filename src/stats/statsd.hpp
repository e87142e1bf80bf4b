#pragma once
// Statsd reporting: the settings read at process start, and a DogStatsD sender that batches
// lines into UDP datagrams of at most 32768 bytes and flushes them on a timer.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/error.hpp"
#include "stats/texts.hpp"

namespace zephlin::stats {

namespace asio = boost::asio;

// The statistics settings; a variable that is unset or empty takes its default.
struct Settings {
  std::string host{texts::kDefaultStatsdHost};          // VELMOR_PLATFORM_STATSD_HOST
  std::string port{texts::kDefaultStatsdPort};          // VELMOR_PLATFORM_STATSD_PORT
  std::chrono::nanoseconds flushInterval{1'000'000'000};  // STATS_FLUSH_INTERVAL (0 if invalid)
  std::string instanceId{texts::kDefaultLocal};         // VELMOR_INSTANCE_ID
  std::string serviceVersion;                           // VELMOR_SERVICE_VERSION
  std::string environment{texts::kDefaultLocal};        // VELMOR_ENV
  std::string environmentType{texts::kDefaultLocal};    // VELMOR_ENVTYPE
  std::string deploymentId;                             // VELMOR_DEPLOYMENT_ID
  std::string group{texts::kDefaultGroup};              // VELMOR_GROUP
  std::string stackName;                                // VELMOR_STACK_NAME
  std::string region;                                   // VELMOR_AWS_REGION
  std::string service{texts::kDefaultService};          // VELMOR_SERVICE

  // Reads the variables now.
  static Settings FromEnvironment();
};

// The settings as the process found them when it started (read once, before main).
const Settings& ProcessSettings();

// The eight common tags in their fixed order ("instance_id:local", ...).
std::vector<std::string> CommonTags(const Settings& s);

// The agent address: "host:port", or "[host]:port" when the host holds a colon.
std::string AgentAddress(std::string_view host, std::string_view port);

// One DogStatsD gauge line, "name:value|g|#tag1,tag2\n" (no "|#" part without tags).
std::string FormatGaugeLine(std::string_view name, double value, std::span<const std::string> tags);

// The line written to standard error when a flush fails:
// "YYYY/MM/DD HH:MM:SS error: could not write to statsd: <error>\n".
std::string FlushErrorLine(std::string_view error);

inline constexpr std::size_t kMaxPacketSize = 32768;

// A DogStatsD sender on a connected UDP socket. Lines are collected in one buffer that only
// the sender's strand touches; Gauge may be called from any thread and never blocks. The
// buffer goes out as one datagram when the next line would overflow it, when it is exactly
// full, and on every flush tick when it holds anything. Datagrams are written in order, one
// at a time; a failed write drops its lines and reports through the error sink.
class StatsSender : public std::enable_shared_from_this<StatsSender> {
 public:
  struct Options {
    // Zero or negative: no periodic flush.
    std::chrono::nanoseconds flushInterval{0};
    std::size_t maxPacketSize = kMaxPacketSize;
    // Tags attached to every line, before the line's own.
    std::vector<std::string> tags;
    // Prefix of every metric name ("" for none).
    std::string prefix;
    // Receives the text of a failed write; default writes FlushErrorLine to standard error.
    std::function<void(const std::string&)> onWriteError;
  };

  // Takes over a socket that is already open and connected; starts the flush timer.
  static std::shared_ptr<StatsSender> Start(asio::ip::udp::socket socket, Options options);

  // Queues a gauge line (common tags first, then `tags`).
  void Gauge(std::string_view name, double value, std::span<const std::string> tags = {});
  // Sends whatever is buffered now.
  void Flush();
  // Stops the timer and closes the socket; lines still buffered are dropped. For tests and
  // orderly shutdown; the server itself never closes its sender.
  void Close();

  asio::any_io_executor Executor() const { return strand_; }
  const Options& GetOptions() const { return options_; }

 private:
  StatsSender(asio::ip::udp::socket socket, Options options);
  void AddLine(std::string line);
  void SendBuffer();
  void WriteNext();
  asio::awaitable<void> FlushLoop();

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  Options options_;
  // Strand-only state.
  std::string buffer_;
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  bool closed_ = false;
};

// Runs `attempt` with waits of initial, 2*initial, ... while the wait is below `limit`
// (1 ms and 180 s: at most 18 attempts); returns no error on the first success, else the
// last attempt's error. Sleeps on the calling thread: never call it on an io thread.
Error RetryWithBackoff(const std::function<Error()>& attempt,
                       std::chrono::nanoseconds initial = std::chrono::milliseconds(1),
                       std::chrono::nanoseconds limit = std::chrono::seconds(180));

// Opens a UDP socket on `executor` connected to the agent address (resolves the name, sends
// nothing).
Error ConnectUdp(asio::any_io_executor executor, std::string_view host, std::string_view port,
                 asio::ip::udp::socket& out);

// Creates the process's sender from ProcessSettings(): connects with retryWithBackoff and,
// when every attempt failed, logs the fatal record "Couldn't connect to statsd: <error>"
// (the process ends). The retries wait on the calling thread, so call it from the main
// thread before the io threads start serving (it may take about 262 s to give up).
std::shared_ptr<StatsSender> CreateStatsSender(asio::any_io_executor executor);
// The same with explicit settings and backoff bounds.
std::shared_ptr<StatsSender> CreateStatsSender(asio::any_io_executor executor, const Settings& settings,
                                               std::chrono::nanoseconds initialWait = std::chrono::milliseconds(1),
                                               std::chrono::nanoseconds waitLimit = std::chrono::seconds(180));

}  // namespace zephlin::stats
