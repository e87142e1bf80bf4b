#pragma once
// The command tree of zephlin: root, version, server, client, help and completion.

#include <string>

#include "net/error.hpp"

namespace CLI {
class App;
}

namespace zephlin::cli {

// Process entry: runs Execute and turns its error into the "Error:" report and exit status
// (0, 1, or 41 for a refused websocket handshake).
int Main(const std::string& version, const std::string& commit, int argc, char** argv);

// Stores the build strings, runs the command tree over the arguments and returns its error.
Error Execute(const std::string& version, const std::string& commit, int argc, char** argv);

// The build's version ("dev" when empty) and commit.
std::string VersionText();
const std::string& Commit();

// Subcommands attach themselves to the root; a handler's error is stored in *result.
void AddServerCommand(CLI::App& root, Error* result);
void AddClientCommand(CLI::App& root, Error* result);

// Help texts that CLI11 has no place for. A command's CLI11 description is its short help (the
// line in its parent's command listing); `long_help` heads its own help page (the short help
// when empty) and `example` is shown under "Examples:" as written (indent it yourself).
// Option defaults show in the flag listing by themselves; a boolean flag's default shows only
// when it is true and given with ->default_str("true").
void SetHelpTexts(CLI::App& command, std::string long_help, std::string example);
// Switches the parser's own error line and usage output off for this command: its errors are
// then reported by Main alone. (The root does this for `client` in any case.)
void SilenceParserOutput(CLI::App& command);

}  // namespace zephlin::cli
