/*
 * Runs the program's entry in-process and compares its exit status, stdout and stderr with
 * complete expected texts. RunMain points descriptors 1 and 2 at temporary files, calls Main, puts
 * the descriptors back and reads the files. `version` ends the process, so its test does the same
 * inside a forked child. The expected texts are built from shared constants, so a new command or
 * flag of the root has to be entered in kRootUsage.
 */
#include "cli/root_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zephlin::cli {
namespace {

// The constants below are built from this one as the program starts, in the order they stand in
// the file, so it has to stay above them.
const std::string kArt =
    " _____ _____ ____  _   _ _     ___ _   _\n"
    "|__  /| ____|  _ \\| | | | |   |_ _| \\ | |\n"
    "  / / |  _| | |_) | |_| | |    | ||  \\| |\n"
    " / /_ | |___|  __/|  _  | |___ | || |\\  |\n"
    "/____||_____|_|   |_| |_|_____|___|_| \\_|\n";
// The bare root's banner is coloured wherever it goes; `version`'s only on a terminal.
const std::string kBanner = "\x1b[37m" + kArt + "\x1b[0m\n";
const std::string kPlainBanner = kArt + "\n";

// Stands alone on stderr after a bad root flag or an unknown help topic; as part of kRootHelp it
// goes to stdout.
const std::string kRootUsage =
    "Usage:\n"
    "  zephlin [flags]\n"
    "  zephlin [command]\n"
    "\n"
    "Available Commands:\n"
    "  client      Start the tunnel client.\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  server      Start the tunnel server.\n"
    "  version     Display the clients version information.\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for zephlin\n"
    "\n"
    "Use \"zephlin [command] --help\" for more information about a command.\n";

const std::string kRootHelp =
    "\n"
    "Expose your local endpoints to the Internet by creating a tunnel between \n"
    "your local machine and an exit-server with its own public IP address.\n"
    "\n" +
    kRootUsage;

const std::string kVersionUsage =
    "Usage:\n"
    "  zephlin version [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for version\n";

// The descriptors made by dup2, and those a forked child inherits, share one file offset. Writing
// leaves it at the end, so without the seek nothing would be read.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The name is removed at once, but the file lives on while a descriptor is open. Nothing is left
// behind, even when a test dies.
int TempFile() {
  char path[] = "/tmp/zephlin-cmd-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  return fd;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the entry in-process with standard output and error sent to files.
Outcome RunMain(std::vector<std::string> args, const std::string& version = "", const std::string& commit = "") {
  // Has to come before the pointers are taken, since inserting moves the strings.
  args.insert(args.begin(), "zephlin");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // argv ends with a null pointer, as it does for a real main; argc is taken from `args` and does
  // not count it.
  argv.push_back(nullptr);

  int out = TempFile(), err = TempFile();
  // Sends text buffered so far to the real output; otherwise it would end up in the files and
  // spoil the comparison.
  std::fflush(nullptr);
  int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  int status = Main(version, commit, static_cast<int>(args.size()), argv.data());
  // Main's own buffered output has to reach the files before the descriptors are switched back.
  std::fflush(nullptr);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  Outcome r{status, ReadAll(out), ReadAll(err)};
  ::close(out);
  ::close(err);
  return r;
}

TEST(Root, BareRootPrintsBannerThenHelp) {
  // With no arguments, argv holds the program name alone.
  Outcome r = RunMain({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + kRootHelp);
  EXPECT_EQ(r.err, "");
}

TEST(Root, HelpRequestsPrintHelpWithoutBanner) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The three ways to ask for the root's help give the same text, and `version --help` gives the
  // same as `help version`.
  const std::vector<Case> cases = {
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"version", "--help"}, "Display the clients version information.\n\n" + kVersionUsage},
      {{"help", "version"}, "Display the clients version information.\n\n" + kVersionUsage},
      {{"help", "help"},
       "Help provides help for any command in the application.\n"
       "Simply type zephlin help [path to command] for full details.\n\n"
       "Usage:\n  zephlin help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n"},
  };
  for (const auto& c : cases) {
    Outcome r = RunMain(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST(Root, HelpForACommandNeverRunsIt) {
  // "server" after "help" is the help topic, not a second command to start.
  Outcome r = RunMain({"help", "server"});
  // Main came back with 0 and wrote nothing to stderr, so the help was printed and no server was
  // started.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Start the tunnel server")) << r.out;
  EXPECT_NE(r.out.find("Usage:\n  zephlin server [flags]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Root, ParseErrorsAreReportedByTheParserAndByTheEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    std::string parser_tail;  // what the parser writes after its "Error: <message>" line
  };
  // After an unknown command the parser writes only this hint, naming the command whose subcommand
  // was not found. After an unknown flag it writes that command's whole usage.
  const std::string run_help = "Run 'zephlin --help' for usage.\n";
  // Suggestions come in alphabetical order, and a match may be more than one edit away: "bsh" also
  // lists fish, which takes two. A message with suggestions ends in a line feed of its own, so an
  // empty line follows it in the output.
  const std::vector<Case> cases = {
      {"no close command", {"nope"}, "unknown command \"nope\" for \"zephlin\"", run_help},
      {"one edit away", {"serer"},
       "unknown command \"serer\" for \"zephlin\"\n\nDid you mean this?\n\tserver\n", run_help},
      {"prefix of two commands", {"c"},
       "unknown command \"c\" for \"zephlin\"\n\nDid you mean this?\n\tclient\n\tcompletion\n", run_help},
      {"case is ignored for suggestions", {"VERSON"},
       "unknown command \"VERSON\" for \"zephlin\"\n\nDid you mean this?\n\tversion\n", run_help},
      {"help is never suggested", {"hepl"}, "unknown command \"hepl\" for \"zephlin\"", run_help},
      {"unknown command after a flag", {"-h", "serer"},
       "unknown command \"serer\" for \"zephlin\"\n\nDid you mean this?\n\tserver\n", run_help},
      {"nested unknown command", {"completion", "bsh"},
       "unknown command \"bsh\" for \"zephlin completion\"\n\nDid you mean this?\n\tbash\n\tfish\n\tzsh\n",
       "Run 'zephlin completion --help' for usage.\n"},
      {"unknown root flag", {"--verbose"}, "unknown flag: --verbose", kRootUsage + "\n"},
      {"unknown flag with a value", {"--verbose=3"}, "unknown flag: --verbose", kRootUsage + "\n"},
      {"unknown shorthand", {"-x"}, "unknown shorthand flag: 'x' in -x", kRootUsage + "\n"},
      {"unknown flag of a subcommand", {"version", "--foo"}, "unknown flag: --foo", kVersionUsage + "\n"},
  };
  for (const auto& c : cases) {
    Outcome r = RunMain(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The message appears twice: the parser writes it after "Error: " on the same line, then the
    // entry writes "Error:" and the message on the next line. For "nope" that makes four lines:
    // the parser's error, the hint, "Error:" and the message again.
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + c.parser_tail + "Error:\n" + c.message + "\n") << c.name;
  }
}

TEST(Root, UnknownHelpTopicIsNoError) {
  Outcome r = RunMain({"help", "nope"});
  // The status is 0 although the complaint and the usage go to stderr.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unknown help topic [`nope`]\n" + kRootUsage);
}

TEST(Root, CompletionWithoutShellShowsItsHelp) {
  Outcome r = RunMain({"completion"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Available Commands:\n  bash        Generate the autocompletion script for bash\n"
                       "  fish        Generate the autocompletion script for fish\n"
                       "  zsh         Generate the autocompletion script for zsh\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Root, CompletionScriptsComeFromTheTree) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    Outcome r = RunMain({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_EQ(r.err, "") << shell;
    // Looks for the names of the program's real commands, which shows that the script was made
    // from its command tree and not from a fixed text.
    for (const char* word : {"client", "server", "version", "completion", "help"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << shell << " lacks " << word;
    }
  }
}

TEST(Root, HelpAndCompletionWithExtraArgumentsAreRefused) {
  Outcome r = RunMain({"completion", "bash", "extra"});
  EXPECT_EQ(r.status, 1);
  // The extra word is refused before any of the script is written.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: unknown command \"extra\" for \"zephlin completion bash\"\n")) << r.err;
}

TEST(VersionText, EmptyVersionShowsAsDev) {
  // Main stores the version and commit that VersionText() and Commit() return later. `help` serves
  // as a command that returns, unlike `version`.
  RunMain({"help"}, "", "abc123");
  EXPECT_EQ(VersionText(), "dev");
  EXPECT_EQ(Commit(), "abc123");
  // The second run has to replace both values, so the commit of the first must not remain.
  RunMain({"help"}, "1.2.3", "");
  EXPECT_EQ(VersionText(), "1.2.3");
  EXPECT_EQ(Commit(), "");
}

// `version` ends the process itself, so it runs in a forked child whose output goes to files
// made here.
class VersionDeathTest : public ::testing::Test {
 protected:
  // The "fast" style forks without starting the program again, so the child inherits the open
  // files and the argv made in the test body.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(VersionDeathTest, PrintsBannerVersionAndCommitAndExitsWithZero) {
  struct Case {
    std::vector<std::string> args;
    std::string version, commit;
    std::string out;
  };
  // Further words are ignored, even the name of a command: `version server` prints the version and
  // starts nothing. The plain banner is expected because the output goes to a file, not a
  // terminal.
  const std::vector<Case> cases = {
      {{"version"}, "", "", kPlainBanner + "Version: dev\nGit Commit: \n"},
      {{"version", "extra", "words"}, "", "", kPlainBanner + "Version: dev\nGit Commit: \n"},
      {{"version", "server"}, "", "", kPlainBanner + "Version: dev\nGit Commit: \n"},
      {{"version"}, "1.4.0", "0f3c2ab", kPlainBanner + "Version: 1.4.0\nGit Commit: 0f3c2ab\n"},
      {{"--version"}, "1.4.0", "0f3c2ab", kPlainBanner + "Version: 1.4.0\nGit Commit: 0f3c2ab\n"},
  };
  for (const auto& c : cases) {
    // Opened before the fork, so the parent can read what the child wrote. Each case gets new
    // files.
    int out = TempFile(), err = TempFile();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "zephlin");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only the child's descriptors are redirected, so nothing has to be restored in the parent. If
    // Main returned, the child would leave with 99 and the check for 0 would fail.
    EXPECT_EXIT(
        {
          ::dup2(out, STDOUT_FILENO);
          ::dup2(err, STDERR_FILENO);
          Main(c.version, c.commit, static_cast<int>(args.size()), argv.data());
          std::_Exit(99);  // version must not return
        },
        ::testing::ExitedWithCode(0), "");
    // By now the child has ended, so its output is complete.
    EXPECT_EQ(ReadAll(out), c.out) << c.args.back();
    EXPECT_EQ(ReadAll(err), "") << c.args.back();
    ::close(out);
    ::close(err);
  }
}

}  // namespace
}  // namespace zephlin::cli
