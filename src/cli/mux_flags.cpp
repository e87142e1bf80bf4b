/*
 * Carries the multiplexer flags from the command line into mux::Settings in three steps:
 * DeclareMuxFlags before parsing, ReadMuxFlags after it, then ApplyMuxFlags. Durations stay text
 * until the last step, and a flag that was not given leaves the caller's setting alone.
 */
#include "cli/mux_flags.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/texts.hpp"
#include "env/env.hpp"

namespace zephlin::cli {

void DeclareMuxFlags(CLI::App& cmd, MuxFlags& f) {
  cmd.add_option("--ping-interval", f.pingInterval,
                 "how often the tunnel client pings the server to keep the tunnel alive")
      ->default_val(f.pingInterval);
  cmd.add_option("--read-deadline", f.readDeadline,
                 "a tunnel whose far end sent no ping or pong for this long is closed")
      ->default_val(f.readDeadline);
  cmd.add_flag("--stream-credit", f.streamCredit,
               "flow control per tunnel stream when the other end has it too; "
               "--stream-credit=false keeps the whole tunnel waiting for its slowest reader")
      ->default_str("true");
}

void ReadMuxFlags(const CLI::App& cmd, MuxFlags& f) {
  f.pingIntervalGiven = cmd.count("--ping-interval") > 0;
  f.readDeadlineGiven = cmd.count("--read-deadline") > 0;
  // --stream-credit=false counts as given too, so an explicit false reaches the settings.
  f.streamCreditGiven = cmd.count("--stream-credit") > 0;
}

// Zero and negative durations are refused, and out is written only on success.
Error ParsePositiveDuration(const std::string& flag, const std::string& text, Clock::duration& out) {
  auto [d, err] = env::ParseDuration(text);
  if (err) return err.Wrap(fmt::format(texts::kInvalidFlag, flag));
  if (d <= std::chrono::nanoseconds::zero()) return Error::New(fmt::format(texts::kMustBePositive, flag));
  out = std::chrono::duration_cast<Clock::duration>(d);
  return Error();
}

// An error in the second duration leaves the first already stored, so callers should drop the
// settings on failure, as RunClient does with its copy.
Error ApplyMuxFlags(const MuxFlags& f, mux::Settings& settings) {
  if (f.pingIntervalGiven) {
    if (auto err = ParsePositiveDuration("--ping-interval", f.pingInterval, settings.pingInterval)) return err;
  }
  if (f.readDeadlineGiven) {
    if (auto err = ParsePositiveDuration("--read-deadline", f.readDeadline, settings.deadline)) return err;
  }
  if (f.streamCreditGiven) settings.streamCredit = f.streamCredit;
  return Error();
}

}  // namespace zephlin::cli
