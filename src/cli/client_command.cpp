/*
 * Adds the `client` subcommand to the parser and, once the arguments are parsed, checks them and
 * runs the tunnel. AddClientCommand binds the options to one shared ClientFlags, seeded with proxy
 * values from the environment, and the parser's callback hands it to RunClient. RunClient turns
 * the text values into an upstream map, a token, a TLS context and multiplexer settings, puts them
 * into a tunnel_client::Client and returns what Connect returns. A failed check ends the run
 * before Connect, and its Error reaches the caller through the result pointer.
 */
#include "cli/client_command.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/root_command.hpp"
#include "cli/texts.hpp"
#include "log/log.hpp"
#include "net/text.hpp"
#include "stats/metrics_listener.hpp"
#include "net/tls_stream.hpp"

namespace zephlin::cli {

namespace {

constexpr std::string_view kShort = "Start the tunnel client.";

constexpr std::string_view kExample =
    "  # Start an insecure tunnel connection over your local network\n"
    "  zephlin client \\\n"
    "    --url ws://192.168.0.10:80 \\\n"
    "    --upstream http://127.0.0.1:3000 \\\n"
    "    --token TOKEN \\\n"
    "    --insecure\n"
    "\n"
    "  # Start a secure tunnel over the internet to forward a Node.js server running on port 3000\n"
    "  zephlin client \\\n"
    "    --url wss://zephlin.example.com \\\n"
    "    --upstream app.example.com=http://127.0.0.1:3000,api.example.com=http://127.0.0.1:6000 \\\n"
    "    --token TOKEN1,TOKEN2\n"
    "\n"
    "  Note: You can pass the --token argument followed by a token value to both the server and "
    "client to prevent unauthorized connections to the tunnel.";

// An empty variable does not hide the other one: with a set to "" and b to "p" the result is "p".
// With neither set it is empty. The value is copied because a later change of the environment may
// invalidate getenv's pointer.
std::string FirstSetEnv(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// The parts are views into s, so its buffer must outlive them. Empty pieces are kept and there is
// at least one part: "a,,b" gives "a", "", "b", and "" gives a single empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Error ReadTokenFile(const std::string& path, std::string& token) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error::New(std::strerror(errno)).Wrap(texts::kUnableToLoadFile + path);
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Error::New(std::strerror(errno)).Wrap(texts::kUnableToLoadFile + path);
  // Editors and echo end a file with a newline that is not part of the token, so "abc\n\n" becomes
  // "abc". Newlines inside the text stay.
  token = content.str();
  while (!token.empty() && token.back() == '\n') token.pop_back();
  return {};
}

}  // namespace

ClientFlags DefaultClientFlags() {
  ClientFlags f;
  f.httpProxy = FirstSetEnv(texts::kHttpProxyVar, texts::kHttpProxyVarLower);
  f.httpsProxy = FirstSetEnv(texts::kHttpsProxyVar, texts::kHttpsProxyVarLower);
  f.noProxy = FirstSetEnv(texts::kNoProxyVar, texts::kNoProxyVarLower);
  return f;
}

tunnel_client::UpstreamMap BuildUpstreamMap(const std::string& text) {
  tunnel_client::UpstreamMap m;
  for (auto piece : Split(text, ',')) {
    auto parts = Split(piece, '=');
    if (parts.size() == 1) {
      // A piece without '=' becomes the entry for the empty domain. Assigning through [] lets a
      // later piece replace an earlier one with the same key, so "x,y" leaves only y.
      m[""] = std::string(TrimSpace(parts[0]));
    } else {
      m[std::string(TrimSpace(parts[0]))] = std::string(TrimSpace(parts[1]));
    }
  }
  for (auto& [domain, target] : m) {
    if (!StartsWith(target, "http://") && !StartsWith(target, "https://")) target = "http://" + target;
  }
  return m;
}

Error RunClient(const ClientFlags& flags) {
  log::SetFormat(log::Format::Text);
  // The request log lines and the like go out in batches, not one write each.
  log::SetBuffered(true);
  // Info is set first and the requested level only after the startup lines, so a stricter
  // --log-level does not hide them.
  log::SetLevel(log::Level::Info);
  log::Info(texts::kWelcome);

  if (flags.upstream.empty()) return Error::New(texts::kUpstreamMissing);
  auto upstreamMap = BuildUpstreamMap(flags.upstream);

  // The flags are const, so the token is worked on as a copy. A token file takes precedence over
  // --token, and one that cannot be opened ends the run rather than falling back to it.
  std::string token = flags.token;
  if (!flags.tokenFrom.empty()) {
    if (auto err = ReadTokenFile(flags.tokenFrom, token)) return err;
  }

  log::Info(fmt::format(texts::kUsingHttpProxy, flags.httpProxy));
  log::Info(fmt::format(texts::kUsingHttpsProxy, flags.httpsProxy));
  log::Info(fmt::format(texts::kUsingNoProxy, flags.noProxy));

  // Printed only when asked for by --print-token.
  if (!token.empty() && flags.printToken) log::Info(fmt::format(texts::kClientToken, log::Quote(token)));

  if (flags.url.empty()) return Error::New(texts::kUrlRequired);
  if (!StartsWith(flags.url, "ws://") && !StartsWith(flags.url, "wss://")) {
    return Error::New(texts::kUrlScheme);
  }
  if (StartsWith(flags.url, "ws://")) {
    if (flags.insecure) {
      log::Warn(texts::kInsecureMode);
    } else {
      log::Warn(texts::kInsecureBox);
      return Error::New(texts::kInsecureRefused);
    }
  }

  // Also a copy, so the CA file's context replaces only this run's TLS setting. Without a CA file
  // the caller's dialer options pass through unchanged.
  auto dialerOptions = flags.dialerOptions;
  if (!flags.caFile.empty()) {
    auto [ctx, caErr] = MakeClientTlsContextFromCaFile(flags.caFile);
    if (caErr) return caErr;
    dialerOptions.tls = std::move(ctx);
  }

  log::Info(fmt::format(texts::kStartingClient, VersionText()));
  // Must come before the map is moved into the client below.
  for (const auto& [domain, target] : upstreamMap) {
    log::Info(fmt::format(texts::kUpstream, domain, target));
  }

  auto level = log::ParseLevel(flags.logLevel);
  // An unknown level name is not fatal: it is logged and Info is used instead.
  if (!level) {
    log::Info(fmt::format(texts::kUnrecognisedLogLevel, flags.logLevel));
    level = log::Level::Info;
  }
  log::Info(fmt::format(texts::kUsingLogLevel, log::LevelName(*level)));
  log::SetLevel(*level);

  // Starts from the settings given to AddClientCommand; only multiplexer flags present on the
  // command line override them.
  mux::Settings muxSettings = flags.muxSettings;
  if (auto err = ApplyMuxFlags(flags.mux, muxSettings)) return err;

  tunnel_client::Client c;
  c.URL = flags.url;
  c.UpstreamMap = std::move(upstreamMap);
  c.Token = token;
  c.StrictForwarding = flags.strictForwarding;
  c.HTTPProxy = flags.httpProxy;
  c.HTTPSProxy = flags.httpsProxy;
  c.NoProxy = flags.noProxy;
  c.RewriteHostHeader = flags.rewriteHostHeader;
  c.DisableCertificateCheck = flags.disableCertificateCheck;
  c.DialerOptions = std::move(dialerOptions);
  c.Reconnect = flags.reconnect;
  c.MuxSettings = muxSettings;

  // Declared after c, so it is destroyed first, and it lives until Connect has returned. The
  // metrics object is created only when an address is given; a listener that cannot start ends the
  // run before any connection attempt.
  std::unique_ptr<stats::MetricsListener> metricsListener;
  if (!flags.metricsAddr.empty()) {
    c.Metrics = std::make_shared<tunnel_client::ClientMetrics>();
    metricsListener = std::make_unique<stats::MetricsListener>(c.Metrics->Page());
    if (auto err = metricsListener->Start(flags.metricsAddr)) return err;
    log::Info(fmt::format(texts::kMetricsListening, flags.metricsAddr, metricsListener->Port()));
  }
  c.IoThreads = flags.ioThreads;
  return c.Connect();
}

void AddClientCommand(CLI::App& root, Error* result) { AddClientCommand(root, result, mux::Settings{}); }

void AddClientCommand(CLI::App& root, Error* result, const mux::Settings& muxSettings) {
  // The parser keeps references to these fields and writes to them after this function has
  // returned. The callback's copy of the shared pointer keeps them alive as long as the subcommand
  // exists.
  auto flags = std::make_shared<ClientFlags>(DefaultClientFlags());
  flags->muxSettings = muxSettings;
  auto* cmd = root.add_subcommand("client", std::string(kShort));
  SetHelpTexts(*cmd, std::string(kShort), std::string(kExample));
  SilenceParserOutput(*cmd);

  cmd->add_option("-r,--url", flags->url, "server address i.e. ws://127.0.0.1:8000");
  cmd->add_option("-u,--upstream", flags->upstream, "upstream server i.e. http://127.0.0.1:3000");
  cmd->add_option("-t,--token", flags->token, "authentication token");
  cmd->add_option("-f,--token-from", flags->tokenFrom, "read the authentication token from a file");
  cmd->add_flag("--print-token", flags->printToken, "prints the token in server mode");
  cmd->add_flag("--strict-forwarding", flags->strictForwarding, "forward only to the upstream URLs specified")
      ->default_str("true");
  cmd->add_flag("--rewrite-host-header", flags->rewriteHostHeader,
                "indicates whether to pass information to server to rewrite host header");
  cmd->add_flag("--disable-certificate-check", flags->disableCertificateCheck,
                "indicates whether to pass information to server to disable TLS certificate check");
  cmd->add_flag("--insecure", flags->insecure, "allow the client to connect to a server without encryption");
  cmd->add_option("-l,--log-level", flags->logLevel, "sets the log level i.e. info, debug, trace")
      ->default_str(flags->logLevel);
  cmd->add_option("--http-proxy", flags->httpProxy, "optionally sets the http proxy")->default_str(flags->httpProxy);
  cmd->add_option("--https-proxy", flags->httpsProxy, "optionally sets the https proxy")
      ->default_str(flags->httpsProxy);
  cmd->add_option("--no-proxy", flags->noProxy, "optionally sets the no proxy")->default_str(flags->noProxy);
  cmd->add_option("--metrics-addr", flags->metricsAddr, "serve the client's metrics at /metrics on host:port");
  cmd->add_flag("--reconnect", flags->reconnect,
                "dial again after the tunnel ends (not after a refused handshake), waiting 0.5s doubling to 30s");
  cmd->add_option("--ca-file", flags->caFile,
                  "trust only the CA certificates of this PEM file for a wss:// server (instead of the system roots)");
  // Bound straight to the multiplexer settings, so leaving the flag out keeps the caller's limit,
  // which is also the default shown in the help.
  cmd->add_option("--max-message-size", flags->muxSettings.maxMessageBytes,
                  "largest tunnel websocket message in bytes; a larger one ends the tunnel with close code 1009 (0: no limit)")
      ->default_str(std::to_string(flags->muxSettings.maxMessageBytes));
  cmd->add_option("--io-threads", flags->ioThreads,
                  "io threads for the upstream connections, besides the tunnel session's own (0: none, they share it)")
      ->default_val(flags->ioThreads)
      ->check(CLI::NonNegativeNumber);
  DeclareMuxFlags(*cmd, flags->mux);
  // Positional arguments are accepted and ignored.
  auto ignored = std::make_shared<std::vector<std::string>>();
  cmd->add_option("args", *ignored)->group("");

  // Runs once the subcommand's arguments are parsed, which ReadMuxFlags needs to see which flags
  // were given. Capturing ignored keeps the positional arguments' target alive; result must
  // outlive the parse.
  cmd->callback([cmd, flags, ignored, result] {
    ReadMuxFlags(*cmd, flags->mux);
    *result = RunClient(*flags);
  });
}

}  // namespace zephlin::cli
