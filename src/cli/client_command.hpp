#pragma once
// The `client` command: flags, validation and start of the tunnel client.

#include <string>

#include "cli/mux_flags.hpp"
#include "net/error.hpp"
#include "mux/settings.hpp"
#include "tunnel_client/client.hpp"

namespace CLI {
class App;
}

namespace zephlin::cli {

// The flag values of `client`; the proxy defaults come from the environment.
struct ClientFlags {
  std::string url;
  std::string upstream;
  std::string token;
  std::string tokenFrom;
  bool printToken = false;
  bool strictForwarding = true;
  bool rewriteHostHeader = false;
  bool disableCertificateCheck = false;
  bool insecure = false;
  std::string logLevel = "info";
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  // host:port of the metrics listener; empty: none.
  std::string metricsAddr;
  bool reconnect = false;
  std::string caFile;
  int ioThreads = 0;  // io contexts for the upstream connections (0: none, the session's)
  MuxFlags mux;
  // Test hooks passed to the Client; the command leaves them alone, but for the multiplexer
  // flags given on the command line.
  tunnel_client::TraceableDialerOptions dialerOptions;
  mux::Settings muxSettings;
};

// Defaults, with the three proxy flags read from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy
// and NO_PROXY/no_proxy (the first variable set and non-empty wins).
ClientFlags DefaultClientFlags();

// "a=x,b=y,z" → {"a": "http://x", "b": "http://y", "": "http://z"}.
tunnel_client::UpstreamMap BuildUpstreamMap(const std::string& text);

// Validates the flags, sets up the log and runs the tunnel until it ends. A ws:// URL without
// insecure is refused after the warning box, with an error that says why (status 1).
Error RunClient(const ClientFlags& flags);

// AddClientCommand (root_command.hpp) whose client runs with these multiplexer settings.
void AddClientCommand(CLI::App& root, Error* result, const mux::Settings& muxSettings);

}  // namespace zephlin::cli
