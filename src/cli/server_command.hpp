#pragma once
// The `server` subcommand: its flags, how flags and environment combine into the tunnel
// server's settings, and runServer.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cli/mux_flags.hpp"
#include "mux/settings.hpp"
#include "net/error.hpp"

namespace CLI {
class App;
}

namespace zephlin::cli {

// The flags of `server` as parsed.
struct ServerFlags {
  int port = 8000;
  int controlPort = 8001;
  bool controlPortGiven = false;  // given on the command line
  std::string dataAddr = "0.0.0.0";
  std::string controlAddr = "0.0.0.0";
  std::string token;
  std::string tokenFrom;
  bool printToken = false;
  bool disableTransportWrapping = false;
  bool disableMiddlewareAuth = false;
  bool accessLog = false;
  std::string tlsCert;
  std::string tlsKey;
  std::string drainTimeout = "30s";
  bool matchHostWithoutPort = false;
  bool forwardedHeaders = false;
  // Limits of every connection of the listeners (durations, counts, bytes; 0 switches one off).
  // A duration given as a bare integer counts seconds.
  std::string requestHeadTimeout = "60s";
  std::string idleTimeout = "75s";
  int maxHeaderFields = 100;
  int maxTargetLength = 8192;
  std::uint64_t maxMessageSize = std::uint64_t{16} << 20;  // tunnel websocket messages
  int maxIdlePerUpstream = 64;
  int ioThreads = -1;  // -1: the default (DefaultServerIoThreads)
  std::string publicWriteTimeout = "60s";
  MuxFlags mux;
};

// What the tunnel server is filled with.
struct ServerSettings {
  int port = 0;
  int controlPort = 0;
  std::string dataAddr;
  std::string controlAddr;
  std::string token;
  bool tokenFromEnvironment = false;  // TOKEN overrode the flags
  std::string middlewareToken;
  bool disableMiddlewareAuth = false;
  bool disableWrapTransport = false;
  bool accessLog = false;
  std::string tlsCert;  // both set, or both empty
  std::string tlsKey;
  std::chrono::nanoseconds drainTimeout{};
  bool matchHostWithoutPort = false;
  bool forwardedHeaders = false;
  Clock::duration requestHeadTimeout = std::chrono::seconds(60);  // zero: no limit
  Clock::duration idleTimeout = std::chrono::seconds(75);
  std::size_t maxHeaderFields = 100;
  std::size_t maxTargetLength = 8192;
  std::uint64_t maxMessageSize = std::uint64_t{16} << 20;
  std::size_t maxIdlePerUpstream = 64;  // idle keep-alive connections per upstream transport
  // Io contexts, each with its own thread, that public connections are spread over; 0: none,
  // they run beside the tunnel sessions.
  int ioThreads = 0;
  Clock::duration publicWriteTimeout = std::chrono::seconds(60);
  mux::Settings muxSettings;
};

// Reads one environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessGetenv(const char* name);

// Declares the flags of `server` on cmd, bound to flags; call ReadServerFlags after parsing.
// Io threads for public connections when --io-threads is not given: 3 where the process may
// run on four cores or more, else none.
int DefaultServerIoThreads();

void DeclareServerFlags(CLI::App& cmd, ServerFlags& flags);
// Fills in what only the parser knows (whether control-port was given).
void ReadServerFlags(const CLI::App& cmd, ServerFlags& flags);

// Flags and environment combined: TOKEN over token-from over token; PORT over both ports;
// control-port only when given, else the data port. Fails when the token file cannot be read
// ("unable to load file: <path>: <reason>"), when only one of tls-cert and tls-key is given, or
// when a duration flag is no duration (public-write-timeout and the multiplexer's: no positive one).
std::pair<ServerSettings, Error> ResolveServerSettings(const ServerFlags& flags, const Getenv& getenv);

// The token file's content without the line feeds at its end (a carriage return stays).
std::string TrimTrailingLineFeeds(std::string s);

}  // namespace zephlin::cli
