/*
 * Builds the CLI11 command tree, parses the arguments and writes help, usage and error texts in
 * its own wording instead of CLI11's. Execute fills the tree, looks for an unknown command word,
 * then parses; command handlers run inside that parse and leave their errors in variables Execute
 * reads afterwards. What the parse selected decides the rest: help page, completion script or
 * handler error. Texts that CLI11 cannot hold sit in a mutex-guarded map keyed by command address,
 * so they must be set after Execute's first clear and before anything renders them. Main turns the
 * resulting error into the exit status.
 */
#include "cli/root_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/completion.hpp"
#include "cli/texts.hpp"
#include "log/log.hpp"

namespace zephlin::cli {

namespace {

constexpr std::string_view kRootShort = "Expose your local endpoints to the Internet.";
constexpr std::string_view kRootLong =
    "\nExpose your local endpoints to the Internet by creating a tunnel between \n"
    "your local machine and an exit-server with its own public IP address.";
constexpr std::string_view kVersionShort = "Display the clients version information.";

// Commands whose parse and handler errors are reported by Main alone.
constexpr std::string_view kSilencedByDefault[] = {"client"};

// Written at the start of Execute, before any handler can run, and read without a lock; a write
// while other threads run would race with VersionText and Commit.
std::string g_version;
std::string g_commit;

// A command without an entry in g_texts reads as this default: no texts, not silenced.
struct HelpTexts {
  std::string long_help;
  std::string example;
  bool silenced = false;
};

// Keyed by command; filled while a tree is built and cleared when Execute starts and ends, so
// entries never outlive the commands they describe.
std::mutex g_texts_mu;
std::map<const CLI::App*, HelpTexts> g_texts;

// Returns a copy, so the lock is not held while a page is rendered, and uses find because
// operator[] would add an entry for each command merely asked about.
HelpTexts TextsOf(const CLI::App* app) {
  std::lock_guard lock(g_texts_mu);
  auto it = g_texts.find(app);
  return it == g_texts.end() ? HelpTexts{} : it->second;
}

void ClearTexts() {
  std::lock_guard lock(g_texts_mu);
  g_texts.clear();
}

// write may take only part of the text, hence the loop. An interrupted call is repeated; any other
// error drops the rest without a report.
void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}
void Out(std::string_view s) { WriteFd(STDOUT_FILENO, s); }
// The logger's gathered records go first: they were logged before this.
void Err(std::string_view s) {
  log::Flush();
  WriteFd(STDERR_FILENO, s);
}

// The first escape sequence sets a white foreground and the last one resets it, so text written
// after the banner keeps the terminal's own colours.
void PrintLogo(bool colour = true) {
  std::string s = colour ? "\x1b[37m" : "";
  s += texts::kBanner;
  s += colour ? "\x1b[0m\n" : "\n";
  Out(s);
}

// `version` and `--version`: the banner (coloured only on a terminal), the version and the
// commit; then the process ends with status 0.
[[noreturn]] void PrintVersionAndExit() {
  PrintLogo(::isatty(STDOUT_FILENO) == 1);
  Out(fmt::format(texts::kVersion, VersionText(), Commit()));
  // _Exit skips the flushing of stdio buffers that a normal exit does, so anything still held
  // there has to be written first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// The cast to unsigned char matters: isspace is undefined for a negative char, which bytes above
// 127 can be.
std::string TrimTrailingSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty group is CLI11's mark for leaving something out of help; FlagsOf applies the same rule
// to options.
bool Hidden(const CLI::App* app) { return app->get_group().empty(); }

// The parent must be the root itself, so a command named "help" deeper in the tree would be an
// ordinary one.
bool IsHelpCommand(const CLI::App* app) {
  return app->get_parent() != nullptr && app->get_parent()->get_parent() == nullptr &&
         app->get_name() == "help";
}

// Walks up from the command and prepends each parent: "bash", then "completion bash", then
// "zephlin completion bash". FindByName compares against exactly this form.
std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (auto* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

// Given a filter, CLI11 returns the declared subcommands that pass it; without one it returns
// those the parse selected, which is what Selected relies on.
std::vector<const CLI::App*> VisibleCommands(const CLI::App* app) {
  auto subs = app->get_subcommands([](const CLI::App* s) { return !Hidden(s); });
  std::sort(subs.begin(), subs.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  return subs;
}

struct Flag {
  std::string name;
  std::string shorthand;
  std::string type;  // "" for boolean switches
  std::string default_text;
  std::string help;
};

// An option that accepts no values is a switch and gets an empty type. Type names other than these
// four are shown in lower case, and a missing one as "value".
std::string FlagType(const CLI::Option* opt) {
  if (opt->get_expected_max() == 0) return "";
  std::string t = opt->get_type_name();
  if (t == "TEXT") return "string";
  if (t == "INT") return "int";
  if (t == "UINT") return "uint";
  if (t == "FLOAT") return "float64";
  return Lower(t.empty() ? "value" : t);
}

// Positionals have no long name and are skipped along with options in an empty group. Only the
// first long and first short name are listed. Defaults are there to read because Execute turns on
// always_capture_default before commands are added.
std::vector<Flag> FlagsOf(const CLI::App* app) {
  std::vector<Flag> flags;
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->get_lnames().empty() || opt->get_group().empty()) continue;
    Flag f;
    f.name = opt->get_lnames().front();
    if (!opt->get_snames().empty()) f.shorthand = opt->get_snames().front();
    f.type = FlagType(opt);
    f.help = opt->get_description();
    std::string def = opt->get_default_str();
    // Zero values are not shown, as in the usual flag listings.
    if (f.type.empty()) {
      if (def == "true") f.default_text = "true";
    } else if (f.type == "string") {
      if (!def.empty()) f.default_text = log::Quote(def);
    } else if (!def.empty() && def != "0") {
      f.default_text = def;
    }
    flags.push_back(std::move(f));
  }
  std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  return flags;
}

// One line per flag: "  -p, --port int   help (default 8000)", the help texts aligned.
std::string FlagUsages(const std::vector<Flag>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& f : flags) {
    // Both forms put the flag's name after eight characters, "  -p, --" or "      --", so names
    // line up with or without a shorthand.
    std::string left = f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
    if (!f.type.empty()) left += " " + f.type;
    std::string right = f.help;
    if (!f.default_text.empty()) right += " (default " + f.default_text + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) {
    out += left;
    // width is the longest left part, so the subtraction cannot wrap. With "  -p, --port int" (16)
    // and "  -h, --help" (12), the first gets 3 spaces and the second 7, and both help texts start
    // at column 19.
    out.append(width - left.size() + 3, ' ');
    // Continuation lines of a multi-line help text stay in the help column.
    for (char c : right) {
      out.push_back(c);
      if (c == '\n') out.append(width + 3, ' ');
    }
    out.push_back('\n');
  }
  return out;
}

std::string UseLine(const CLI::App* app) {
  std::string line = CommandPath(app);
  if (IsHelpCommand(app)) line += " [command]";
  return line + " [flags]";
}

// Commands with subcommands only group them; they do nothing of their own.
bool Runnable(const CLI::App* app) { return app->get_parent() == nullptr || VisibleCommands(app).empty(); }

// Each optional section brings its own leading blank line and ends without a newline, so leaving
// one out leaves no gap; the single newline at the end closes the text.
std::string UsageString(const CLI::App* app) {
  const auto commands = VisibleCommands(app);
  const auto flags = FlagsOf(app);
  const auto help = TextsOf(app);
  const std::string path = CommandPath(app);
  std::string out = "Usage:";
  if (Runnable(app)) out += "\n  " + UseLine(app);
  if (!commands.empty()) out += "\n  " + path + " [command]";
  if (!help.example.empty()) out += "\n\nExamples:\n" + help.example;
  if (!commands.empty()) {
    // Minimum width of the name column: "completion" has 10 characters and gets one space of
    // padding, while a name longer than 11 widens the column for all.
    size_t pad = 11;
    for (auto* c : commands) pad = std::max(pad, c->get_name().size());
    out += "\n\nAvailable Commands:";
    for (auto* c : commands) out += fmt::format("\n  {:<{}} {}", c->get_name(), pad, c->get_description());
  }
  // FlagUsages ends with a newline, which would add to the blank line the next section starts
  // with.
  if (!flags.empty()) out += "\n\nFlags:\n" + TrimTrailingSpace(FlagUsages(flags));
  if (!commands.empty()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", path);
  }
  out += "\n";
  return out;
}

// Only trailing space is trimmed, so the leading newline of the root's long text stays as a blank
// line above the page.
std::string HelpString(const CLI::App* app) {
  const auto help = TextsOf(app);
  std::string head = TrimTrailingSpace(help.long_help.empty() ? app->get_description() : help.long_help);
  std::string out;
  if (!head.empty()) out = head + "\n\n";
  return out + UsageString(app);
}

// The built-in list matches direct children of the root only. A silenced command prints nothing
// here, but its error is still returned to Main.
bool Silenced(const CLI::App* app) {
  for (auto name : kSilencedByDefault) {
    if (app->get_parent() && !app->get_parent()->get_parent() && app->get_name() == name) return true;
  }
  return TextsOf(app).silenced;
}

// Edit distance with one row in place of the whole table: before each cell is overwritten, diag
// holds the value up and to the left and up the one above. For "zh" and "zsh" the row goes 0 1 2
// 3, then 1 0 1 2, then 2 1 1 1, so the distance is 1.
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The unknown-command message with the names of close commands (edit distance up to 2, or
// the typed word a prefix of the name), as "Did you mean this?" lines.
std::string UnknownCommandMessage(const CLI::App* app, const std::string& word) {
  std::string msg = fmt::format(texts::kUnknownCommand, log::Quote(word), log::Quote(CommandPath(app)));
  std::vector<std::string> close;
  const std::string typed = Lower(word);
  for (auto* c : VisibleCommands(app)) {
    if (IsHelpCommand(c)) continue;
    const std::string name = Lower(c->get_name());
    // The prefix test catches abbreviations the distance misses: "ser" is 3 edits from "server"
    // but starts it. An empty word is a prefix of every name and so suggests every command listed
    // except help.
    if (Levenshtein(typed, name) <= 2 || name.starts_with(typed)) close.push_back(c->get_name());
  }
  if (!close.empty()) {
    msg += texts::kDidYouMean;
    for (auto& n : close) msg += "\t" + n + "\n";
  }
  return msg;
}

// Describes the tree below app for the completion generators, leaving out hidden commands and
// flags. PrepareTree must have run, or the --help flags it sets would not be as shown in help. The
// last flag field tells whether the flag takes a value.
CommandInfo InfoOf(const CLI::App* app) {
  CommandInfo info;
  info.name = app->get_name();
  info.short_help = app->get_description();
  info.takes_command_names = IsHelpCommand(app);
  for (const auto& f : FlagsOf(app)) info.flags.push_back({f.name, f.shorthand, f.help, !f.type.empty()});
  for (auto* c : VisibleCommands(app)) info.commands.push_back(InfoOf(c));
  return info;
}

// The deepest command that the parser selected.
CLI::App* Selected(CLI::App* root) {
  // Before a parse, or when no subcommand was given, this stays at the root. PrepareTree's limit
  // of one subcommand per level makes front() the whole selection.
  CLI::App* app = root;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return app;
}

// Breadth-first search that also covers hidden commands; null when no path matches. The loop goes
// by index because push_back can reallocate the vector it walks.
const CLI::App* FindByName(const CLI::App* root, const std::string& path_name) {
  std::vector<const CLI::App*> all{root};
  for (size_t i = 0; i < all.size(); ++i) {
    if (CommandPath(all[i]) == path_name) return all[i];
    for (auto* c : all[i]->get_subcommands([](const CLI::App*) { return true; })) all.push_back(c);
  }
  return nullptr;
}

// The parser's report of a failed command: its error line, then its usage (the unknown-command
// hint for an unknown subcommand).
void ReportParseError(const CLI::App* app, const std::string& msg, bool unknown_command) {
  if (Silenced(app)) return;
  std::string out = texts::kErrorLine + msg + "\n";
  if (unknown_command) {
    out += fmt::format(texts::kRunForUsage, CommandPath(app));
  } else {
    out += UsageString(app) + "\n";
  }
  Err(out);
}

// Translates CLI11's texts into the usual flag-parser wording.
std::string FlagErrorMessage(const CLI::ParseError& e, std::string* unknown_word) {
  // Depends on the wording of CLI11's messages; a text that does not fit the patterns below is
  // returned unchanged. A left-over plain word gives an empty result and goes to unknown_word, so
  // the caller can suggest commands.
  std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // CLI11 lists the extras last-first; the last word is the first one given.
    auto pos = what.find_last_of(' ');
    std::string word = pos == std::string::npos ? what : what.substr(pos + 1);
    // "--prot=80" is reported as "--prot"; without an equals sign find gives npos and the whole
    // word stays.
    if (word.starts_with("--")) return texts::kUnknownFlag + word.substr(0, word.find('='));
    // For "-xyz" the message names x, the first letter, and the whole word. A lone "-" is too
    // short for this and counts as a plain word.
    if (word.size() > 1 && word[0] == '-') return fmt::format(texts::kUnknownShorthandFlag, word[1], word);
    *unknown_word = word;
    return {};
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    auto colon = what.find(": ");
    if (colon != std::string::npos && what.find(" required ") != std::string::npos) {
      // The flag's name is what stands before the colon: "--port: 1 required INT missing" gives
      // "--port".
      return texts::kFlagNeedsArgument + what.substr(0, colon);
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e)) {
    // "Could not convert: --port = abc"
    constexpr std::string_view prefix = "Could not convert: ";
    auto eq = what.find(" = ");
    if (what.starts_with(prefix) && eq != std::string::npos) {
      // In the example above, the prefix is 19 characters and " = " is found at 25, so the flag is
      // the 6 characters from 19, "--port", and the value starts at 28, "abc".
      std::string flag = what.substr(prefix.size(), eq - prefix.size());
      return fmt::format(texts::kInvalidArgument, log::Quote(what.substr(eq + 3)), log::Quote(flag));
    }
  }
  return what;
}

// The first word that names no subcommand, walking down from the root; flags are skipped (no
// command above the leaves has flags that take a value).
const CLI::App* UnknownCommand(const CLI::App* root, int argc, char** argv, std::string* word) {
  const CLI::App* app = root;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Words after "--" are arguments by convention, so none of them can be an unknown command.
    if (arg == "--") return nullptr;
    if (arg.starts_with("-")) continue;
    auto subs = VisibleCommands(app);
    // Once a command without subcommands is reached, the remaining words are its arguments; those
    // after "help" are topics, which Execute looks up itself.
    if (subs.empty() || IsHelpCommand(app)) return nullptr;
    auto it = std::find_if(subs.begin(), subs.end(), [&](const CLI::App* s) { return s->get_name() == arg; });
    if (it == subs.end()) {
      *word = std::string(arg);
      // Returns the command whose listing lacks the word: "completion bsh" gives completion with
      // "bsh". The lookup uses visible commands, so a hidden command's name would end up here too.
      return app;
    }
    app = *it;
  }
  return nullptr;
}

