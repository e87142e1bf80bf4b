#include "cli/server_command.hpp"

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/root_command.hpp"
#include "cli/texts.hpp"
#include "env/env.hpp"
#include "log/log.hpp"
#include "net/io_runner.hpp"
#include "tunnel_server/server.hpp"
#include "stats/monitor.hpp"
#include "stats/statsd.hpp"

namespace zephlin::cli {

// Measured on loopback, small requests over 64 connections, the client on the same machine
// with no io threads of its own: free to use fifteen cores, three io threads served about 1.3
// times the requests per second of two at 1.05 times the CPU per request of both ends, four
// 1.4 times at 1.1 times, more no more (the client's one thread is the limit then); pinned to
// four cores, three served 1.3 times two's and 1.4 times none's, four fewer than three; pinned
// to three cores or two, io threads served at most 5% more than none at one and a half times
// the CPU per request (the threads take turns, and every hand-off costs a wake-up). With one
// port a tunnel session shares its thread with a share of the public connections; moving it to
// the listeners' thread changed nothing measurable. The price of io threads was one
// connection's added latency, about 1.4 times (two thread wake-ups per request); while fewer
// than two public connections are open a new one now runs on the sessions' thread, which takes
// that back at light load. One connection's 10 MiB
// body kept its speed. (On the client, io threads cut that body's speed to a third: each 64 KiB
// of it crossed threads twice.)
int DefaultServerIoThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set)
                                                                 : static_cast<int>(std::thread::hardware_concurrency());
  return cores >= 4 ? 3 : 0;
}

namespace {

constexpr const char* kServerShort = "Start the tunnel server.";
constexpr const char* kServerLong =
    "Start the tunnel server on a machine with a publicly-accessible IPv4 IP \n"
    "address such as a VPS.\n"
    "Note: You can pass the --token argument followed by a token value to both the \n"
    "server and client to prevent unauthorized connections to the tunnel.";
constexpr const char* kServerExample =
    "  # Bind the data plane and control plane to ports 80 and 8080\n"
    "  zephlin server \\\n"
    "    --port 80 \\\n"
    "    --control-port 8080\n"
    "\n"
    "  # Bind the control plane to 127.0.0.1 only\n"
    "  zephlin server \\\n"
    "    --port 80 \\\n"
    "    --control-port 8001 \\\n"
    "    --control-addr 127.0.0.1";

// Go-style decimal parse: optional sign, digits only, within int range; 0 otherwise.
int AtoiOrZero(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return 0;
  return out;
}

// A connection limit: a duration ("90s", "1m30s"; "0s" switches the limit off), or a bare
// integer of seconds as these flags once took.
Error ParseLimitDuration(const std::string& flag, const std::string& text, Clock::duration& out) {
  const bool bareSeconds = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  auto [d, err] = env::ParseDuration(bareSeconds ? text + "s" : text);
  if (err) return err.Wrap(fmt::format(texts::kInvalidFlag, flag));
  if (d < std::chrono::nanoseconds::zero()) return Error::New(fmt::format(texts::kInvalidFlag, flag) + ": " + text);
  out = std::chrono::duration_cast<Clock::duration>(d);
  return Error();
}

void WriteStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// SIGHUP re-reads the TLS files; the first SIGTERM or SIGINT starts the graceful stop on a
// thread of its own (Stop blocks, and an io thread must not), a second one ends the process at
// once. The signals are caught on the io thread; Finish waits for a stop under way.
class SignalHandling {
 public:
  SignalHandling(asio::any_io_executor ex, tunnel_server::Server& srv, std::chrono::nanoseconds drain)
      : signals_(ex, SIGINT, SIGTERM, SIGHUP), srv_(srv) {
    stopper_ = std::thread([this, drain] {
      requested_.get_future().wait();
      if (stopping_.load()) srv_.Stop(drain);
    });
    Wait();
  }
  ~SignalHandling() { Finish(); }

