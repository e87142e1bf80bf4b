#pragma once
// Shell completion scripts for bash, zsh and fish, generated from a plain description of the
// command tree (so they always match the commands and flags that the parser accepts).

#include <string>
#include <vector>

namespace zephlin::cli {

struct FlagInfo {
  std::string name;       // long name, without the dashes
  std::string shorthand;  // one letter, or empty
  std::string help;
  bool takes_value = false;  // false for boolean switches
};

struct CommandInfo {
  std::string name;
  std::string short_help;
  std::vector<FlagInfo> flags;         // sorted by name
  std::vector<CommandInfo> commands;   // visible subcommands, sorted by name
  // The command's arguments are names of the root's commands (the help command).
  bool takes_command_names = false;
};

// A script for `source <(zephlin completion bash)`; registers the function _<root name>.
std::string BashCompletion(const CommandInfo& root);
// A script for zsh's fpath (file _<root name>) or for sourcing after compinit.
std::string ZshCompletion(const CommandInfo& root);
// A script for ~/.config/fish/completions/<root name>.fish.
std::string FishCompletion(const CommandInfo& root);

}  // namespace zephlin::cli