// CLI11 writes the words after "help" into *topic during the parse, so the vector must outlive it.
void AddHelpCommand(CLI::App& root, std::vector<std::string>* topic) {
  auto* help = root.add_subcommand("help", "Help about any command");
  SetHelpTexts(*help,
               "Help provides help for any command in the application.\n"
               "Simply type " + root.get_name() + " help [path to command] for full details.",
               "");
  help->add_option("command", *topic)->group("");
}

void AddCompletionCommand(CLI::App& root, std::string* shell) {
  auto* completion = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  SetHelpTexts(*completion,
               "Generate the autocompletion script for " + root.get_name() +
                   " for the specified shell.\n"
                   "See each sub-command's help for details on how to use the generated script.",
               "");
  struct Shell {
    const char* name;
    const char* how;
  };
  static const Shell shells[] = {
      {"bash",
       "To load completions in your current shell session:\n\n"
       "\tsource <(zephlin completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\tzephlin completion bash > /etc/bash_completion.d/zephlin\n"},
      {"fish",
       "To load completions in your current shell session:\n\n"
       "\tzephlin completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\tzephlin completion fish > ~/.config/fish/completions/zephlin.fish\n"},
      {"zsh",
       "To load completions in your current shell session (compinit must have run):\n\n"
       "\tsource <(zephlin completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\tzephlin completion zsh > \"${fpath[1]}/_zephlin\"\n"},
  };
  for (const auto& sh : shells) {
    auto* c = completion->add_subcommand(sh.name, fmt::format("Generate the autocompletion script for {}", sh.name));
    SetHelpTexts(*c, fmt::format("Generate the autocompletion script for the {} shell.\n\n{}", sh.name, sh.how), "");
    // Only records the choice, during the parse; Execute generates the script afterwards from the
    // root, which this callback does not have. A bare "completion" leaves *shell empty and gets
    // its help page.
    c->callback([shell, name = std::string(sh.name)] { *shell = name; });
  }
}

