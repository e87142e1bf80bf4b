#include "cli/server_command.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

constexpr std::size_t kIoThreads = 1;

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

  // One io thread: a request's work moves between the public connection, the session's strand
  // and the websocket writer, and on a pool every such move wakes another thread. Measured on
  // loopback, one thread carries a 10 MiB body about seven times faster and halves the added
  // latency compared with one thread per core.
  IoRunner runner(kIoThreads);
  tunnel_server::Server srv(runner.Executor());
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

  auto sender = stats::CreateStatsSender(runner.Executor());
  if (!sender) log::Fatal(texts::kNoStatsSender);
  stats::StartActiveConnectionsMonitoring(sender, [&srv] { return srv.GetNumberOfActiveConnections(); });

  srv.Serve();
  sender->Close();
  runner.Stop();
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
  s.middlewareToken = getenv(texts::kMiddlewareTokenVar).value_or("");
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
