/*
 * Turns a command tree into completion scripts, built as text and returned to the caller. AllPaths
 * flattens the tree into full command paths, and these become the keys of the generated shell
 * code. When the user completes a word, each script replays the words before the cursor to find
 * the current path, stepping over flag values, and offers that path's subcommands or flags. Bash
 * and zsh look the path up in a generated spec function, while fish gets one conditional rule per
 * candidate. Names and help texts placed in shell code as data go through ShQuote or FishQuote.
 */
#include "cli/completion.hpp"

#include <cctype>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace zephlin::cli {

namespace {

// Every command with its full path ("zephlin server"), parents before children.
struct PathEntry {
  // Names joined by single spaces; the scripts build the same string at run time and compare it
  // with this one.
  std::string path;
  // Points into the tree passed to AllPaths, which must outlive the entry.
  const CommandInfo* command;
};

// Walks depth first: a root "zephlin" with "client" and "server" gives "zephlin", "zephlin
// client", "zephlin server".
std::vector<PathEntry> AllPaths(const CommandInfo& root) {
  std::vector<PathEntry> out;
  // A std::function, since the lambda has to call itself by name.
  std::function<void(const std::string&, const CommandInfo&)> walk =
      [&](const std::string& path, const CommandInfo& c) {
        out.push_back({path, &c});
        for (const auto& child : c.commands) walk(path + " " + child.name, child);
      };
  walk(root.name, root);
  return out;
}

// The words a command accepts as its next argument: its subcommands, or for the help command
// the root's commands.
std::vector<const CommandInfo*> ArgumentCommands(const CommandInfo& root, const CommandInfo& c) {
  std::vector<const CommandInfo*> out;
  // After "zephlin help" the candidates are therefore the root's commands, although help has no
  // such children in the tree.
  const auto& source = c.takes_command_names ? root.commands : c.commands;
  for (const auto& child : source) out.push_back(&child);
  return out;
}

// Single-quoted for POSIX shells (bash, zsh).
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(ch);
    }
  }
  out += "'";
  return out;
}

// Single-quoted for fish, where only ' and \ are special inside single quotes.
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out += "'";
  return out;
}

// Descriptions are shown on one line.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch == '\n' || ch == '\t') ch = ' ';
  }
  return out;
}

// Characters not allowed in a shell function name become underscores: "my-app" gives "__my_app".
// The cast is needed because isalnum is undefined for negative char values.
std::string FunctionPrefix(const CommandInfo& root) {
  std::string out = "__";
  for (char ch : root.name) out.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return out;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// With value_only, just the flags that consume the next word are listed, so the scripts know which
// word to skip. A flag "url" with shorthand "r" gives "--url" and "-r".
std::vector<std::string> FlagWords(const CommandInfo& c, bool value_only) {
  std::vector<std::string> out;
  for (const auto& f : c.flags) {
    if (value_only && !f.takes_value) continue;
    out.push_back("--" + f.name);
    if (!f.shorthand.empty()) out.push_back("-" + f.shorthand);
  }
  return out;
}

}  // namespace