// Every command gets its own "-h, --help" line, named after it. At most one subcommand is
// selected per level, so a later word that names a command elsewhere in the tree is an
// argument ("help server" shows the server's help instead of running it).
void PrepareTree(CLI::App& app) {
  app.set_help_flag("-h,--help", "help for " + app.get_name());
  auto subs = app.get_subcommands([](CLI::App*) { return true; });
  // The lower bound of 0 lets a bare "zephlin" or "zephlin completion" parse without error, after
  // which Execute shows help.
  if (!subs.empty()) app.require_subcommand(0, 1);
  for (auto* c : subs) PrepareTree(*c);
}

}  // namespace

// The map keeps the command's address, so the entry is good only while that object lives. A second
// call replaces both texts but leaves the silenced mark alone.
void SetHelpTexts(CLI::App& command, std::string long_help, std::string example) {
  std::lock_guard lock(g_texts_mu);
  auto& t = g_texts[&command];
  t.long_help = std::move(long_help);
  t.example = std::move(example);
}

// Creates the entry if SetHelpTexts has not run yet, so the two may be called in either order.
void SilenceParserOutput(CLI::App& command) {
  std::lock_guard lock(g_texts_mu);
  g_texts[&command].silenced = true;
}

std::string VersionText() { return g_version.empty() ? texts::kDevVersion : g_version; }
const std::string& Commit() { return g_commit; }

