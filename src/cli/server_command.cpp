#include "cli/server_command.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/root_command.hpp"
#include "cli/texts.hpp"
#include "log/log.hpp"
#include "net/io_runner.hpp"
#include "tunnel_server/server.hpp"
#include "stats/monitor.hpp"
#include "stats/statsd.hpp"

namespace zephlin::cli {

namespace {

// Public connections' io contexts, besides the sessions' own; none by default. Measured on
// loopback with two each on server and client, small requests over 64 connections gain about
// half again in requests per second, but every hand-off between a public connection and its
// session then wakes another thread: CPU per request rises by a fifth, one connection's added
// latency by a quarter, and one connection's 10 MiB body falls to a quarter of its speed.
constexpr int kDefaultIoThreads = 0;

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

void WriteStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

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

  auto sender = stats::CreateStatsSender(runner.Executor());
  if (!sender) log::Fatal(texts::kNoStatsSender);
  stats::StartActiveConnectionsMonitoring(sender, [&srv] { return srv.GetNumberOfActiveConnections(); });

  srv.Serve();
  sender->Close();
  runner.Stop();
  for (auto& w : workers) w->Stop();
  // Handlers left in one context hold strands of the others (a session's connections live on
  // the public connections' contexts): the worker contexts stay until the process ends, so
  // that none of those strands outlives its context.
  for (auto& w : workers) static_cast<void>(w.release());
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
  cmd.add_option("--io-threads", f.ioThreads,
                 "io threads for public connections, besides the tunnel sessions' own (0: none, they share it)")
      ->default_val(kDefaultIoThreads)
      ->check(CLI::NonNegativeNumber);
}

void ReadServerFlags(const CLI::App& cmd, ServerFlags& f) {
  f.controlPortGiven = cmd.count("--control-port") > 0;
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
  s.ioThreads = f.ioThreads < 0 ? kDefaultIoThreads : f.ioThreads;
  s.middlewareToken = getenv(texts::kMiddlewareTokenVar).value_or("");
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
