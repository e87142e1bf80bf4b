#pragma once
// The `server` subcommand: its flags, how flags and environment combine into the tunnel
// server's settings, and runServer.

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
  Clock::duration publicWriteTimeout = std::chrono::seconds(60);
  mux::Settings muxSettings;
};

// Reads one environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessGetenv(const char* name);

// Declares the flags of `server` on cmd, bound to flags; call ReadServerFlags after parsing.
void DeclareServerFlags(CLI::App& cmd, ServerFlags& flags);
// Fills in what only the parser knows (whether control-port was given).
void ReadServerFlags(const CLI::App& cmd, ServerFlags& flags);

// Flags and environment combined: TOKEN over token-from over token; PORT over both ports;
// control-port only when given, else the data port. Fails when the token file cannot be read
// ("unable to load file: <path>: <reason>") or a duration flag is not a positive duration.
std::pair<ServerSettings, Error> ResolveServerSettings(const ServerFlags& flags, const Getenv& getenv);

// The token file's content without the line feeds at its end (a carriage return stays).
std::string TrimTrailingLineFeeds(std::string s);

}  // namespace zephlin::cli