// The order is fixed: texts are cleared before commands add theirs, and PrepareTree follows the
// last command added because it walks only what exists. Help and completion output return no
// error; parse and handler failures are both printed here, unless silenced, and returned.
Error Execute(const std::string& version, const std::string& commit, int argc, char** argv) {
  g_version = version;
  g_commit = commit;
  ClearTexts();
  // A destructor covers all the returns below, including one by exception.
  struct ClearOnExit {
    ~ClearOnExit() { ClearTexts(); }
  } clear_on_exit;

  // Since the app has a name, CLI11 does not take one from argv[0], so command paths and help
  // texts do not change with how the binary was started.
  CLI::App root(std::string(kRootShort), "zephlin");
  SetHelpTexts(root, std::string(kRootLong), "");
  // Subcommands inherit this: every option's default shows in its help line.
  root.option_defaults()->always_capture_default();

  // Handlers run as parser callbacks and cannot return a value, so each stores its error here;
  // both variables must stay alive until the parse is over.
  Error server_err, client_err;
  AddClientCommand(root, &client_err);

  auto* version_cmd = root.add_subcommand("version", std::string(kVersionShort));
  std::vector<std::string> ignored_args;
  // Swallows extra words, so "zephlin version foo" still prints the version instead of failing on
  // an unexpected argument.
  version_cmd->add_option("args", ignored_args)->group("");
  // parseBaseCommand: prints and ends the process itself.
  version_cmd->callback([] { PrintVersionAndExit(); });
  // `zephlin --version` does the same; left out of the flag listing.
  bool version_flag = false;
  root.add_flag("--version", version_flag, "version and commit of the build")->group("");

  AddServerCommand(root, &server_err);

  std::vector<std::string> help_topic;
  AddHelpCommand(root, &help_topic);
  std::string shell;
  AddCompletionCommand(root, &shell);
  PrepareTree(root);

  std::string word;
  // Runs ahead of the parse, so a mistyped command is answered before any handler could start.
  if (const CLI::App* at = UnknownCommand(&root, argc, argv, &word)) {
    std::string msg = UnknownCommandMessage(at, word);
    ReportParseError(at, msg, true);
    return Error::New(msg);
  }

  try {
    // Selected commands' callbacks run inside this call: "server" serves here until it has
    // stopped, and "version" ends the process without returning.
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    Out(HelpString(Selected(&root)));
    return {};
  } catch (const CLI::CallForAllHelp&) {
    Out(HelpString(Selected(&root)));
    return {};
  } catch (const CLI::Success&) {
    // In CLI11 the two help exceptions derive from Success, and Success from ParseError, so this
    // order of catch clauses keeps a request for help from being reported as an error.
    return {};
  } catch (const CLI::ParseError& e) {
    CLI::App* failed = Selected(&root);
    if (auto* extras = dynamic_cast<const CLI::ExtrasError*>(&e)) {
      // Left-over arguments are reported by the command that had them, which can be a parent
      // of the deepest selected one.
      for (CLI::App* p = failed; p; p = p->get_parent()) {
        // If no parent carries the name in the exception, the deepest selected command stays the
        // one reported.
        if (p->get_name() == extras->get_name()) {
          failed = p;
          break;
        }
      }
    }
    std::string unknown;
    std::string msg = FlagErrorMessage(e, &unknown);
    // A word here means FlagErrorMessage found no flag error but a stray argument, which gets
    // command suggestions in place of the full usage.
    if (!unknown.empty()) {
      msg = UnknownCommandMessage(failed, unknown);
      ReportParseError(failed, msg, true);
    } else {
      ReportParseError(failed, msg, false);
    }
    return Error::New(msg);
  } catch (const std::exception& e) {
    // Reached by exceptions that are not parse errors, such as one thrown by a handler, since
    // handlers run inside the parse; no usage is printed.
    return Error::New(e.what());
  }

  CLI::App* selected = Selected(&root);
  // Has an effect only without a subcommand; beside one, --version is accepted and ignored.
  if (selected == &root && version_flag) PrintVersionAndExit();
  if (selected == &root) {
    // runZephlin
    PrintLogo();
    Out(HelpString(&root));
    return {};
  }
  if (IsHelpCommand(selected)) {
    std::string path = root.get_name();
    // "help completion bash" becomes "zephlin completion bash"; with no words the path is the
    // root's own name, so plain "help" shows the root page.
    for (auto& t : help_topic) path += " " + t;
    if (const CLI::App* target = FindByName(&root, path)) {
      Out(HelpString(target));
    } else {
      std::string topics;
      for (auto& t : help_topic) topics += (topics.empty() ? "`" : " `") + t + "`";
      // An unknown topic goes to standard error with the root's usage but returns no error, so the
      // exit status stays 0.
      Err(fmt::format(texts::kUnknownHelpTopic, topics) + UsageString(&root));
    }
    return {};
  }
  if (!shell.empty()) {
    CommandInfo info = InfoOf(&root);
    if (shell == "bash") Out(BashCompletion(info));
    if (shell == "zsh") Out(ZshCompletion(info));
    if (shell == "fish") Out(FishCompletion(info));
    return {};
  }
  if (!Runnable(selected)) {
    Out(HelpString(selected));
    return {};
  }
  // The handler has already finished inside the parse; this only collects what it left. An empty
  // error means it succeeded or was not selected.
  for (auto [name, err] : {std::pair{"server", &server_err}, std::pair{"client", &client_err}}) {
    if (*err) {
      const CLI::App* cmd = FindByName(&root, root.get_name() + " " + name);
      // A server error is printed with the command's usage here and then reported again by Main;
      // client is silenced, so Main's report is its only one.
      if (cmd && !Silenced(cmd)) Err(texts::kErrorLine + err->Text() + "\n" + UsageString(cmd) + "\n");
      return *err;
    }
  }
  return {};
}

int Main(const std::string& version, const std::string& commit, int argc, char** argv) {
  Error err = Execute(version, commit, argc, argv);
  if (!err) return 0;
  Err(texts::kErrorReport + err.Text() + "\n");
  return err.Is(errors::BadHandshake()) ? 41 : 1;
}

}  // namespace zephlin::cli
