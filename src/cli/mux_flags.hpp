#pragma once
// The multiplexer flags that `server` and `client` share: the keep-alive intervals and
// per-stream credit.

#include <string>

#include "mux/settings.hpp"
#include "net/error.hpp"

namespace CLI {
class App;
}

namespace zephlin::cli {

struct MuxFlags {
  std::string pingInterval = "5s";
  std::string readDeadline = "60s";
  bool streamCredit = true;
  // Given on the command line: only those replace the settings a command was made with.
  bool pingIntervalGiven = false, readDeadlineGiven = false, streamCreditGiven = false;
};

// Declares --ping-interval, --read-deadline and --stream-credit on cmd, bound to flags.
void DeclareMuxFlags(CLI::App& cmd, MuxFlags& flags);
// Notes which of them were given; after parsing.
void ReadMuxFlags(const CLI::App& cmd, MuxFlags& flags);

// Sets the keep-alive intervals and per-stream credit that were given. Errors: a
// duration that does not parse ("invalid --ping-interval: time: invalid duration ..."), or one
// that is not positive ("--ping-interval must be positive").
Error ApplyMuxFlags(const MuxFlags& flags, mux::Settings& settings);

// A positive duration flag ("5s", "1m30s", "250ms"); the errors name the flag as above.
Error ParsePositiveDuration(const std::string& flag, const std::string& text, Clock::duration& out);

}  // namespace zephlin::cli
