/*
 * Checks the completion scripts generated from a small hand-made command tree. The Bash script is
 * really run: Complete adds the variables that Bash sets during completion and a call of the
 * function, and Shell runs the result and returns what it prints. The zsh and fish scripts are
 * searched for exact fragments and then checked for syntax by those shells where they are
 * installed.
 */
#include "cli/completion.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zephlin::cli {
namespace {

// A tree shaped like the program's: leaves with value flags, a group command, a help command.
CommandInfo Tree() {
  // The last value of a flag says whether it takes a value, which decides if the next word is
  // skipped as that value.
  CommandInfo root{"tunnelctl", "root", {{"help", "h", "help for tunnelctl", false}}, {}, false};
  // The port's description holds an apostrophe to exercise quoting, and --insecure has no short
  // form.
  CommandInfo serve{"serve", "Start it.",
                    {{"help", "h", "help for serve", false},
                     {"insecure", "", "no encryption", false},
                     {"port", "p", "port: it's the one", true},
                     {"token-from", "f", "read the token from a file", true}},
                    {},
                    false};
  CommandInfo shell{"shell", "Scripts", {{"help", "h", "help for shell", false}}, {}, false};
  shell.commands.push_back({"bash", "for bash", {{"help", "h", "help for bash", false}}, {}, false});
  shell.commands.push_back({"fish", "for fish", {{"help", "h", "help for fish", false}}, {}, false});
  CommandInfo help{"help", "Help about any command", {{"help", "h", "help for help", false}}, {}, true};
  // The replies expected below list the commands in this order.
  root.commands = {help, serve, shell};
  return root;
}

std::string Shell(const std::string& script) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/zephlin-completion-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(fd);
  std::string out;
  // Without start-up files, a user's own settings cannot add output. Bash's error messages join
  // the output, so they show up in a failed comparison.
  std::string cmd = std::string("bash --noprofile --norc ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for Bash and gives its exit status, so a script that ends with an error fails
  // here.
  EXPECT_EQ(::pclose(p), 0) << out;
  ::unlink(path);
  return out;
}

// Completes the words (the last one being the word under the cursor) with the generated script.
std::string Complete(const std::string& script, const std::string& words) {
  // The word under the cursor is the last one: "tunnelctl s" has two words, so COMP_CWORD is 1. A
  // trailing '' stands for a cursor after a space. The reply comes back as one line joined by
  // spaces.
  return Shell(script + "\nCOMP_WORDS=(" + words +
               ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_tunnelctl\necho \"${COMPREPLY[*]}\"\n");
}

TEST(BashCompletion, CompletesCommandsAndFlagsWhereTheCursorIs) {
  const std::string script = BashCompletion(Tree());
  struct Case {
    const char* words;
    const char* reply;
  };
  // In "serve --insecure shell ''" the flag takes no value, so "shell" is a plain argument of
  // serve, which has no subcommands, and the reply is empty.
  const Case cases[] = {
      {"tunnelctl ''", "help serve shell"},
      {"tunnelctl s", "serve shell"},
      {"tunnelctl shell ''", "bash fish"},
      {"tunnelctl -h shell f", "fish"},
      {"tunnelctl serve --", "--help --insecure --port --token-from"},
      {"tunnelctl serve --p", "--port"},
      {"tunnelctl serve -", "--help -h --insecure --port -p --token-from -f"},
      // a flag's value is not taken for a command name
      {"tunnelctl serve --port shell --to", "--token-from"},
      {"tunnelctl serve --insecure shell ''", ""},
      // the help command completes the root's commands
      {"tunnelctl help se", "serve"},
      {"tunnelctl help shell ''", "help serve shell"},
  };
  for (const auto& c : cases) EXPECT_EQ(Complete(script, c.words), std::string(c.reply) + "\n") << c.words;
}

TEST(BashCompletion, ValueOfAFlagCompletesFileNames) {
  const std::string script = BashCompletion(Tree());
  std::string dir = ::testing::TempDir() + "zephlin-completion-dir";
  // Both commands accept what an earlier run left behind.
  std::string mk = "mkdir -p " + dir + " && touch " + dir + "/token.txt";
  ASSERT_EQ(std::system(mk.c_str()), 0);
  EXPECT_EQ(Complete(script, "tunnelctl serve --token-from " + dir + "/tok"), dir + "/token.txt\n");
  EXPECT_EQ(Complete(script, "tunnelctl serve -f " + dir + "/tok"), dir + "/token.txt\n");
}

TEST(BashCompletion, RegistersTheFunctionForTheProgram) {
  // `complete -p` prints the registration Bash holds. With `-o default`, Bash falls back to file
  // names when the function offers nothing.
  EXPECT_EQ(Shell(BashCompletion(Tree()) + "\ncomplete -p tunnelctl\n"), "complete -o default -F _tunnelctl tunnelctl\n");
}

TEST(ZshAndFishCompletion, QuoteDescriptionsAndNameEveryFlag) {
  const CommandInfo tree = Tree();
  const std::string zsh = ZshCompletion(tree);
  EXPECT_TRUE(zsh.starts_with("#compdef tunnelctl\n"));
  // An apostrophe cannot stand inside a single-quoted zsh string, so the string is closed, an
  // escaped one added and the string reopened: '\''. Fish takes \' inside the quotes.
  EXPECT_NE(zsh.find("'--port:port: it'\\''s the one'"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("vflags=('--port' '-p' '--token-from' '-f')"), std::string::npos) << zsh;
  const std::string fish = FishCompletion(tree);
  EXPECT_NE(fish.find("complete -c tunnelctl -n '__tunnelctl_at \\'tunnelctl serve\\'' -l 'port' -s 'p' -r -F -d "
                      "'port: it\\'s the one'"),
            std::string::npos)
      << fish;
  // The script walks the words by joining the path so far and the next word, here moving from the
  // root to its shell command.
  EXPECT_NE(fish.find("case 'tunnelctl|shell'\n                set cmdpath 'tunnelctl shell'"), std::string::npos)
      << fish;
  // Shells that are installed check the scripts' syntax.
  for (const auto& [shell, script] : {std::pair{"zsh", zsh}, std::pair{"fish", fish}}) {
    // A shell that is not installed is skipped, not failed.
    if (std::system((std::string("command -v ") + shell + " >/dev/null 2>&1").c_str()) != 0) continue;
    char path[] = "/tmp/zephlin-completion-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fd);
    // With -n the shell parses the script without running it.
    EXPECT_EQ(std::system((std::string(shell) + " -n " + path).c_str()), 0) << shell;
    ::unlink(path);
  }
}

}  // namespace
}  // namespace zephlin::cli