std::string BashCompletion(const CommandInfo& root) {
  const std::string fn = FunctionPrefix(root);
  std::string out = fmt::format(
      "# bash completion for {0}\n"
      "# Load it into the current shell with:\n"
      "#   source <({0} completion bash)\n"
      "# or install it for every shell as /etc/bash_completion.d/{0}.\n\n",
      root.name);

  out += fmt::format("{}_spec() {{\n", fn);
  // Clears the lists before the lookup, so an unknown path leaves them empty and the caller has to
  // load a known path again.
  out += fmt::format("    {0}_cmds=''; {0}_flags=''; {0}_vflags=''\n", fn);
  out += "    case \"$1\" in\n";
  for (const auto& [path, c] : AllPaths(root)) {
    std::vector<std::string> names;
    for (const auto* child : ArgumentCommands(root, *c)) names.push_back(child->name);
    out += fmt::format("        {})\n", ShQuote(path));
    out += fmt::format("            {}_cmds={}\n", fn, ShQuote(Join(names)));
    out += fmt::format("            {}_flags={}\n", fn, ShQuote(Join(FlagWords(*c, false))));
    out += fmt::format("            {}_vflags={}\n", fn, ShQuote(Join(FlagWords(*c, true))));
    out += "            ;;\n";
  }
  out += "        *) return 1 ;;\n    esac\n}\n\n";

  // The lists are locals here, and the spec function fills them through bash's dynamic scoping.
  // For "zephlin client --token abc --up", client extends the path, --token sets skip, abc is
  // dropped and --up is matched against the flags. In "zephlin help server", server is a candidate
  // but has no path of its own, so the else branch reloads "zephlin help". A skip still set after
  // the loop means the cursor is on a flag's value, so files are offered. Doubled braces are fmt's
  // escape for literal ones.
  out += fmt::format(
      "_{1}() {{\n"
      "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    local cmdpath={2} w i skip=0\n"
      "    local {0}_cmds {0}_flags {0}_vflags\n"
      "    COMPREPLY=()\n"
      "    {0}_spec \"$cmdpath\"\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        w=\"${{COMP_WORDS[i]}}\"\n"
      "        if ((skip)); then skip=0; continue; fi\n"
      "        case \"$w\" in\n"
      "            -*=*) continue ;;\n"
      "            -*) [[ \" ${0}_vflags \" == *\" $w \"* ]] && skip=1; continue ;;\n"
      "        esac\n"
      "        if [[ \" ${0}_cmds \" == *\" $w \"* ]] && {0}_spec \"$cmdpath $w\"; then\n"
      "            cmdpath=\"$cmdpath $w\"\n"
      "        else\n"
      "            {0}_spec \"$cmdpath\"\n"
      "        fi\n"
      "    done\n"
      "    if ((skip)); then\n"
      "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "    elif [[ \"$cur\" == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"${0}_flags\" -- \"$cur\"))\n"
      "    else\n"
      "        COMPREPLY=($(compgen -W \"${0}_cmds\" -- \"$cur\"))\n"
      "    fi\n"
      "}}\n\n"
      "complete -o default -F _{1} {1}\n",
      fn, root.name, ShQuote(root.name));
  return out;
}

// Same walk as in bash, but with arrays of "word:description" entries, the form _describe expects.
// Zsh counts words from 1 and the first is the program, so the loop starts at 2. The (Ie)
// subscript gives the index of an exact match, or 0. Autoloaded from fpath, the file's body runs
// as the completion function and must call it at once; when sourced, it registers the function
// with compdef instead.
std::string ZshCompletion(const CommandInfo& root) {
  const std::string fn = FunctionPrefix(root);
  std::string out = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}\n"
      "# Install it as a file named _{0} in a directory of $fpath, or load it into the current\n"
      "# shell (after compinit) with:\n"
      "#   source <({0} completion zsh)\n\n",
      root.name);

  out += fmt::format("{}_spec() {{\n", fn);
  out += "  cmds=(); flags=(); vflags=()\n";
  out += "  case \"$1\" in\n";
  for (const auto& [path, c] : AllPaths(root)) {
    out += fmt::format("    {})\n", ShQuote(path));
    out += "      cmds=(";
    bool first = true;
    for (const auto* child : ArgumentCommands(root, *c)) {
      if (!first) out.push_back(' ');
      first = false;
      out += ShQuote(child->name + ":" + OneLine(child->short_help));
    }
    out += ")\n      flags=(";
    first = true;
    for (const auto& f : c->flags) {
      // A missing shorthand yields an empty word, skipped before the separator is written. Both
      // spellings carry the same description.
      for (const std::string& word : {"--" + f.name, f.shorthand.empty() ? "" : "-" + f.shorthand}) {
        if (word.empty()) continue;
        if (!first) out.push_back(' ');
        first = false;
        out += ShQuote(word + ":" + OneLine(f.help));
      }
    }
    out += ")\n      vflags=(";
    first = true;
    // No descriptions here, because this array is only searched for exact words.
    for (const auto& w : FlagWords(*c, true)) {
      if (!first) out.push_back(' ');
      first = false;
      out += ShQuote(w);
    }
    out += ")\n      ;;\n";
  }
  out += "    *) return 1 ;;\n  esac\n}\n\n";

  // `path` is tied to $PATH in zsh, hence cmdpath.
  out += fmt::format(
      "_{1}() {{\n"
      "  local cmdpath={2} w i skip=0\n"
      "  local -a cmds flags vflags names\n"
      "  {0}_spec \"$cmdpath\"\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    w=\"${{words[i]}}\"\n"
      "    if ((skip)); then skip=0; continue; fi\n"
      "    case \"$w\" in\n"
      "      -*=*) continue ;;\n"
      "      -*) (( ${{vflags[(Ie)$w]}} )) && skip=1; continue ;;\n"
      "    esac\n"
      "    names=(${{cmds%%:*}})\n"
      "    if (( ${{names[(Ie)$w]}} )) && {0}_spec \"$cmdpath $w\"; then\n"
      "      cmdpath=\"$cmdpath $w\"\n"
      "    else\n"
      "      {0}_spec \"$cmdpath\"\n"
      "    fi\n"
      "  done\n"
      "  if ((skip)); then\n"
      "    _files\n"
      "  elif [[ \"${{words[CURRENT]}}\" == -* ]]; then\n"
      "    _describe -t flags 'flag' flags\n"
      "  else\n"
      "    _describe -t commands 'command' cmds\n"
      "  fi\n"
      "}}\n\n"
      "if [[ \"${{funcstack[1]}}\" == _{1} ]]; then\n"
      "  _{1} \"$@\"\n"
      "elif (( $+functions[compdef] )); then\n"
      "  compdef _{1} {1}\n"
      "fi\n",
      fn, root.name, ShQuote(root.name));
  return out;
}

