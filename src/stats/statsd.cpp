/*
 * Turns the environment's settings into a connected UDP sender that batches gauge lines into
 * datagrams. CreateStatsSender retries ConnectUdp until it has a socket, then Start wraps it in a
 * StatsSender and spawns the flush loop. Gauge formats on the caller's thread and posts the line
 * to the strand, where AddLine fills buffer_, SendBuffer moves it to outgoing_ and WriteNext sends
 * that queue one datagram at a time. After construction the buffer, the queue and both flags are
 * touched only on the strand, so they need no lock.
 */
#include "stats/statsd.hpp"

#include <cstdio>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "env/env.hpp"
#include "log/log.hpp"
#include "log/log_on_exception.hpp"
#include "stats/texts.hpp"

namespace zephlin::stats {

namespace {

std::string Var(const char* name, std::string_view def) { return std::string(env::Get(name, def)); }

// Read before main so that the values are those the process started with.
[[maybe_unused]] const Settings& g_readAtStart = ProcessSettings();

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  s.host = Var(texts::kStatsdHostVar, texts::kDefaultStatsdHost);
  s.port = Var(texts::kStatsdPortVar, texts::kDefaultStatsdPort);
  // A value that does not parse turns periodic flushing off.
  auto [interval, err] = env::Duration(texts::kFlushIntervalVar, texts::kDefaultFlushInterval);
  s.flushInterval = err ? std::chrono::nanoseconds{0} : interval;
  s.instanceId = Var(texts::kInstanceIdVar, texts::kDefaultLocal);
  s.serviceVersion = Var(texts::kServiceVersionVar, "");
  s.environment = Var(texts::kEnvironmentVar, texts::kDefaultLocal);
  s.environmentType = Var(texts::kEnvironmentTypeVar, texts::kDefaultLocal);
  s.deploymentId = Var(texts::kDeploymentIdVar, "");
  s.group = Var(texts::kGroupVar, texts::kDefaultGroup);
  s.stackName = Var(texts::kStackNameVar, "");
  s.region = Var(texts::kRegionVar, "");
  s.service = Var(texts::kServiceVar, texts::kDefaultService);
  return s;
}

const Settings& ProcessSettings() {
  // A function-local static is built on the first call, so an initializer in another source file
  // may call this before g_readAtStart does; later changes to the environment are not seen.
  static const Settings settings = Settings::FromEnvironment();
  return settings;
}

std::vector<std::string> CommonTags(const Settings& s) {
  // A tag whose setting is empty is still sent, with nothing after the colon: an unset region
  // gives "region:".
  return {
      texts::kInstanceIdTag + s.instanceId,
      texts::kServiceVersionTag + s.serviceVersion,
      texts::kRegionTag + s.region,
      texts::kEnvironmentTag + s.environment,
      texts::kEnvironmentTypeTag + s.environmentType,
      texts::kGroupTag + s.group,
      texts::kDeploymentIdTag + s.deploymentId,
      texts::kStackNameTag + s.stackName,
  };
}

std::string AgentAddress(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 literal, and the brackets set its colons apart from the port's: "::1"
  // and "8125" give "[::1]:8125".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string FormatGaugeLine(std::string_view name, double value, std::span<const std::string> tags) {
  // The format prints six decimals, so a gauge of 3 named "a.b" becomes "a.b:3.000000|g".
  std::string line = fmt::format(texts::kGaugeLine, name, value);
  if (!tags.empty()) {
    line += texts::kTagsMark;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) line += ',';
      line += tags[i];
    }
  }
  // The newline separates lines that share a datagram, and it counts towards the packet size in
  // AddLine.
  line += '\n';
  return line;
}

std::string FlushErrorLine(std::string_view error) {
  return fmt::format(texts::kFlushError, log::LocalTimestamp(), error);
}