  // After Serve returned: lets a stop under way finish. The io threads still run.
  void Finish() {
    Request();
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  void Wait() {
    signals_.async_wait([this](error_code ec, int sig) {
      if (ec) return;
      if (sig == SIGHUP) {
        Reload();
      } else if (stopping_.exchange(true)) {
        log::Warn(fmt::format(texts::kSecondSignal, SignalName(sig)));
        std::fflush(nullptr);
        std::_Exit(1);
      } else {
        log::Info(fmt::format(texts::kStopSignal, SignalName(sig)));
        Request();
      }
      Wait();
    });
  }
  void Reload() {
    if (!srv_.Tls) {
      log::Info(texts::kNothingToReload);
      return;
    }
    if (auto err = srv_.Tls->Reload()) {
      log::Root().WithError(err).Error(texts::kTlsReloadFailed);
    } else {
      log::Info(texts::kTlsReloaded);
    }
  }
  void Request() {
    if (!requestedSet_.exchange(true)) requested_.set_value();
  }
  static const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

  asio::signal_set signals_;
  tunnel_server::Server& srv_;
  std::promise<void> requested_;
  std::atomic<bool> requestedSet_{false};
  std::atomic<bool> stopping_{false};
  std::thread stopper_;
};

struct ServerCommand {
  ServerFlags flags;
  std::vector<std::string> ignoredArgs;
};

Error RunServer(CLI::App& cmd, ServerFlags flags) {
  log::SetFormat(log::Format::Json);
  // The request log lines and the like go out in batches, not one write each.
  log::SetBuffered(true);
  log::Info(texts::kWelcome);
  log::Info(texts::kHttpsSupport);
  log::Info(fmt::format(texts::kStartingServer, VersionText()));

  ReadServerFlags(cmd, flags);
  auto [settings, err] = ResolveServerSettings(flags, ProcessGetenv);
  if (err) return err;
  if (settings.tokenFromEnvironment) WriteStdout(texts::kTokenFromEnvironment);
  if (flags.printToken && !settings.token.empty()) log::Info(texts::kServerToken + log::Quote(settings.token));
  if (!settings.disableMiddlewareAuth && settings.middlewareToken.empty()) {
    log::Fatal(texts::kMiddlewareTokenMissing);
  }
  std::shared_ptr<ServerTlsFiles> tls;
  if (!settings.tlsCert.empty()) {
    tls = std::make_shared<ServerTlsFiles>(settings.tlsCert, settings.tlsKey);
    if (auto tlsErr = tls->Reload()) return tlsErr;
    log::Info(fmt::format(texts::kTlsEnabled, settings.tlsCert));
  }
  if (settings.token.empty()) log::Warn(texts::kNoTunnelToken);
  if (settings.controlPort == settings.port) log::Warn(fmt::format(texts::kControlSharesPublicPort, settings.port));

  // One io context and thread for the listeners and the tunnel sessions, which do framing only,
  // and io contexts of one thread each for the public connections: one io_context on a pool
  // of threads made every hand-off between a public connection and a session wake another
  // thread, while a context per thread keeps each connection's work on its thread.
  IoRunner runner(1);
  std::vector<std::unique_ptr<IoRunner>> workers;
  const auto workerCount = static_cast<std::size_t>(std::max(0, settings.ioThreads));
  tunnel_server::Server srv(runner.Executor());
  for (std::size_t i = 0; i < workerCount; ++i) {
    workers.push_back(std::make_unique<IoRunner>(1));
    srv.ConnectionExecutors.push_back(workers.back()->Executor());
  }
  srv.Port = settings.port;
  srv.ControlPort = settings.controlPort;
  srv.DataAddr = settings.dataAddr;
  srv.ControlAddr = settings.controlAddr;
  srv.Token = settings.token;
  srv.MiddlewareToken = settings.middlewareToken;
  srv.DisableMiddlewareAuth = settings.disableMiddlewareAuth;
  srv.DisableWrapTransport = settings.disableWrapTransport;
  srv.MuxSettings = settings.muxSettings;
  srv.PublicWriteTimeout = settings.publicWriteTimeout;
  srv.AccessLog = settings.accessLog;
  srv.Tls = tls;
  srv.SetForwardedHeaders = settings.forwardedHeaders;
  srv.Router().MatchHostWithoutPort = settings.matchHostWithoutPort;
  srv.Limits.headTimeout = settings.requestHeadTimeout;
  srv.Limits.idleTimeout = settings.idleTimeout;
  srv.Limits.maxHeaderFields = settings.maxHeaderFields;
  srv.Limits.maxTargetBytes = settings.maxTargetLength;
  srv.MuxSettings.maxMessageBytes = settings.maxMessageSize;
  srv.Router().MaxIdlePerUpstream = settings.maxIdlePerUpstream;

  auto sender = stats::CreateStatsSender(runner.Executor());
  if (!sender) log::Fatal(texts::kNoStatsSender);
  stats::StartActiveConnectionsMonitoring(sender, [&srv] { return srv.GetNumberOfActiveConnections(); });

  SignalHandling signals(runner.Executor(), srv, settings.drainTimeout);
  srv.Serve();
  signals.Finish();
  sender->Close();
  runner.Stop();
  for (auto& w : workers) w->Stop();
  // Handlers left in one context hold strands of the others (a session's connections live on
  // the public connections' contexts): every context drops its handlers before any is
  // destroyed.
  runner.Shutdown();
  for (auto& w : workers) w->Shutdown();
  return Error();
}

}  // namespace

std::optional<std::string> ProcessGetenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string TrimTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void DeclareServerFlags(CLI::App& cmd, ServerFlags& f) {
  cmd.add_option("-p,--port", f.port, "port for server and for tunnel")->default_val(8000);
  cmd.add_option("-c,--control-port", f.controlPort, "control port for tunnel")->default_val(8001);
  cmd.add_option("--data-addr", f.dataAddr, "address the server should serve tunneled services on")
      ->default_val("0.0.0.0");
  cmd.add_option("--control-addr", f.controlAddr, "address tunnel clients should connect to")->default_val("0.0.0.0");
  cmd.add_option("-t,--token", f.token, "token for authentication");
  cmd.add_option("-f,--token-from", f.tokenFrom, "read the authentication token from a file");
  cmd.add_flag("--print-token", f.printToken, "prints the token in server mode");
  cmd.add_flag("--disable-transport-wrapping", f.disableTransportWrapping,
               "disable wrapping the transport that removes CORS headers for example");
  cmd.add_flag("--disable-middleware-auth", f.disableMiddlewareAuth, "disable authentication for the /internal/** API");
  cmd.add_flag("--access-log", f.accessLog, "log one record per public request (info level)");
  cmd.add_option("--tls-cert", f.tlsCert,
                 "serve TLS on every listener with this certificate chain (PEM file, re-read on SIGHUP)");
  cmd.add_option("--tls-key", f.tlsKey, "the private key (PEM file) of --tls-cert, re-read on SIGHUP");
  cmd.add_option("--drain-timeout", f.drainTimeout,
                 "on SIGTERM or SIGINT, how long requests in flight may take to finish before the tunnels close")
      ->default_str(f.drainTimeout);
  cmd.add_flag("--match-host-without-port", f.matchHostWithoutPort,
               "let a Host with a port (app.example:8000) use the route of the host without it when it has none of its own");
  cmd.add_flag("--forwarded-headers", f.forwardedHeaders,
               "set X-Forwarded-Host and X-Forwarded-Proto on every proxied request that lacks them");
  cmd.add_option("--request-head-timeout", f.requestHeadTimeout,
                 "how long a public connection has to send a complete request head (0s: no limit)")
      ->default_str(f.requestHeadTimeout);
  cmd.add_option("--idle-timeout", f.idleTimeout,
                 "how long a kept-alive connection may wait for its next request (0s: no limit)")
      ->default_str(f.idleTimeout);
  cmd.add_option("--max-header-fields", f.maxHeaderFields,
                 "header fields a request may have; more are answered 431 (0: no limit)")
      ->default_val(100)
      ->check(CLI::NonNegativeNumber);
  cmd.add_option("--max-target-length", f.maxTargetLength,
                 "bytes a request target may have; a longer one is answered 414 (0: no limit)")
      ->default_val(8192)
      ->check(CLI::NonNegativeNumber);
  cmd.add_option("--max-message-size", f.maxMessageSize,
                 "largest tunnel websocket message in bytes; a larger one ends the tunnel with close code 1009 (0: no limit)")
      ->default_val(std::uint64_t{16} << 20);
  cmd.add_option("--max-idle-conns-per-upstream", f.maxIdlePerUpstream,
                 "idle keep-alive connections kept per upstream (0 keeps none)")
      ->default_val(64)
      ->check(CLI::NonNegativeNumber);
  cmd.add_option("--io-threads", f.ioThreads,
                 "io threads for public connections, besides the tunnel sessions' own (0: none, they share it)")
      ->default_val(DefaultServerIoThreads())
      ->check(CLI::NonNegativeNumber);
  cmd.add_option("--public-write-timeout", f.publicWriteTimeout,
                 "close a public connection whose client has read nothing of its response for this long")
      ->default_val(f.publicWriteTimeout);
  DeclareMuxFlags(cmd, f.mux);
}

void ReadServerFlags(const CLI::App& cmd, ServerFlags& f) {
  f.controlPortGiven = cmd.count("--control-port") > 0;
  ReadMuxFlags(cmd, f.mux);
}

std::pair<ServerSettings, Error> ResolveServerSettings(const ServerFlags& f, const Getenv& getenv) {
  ServerSettings s;
  if (!f.tokenFrom.empty()) {
    auto fail = [&](int e) {
      return std::pair<ServerSettings, Error>{s, Error::New(std::strerror(e)).Wrap(texts::kUnableToLoadFile + f.tokenFrom)};
    };
    std::FILE* file = std::fopen(f.tokenFrom.c_str(), "rb");
    if (!file) return fail(errno);
    std::string content;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) content.append(buf, n);
    int readErr = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (readErr) return fail(readErr);
    s.token = TrimTrailingLineFeeds(std::move(content));
  } else {
    s.token = f.token;
  }
  if (auto t = getenv(texts::kTokenVar); t && !t->empty()) {
    s.token = *t;
    s.tokenFromEnvironment = true;
  }
  s.port = f.port;
  s.controlPort = f.controlPortGiven ? f.controlPort : f.port;
  if (auto p = getenv(texts::kPortVar); p && !p->empty()) {
    s.port = AtoiOrZero(*p);
    s.controlPort = s.port;
  }
  s.disableWrapTransport = f.disableTransportWrapping;
  s.dataAddr = f.dataAddr;
  s.controlAddr = f.controlAddr;
  s.disableMiddlewareAuth = f.disableMiddlewareAuth;
  s.accessLog = f.accessLog;
  if (auto err = ParseLimitDuration("--request-head-timeout", f.requestHeadTimeout, s.requestHeadTimeout)) {
    return {s, err};
  }
  if (auto err = ParseLimitDuration("--idle-timeout", f.idleTimeout, s.idleTimeout)) return {s, err};
  s.maxHeaderFields = static_cast<std::size_t>(f.maxHeaderFields);
  s.maxTargetLength = static_cast<std::size_t>(f.maxTargetLength);
  s.maxMessageSize = f.maxMessageSize;
  s.maxIdlePerUpstream = static_cast<std::size_t>(f.maxIdlePerUpstream < 0 ? 0 : f.maxIdlePerUpstream);
  s.ioThreads = f.ioThreads < 0 ? DefaultServerIoThreads() : f.ioThreads;
  s.middlewareToken = getenv(texts::kMiddlewareTokenVar).value_or("");
  if (f.tlsCert.empty() != f.tlsKey.empty()) return {s, Error::New(texts::kTlsFlagsTogether)};
  s.tlsCert = f.tlsCert;
  s.tlsKey = f.tlsKey;
  auto [drain, drainErr] = env::ParseDuration(f.drainTimeout);
  if (drainErr || drain.count() < 0) return {s, Error::New(texts::kInvalidDrainTimeout + f.drainTimeout)};
  s.drainTimeout = drain;
  s.matchHostWithoutPort = f.matchHostWithoutPort;
  s.forwardedHeaders = f.forwardedHeaders;
  if (auto err = ParsePositiveDuration("--public-write-timeout", f.publicWriteTimeout, s.publicWriteTimeout)) {
    return {s, err};
  }
  if (auto err = ApplyMuxFlags(f.mux, s.muxSettings)) return {s, err};
  return {s, Error()};
}

void AddServerCommand(CLI::App& root, Error* result) {
  auto* cmd = root.add_subcommand("server", kServerShort);
  SetHelpTexts(*cmd, kServerLong, kServerExample);
  auto state = std::make_shared<ServerCommand>();
  DeclareServerFlags(*cmd, state->flags);
  cmd->add_option("args", state->ignoredArgs)->group("");
  cmd->callback([cmd, state, result] { *result = RunServer(*cmd, state->flags); });
}

}  // namespace zephlin::cli