std::string FishCompletion(const CommandInfo& root) {
  const std::string fn = FunctionPrefix(root);
  const auto paths = AllPaths(root);
  std::string out = fmt::format(
      "# fish completion for {0}\n"
      "# Install it with:\n"
      "#   {0} completion fish > ~/.config/fish/completions/{0}.fish\n\n",
      root.name);

  // Prints the path of the command being typed. The switch matches "path|word", so a word counts
  // only under the command that declares it; one without a case, such as --url=x, changes nothing.
  out += fmt::format(
      "function {0}_path\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l cmdpath {1}\n"
      "    set -l skip 0\n"
      "    for w in $words\n"
      "        if test $skip -eq 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        switch \"$cmdpath|$w\"\n",
      fn, FishQuote(root.name));
  for (const auto& [path, c] : paths) {
    std::vector<std::string> patterns;
    for (const auto& w : FlagWords(*c, true)) patterns.push_back(FishQuote(path + "|" + w));
    if (!patterns.empty()) {
      out += "            case " + Join(patterns) + "\n                set skip 1\n";
    }
    // Uses the real children, not ArgumentCommands: a command name after help is an argument and
    // must not move the path.
    for (const auto& child : c->commands) {
      out += "            case " + FishQuote(path + "|" + child.name) + "\n";
      out += "                set cmdpath " + FishQuote(path + " " + child.name) + "\n";
    }
  }
  out += "        end\n    end\n    echo $cmdpath\nend\n\n";
  // The final -f turns file completion off for the program; flags that take a value turn it back
  // on below.
  out += fmt::format(
      "function {0}_at\n"
      "    test (string join ' ' ({0}_path)) = \"$argv[1]\"\n"
      "end\n\n"
      "complete -c {1} -f\n",
      fn, root.name);

  for (const auto& [path, c] : paths) {
    // Quoted twice, because fish parses the text once as an argument of complete and again when it
    // evaluates the condition. The inner quotes keep a path with spaces as one argument.
    const std::string cond = FishQuote(fn + "_at " + FishQuote(path));
    for (const auto* child : ArgumentCommands(root, *c)) {
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", root.name, cond,
                         FishQuote(child->name), FishQuote(OneLine(child->short_help)));
    }
    for (const auto& f : c->flags) {
      out += fmt::format("complete -c {} -n {} -l {}", root.name, cond, FishQuote(f.name));
      if (!f.shorthand.empty()) out += " -s " + FishQuote(f.shorthand);
      // -r makes the flag require a value and -F offers files for it.
      if (f.takes_value) out += " -r -F";
      out += " -d " + FishQuote(OneLine(f.help)) + "\n";
    }
  }
  return out;
}

}  // namespace zephlin::cli