// The strand is built from the socket's executor before the socket is moved from, and timer_ needs
// the finished strand, so the declaration order of these members matters.
StatsSender::StatsSender(asio::ip::udp::socket socket, Options options)
    : strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      timer_(strand_),
      options_(std::move(options)) {
  if (!options_.onWriteError) {
    options_.onWriteError = [](const std::string& err) {
      const std::string line = FlushErrorLine(err);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
  buffer_.reserve(options_.maxPacketSize);
}

std::shared_ptr<StatsSender> StatsSender::Start(asio::ip::udp::socket socket, Options options) {
  std::shared_ptr<StatsSender> s(new StatsSender(std::move(socket), std::move(options)));
  if (s->options_.flushInterval > std::chrono::nanoseconds::zero()) {
    // The spawned coroutine keeps the lambda and its copy of s, so the sender stays alive until
    // FlushLoop ends.
    asio::co_spawn(s->strand_, [s]() { return s->FlushLoop(); }, log::LogOnException(texts::kFlushLoopTask));
  }
  return s;
}

void StatsSender::Gauge(std::string_view name, double value, std::span<const std::string> tags) {
  std::string fullName = options_.prefix;
  fullName += name;
  std::string line;
  if (tags.empty()) {
    line = FormatGaugeLine(fullName, value, options_.tags);
  } else {
    // Works on a copy, since options_.tags is read by concurrent callers without a lock.
    std::vector<std::string> all = options_.tags;
    all.insert(all.end(), tags.begin(), tags.end());
    line = FormatGaugeLine(fullName, value, all);
  }
  asio::post(strand_, [self = shared_from_this(), line = std::move(line)]() mutable { self->AddLine(std::move(line)); });
}

void StatsSender::Flush() {
  asio::post(strand_, [self = shared_from_this()] {
    // Without this check SendBuffer would queue an empty datagram.
    if (!self->buffer_.empty()) self->SendBuffer();
  });
}

void StatsSender::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    self->buffer_.clear();
    self->outgoing_.clear();
    // Wakes FlushLoop from its wait with an error, so that it ends and lets go of its reference to
    // the sender.
    self->timer_.cancel();
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

void StatsSender::AddLine(std::string line) {
  if (closed_) return;
  // With a limit of 32768, a buffer of 32700 bytes and a line of 100 would make 32800, so the
  // buffer goes out and the line starts the next one. The test for an empty buffer keeps an
  // oversized line from sending an empty datagram first.
  if (!buffer_.empty() && buffer_.size() + line.size() > options_.maxPacketSize) SendBuffer();
  buffer_ += line;
  // Exactly full goes out at once; a single line longer than a packet goes out alone rather
  // than waiting for the next tick.
  if (buffer_.size() >= options_.maxPacketSize) SendBuffer();
}

void StatsSender::SendBuffer() {
  outgoing_.push_back(std::move(buffer_));
  // A moved-from string has unspecified contents, so the buffer is replaced before it is used
  // again.
  buffer_ = std::string();
  buffer_.reserve(options_.maxPacketSize);
  WriteNext();
}

void StatsSender::WriteNext() {
  // While a send is in flight this returns at once; the completion handler calls WriteNext again
  // for whatever was queued meanwhile.
  if (writing_ || outgoing_.empty() || closed_) return;
  writing_ = true;
  // The send refers to the string's memory without copying it, so the string stays at the front
  // until the handler runs; push_back on a deque does not move existing elements. The handler is
  // bound to the strand because the socket itself uses the plain executor.
  socket_.async_send(asio::buffer(outgoing_.front()),
                     asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->writing_ = false;
                       // Close has already emptied the queue, and pop_front on an empty deque is
                       // undefined.
                       if (self->closed_) return;
                       self->outgoing_.pop_front();
                       if (ec) self->options_.onWriteError(ec.message());
                       self->WriteNext();
                     }));
}

asio::awaitable<void> StatsSender::FlushLoop() {
  while (!closed_) {
    timer_.expires_after(options_.flushInterval);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // closed_ is tested as well because the timer may have expired just before Close cancelled it,
    // and the wait then reports no error.
    if (ec || closed_) break;
    if (!buffer_.empty()) SendBuffer();
  }
}

Error RetryWithBackoff(const std::function<Error()>& attempt, std::chrono::nanoseconds initial,
                       std::chrono::nanoseconds limit) {
  Error err;
  // The sleep also follows the last failed attempt: from 10 ms with a limit of 50 ms there are
  // three attempts and waits of 10, 20 and 40 ms. Callers must pass an initial wait above zero and
  // below the limit; otherwise doubling never grows it, or no attempt is made and the empty error
  // returned reads as success.
  for (auto wait = initial; wait < limit; wait *= 2) {
    err = attempt();
    if (!err) return Error();
    std::this_thread::sleep_for(wait);
  }
  return err;
}

Error ConnectUdp(asio::any_io_executor executor, std::string_view host, std::string_view port,
                 asio::ip::udp::socket& out) {
  // Used in the error texts only; the resolver takes the host without brackets and the port
  // separately.
  const std::string address = AgentAddress(host, port);
  asio::ip::udp::resolver resolver(executor);
  boost::system::error_code ec;
  auto results = resolver.resolve(std::string(host), std::string(port), ec);
  if (ec) return Error::FromCode(ec, fmt::format(texts::kLookupFailed, address, host, ec.message()));
  // Reported if the resolver returns an empty list; otherwise the error of the last endpoint tried
  // replaces it.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    asio::ip::udp::socket socket(executor);
    socket.open(entry.endpoint().protocol(), ec);
    if (!ec) socket.connect(entry.endpoint(), ec);
    if (!ec) {
      // Assigned on success alone, so a failed call leaves out as it was and the caller can retry
      // with the same socket variable.
      out = std::move(socket);
      return Error();
    }
    last = ec;
  }
  return Error::FromCode(last, fmt::format(texts::kDialFailed, address, last.message()));
}

std::shared_ptr<StatsSender> CreateStatsSender(asio::any_io_executor executor) {
  return CreateStatsSender(std::move(executor), ProcessSettings());
}

std::shared_ptr<StatsSender> CreateStatsSender(asio::any_io_executor executor, const Settings& settings,
                                               std::chrono::nanoseconds initialWait,
                                               std::chrono::nanoseconds waitLimit) {
  asio::ip::udp::socket socket(executor);
  // Capturing by reference is fine here because the retries run to completion inside this call.
  Error err = RetryWithBackoff([&] { return ConnectUdp(executor, settings.host, settings.port, socket); },
                               initialWait, waitLimit);
  if (err) log::Fatal(texts::kCouldNotConnect + err.Text());

  StatsSender::Options options;
  options.flushInterval = settings.flushInterval;
  options.maxPacketSize = kMaxPacketSize;
  options.tags = CommonTags(settings);
  return StatsSender::Start(std::move(socket), std::move(options));
}

}  // namespace zephlin::stats
