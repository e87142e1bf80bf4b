/*
 * Checks how a server command line and a set of environment variables become settings, and what
 * the command logs before it ends on a missing middleware token. The settings tests go through
 * Resolve, which declares the flags, parses, reads them back and resolves them against a map
 * standing in for the environment, so they need neither a running server nor changes to the
 * process environment. The flag table is compared with the declared options directly. The death
 * tests run the whole command in a child process, because it exits and because it reads the real
 * environment.
 */
#include "cli/server_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "cli/root_command.hpp"

namespace zephlin::cli {
namespace {

// A file with the given content that exists as long as the object does. A test that puts Path()
// into a command line must keep the object alive until Resolve has read the file.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp replaces the six X characters in place, so the name has to be a writable array and
    // is copied into path_ after the call.
    char name[] = "/tmp/zephlin-token-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    ::write(fd, content.data(), content.size());
    ::close(fd);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Parses a `server` command line the way the command does and resolves it against env.
std::pair<ServerSettings, Error> Resolve(const std::string& args, const std::map<std::string, std::string>& env) {
  // The order matters: options must be declared before the parse can recognise them, and
  // ReadServerFlags looks at the parsed command. The false tells CLI11 that the string holds no
  // program name, so its first word is already an argument.
  CLI::App cmd("server");
  ServerFlags flags;
  DeclareServerFlags(cmd, flags);
  cmd.parse(args, false);
  ReadServerFlags(cmd, flags);
  // A name missing from the map gives nullopt, while one mapped to "" gives an empty string, so a
  // test can tell an unset variable from an empty one. The map is captured by reference, which is
  // enough because the lookup serves this one call.
  return ResolveServerSettings(flags, [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Pins the command line's outward form: a flag that is added, dropped, moved or reworded fails
// here until the table is changed with it. Nothing is parsed; the defaults are read from the
// declarations themselves.
TEST(ServerCommandFlags, NamesShorthandsDefaultsAndHelp) {
  CLI::App cmd("server");
  ServerFlags flags;
  DeclareServerFlags(cmd, flags);
  // Three io threads where the process may use four cores or more.
  const std::string ioThreads = std::to_string(DefaultServerIoThreads());
  struct Case {
    const char* name;
    const char* shorthand;
    const char* def;
    const char* help;
  };
  // The rows stand in declaration order, since they are matched by index below. An empty shorthand
  // means the flag has none, and an empty default means none is shown.
  const Case cases[] = {
      {"port", "p", "8000", "port for server and for tunnel"},
      {"control-port", "c", "8001", "control port for tunnel"},
      {"data-addr", "", "0.0.0.0", "address the server should serve tunneled services on"},
      {"control-addr", "", "0.0.0.0", "address tunnel clients should connect to"},
      {"token", "t", "", "token for authentication"},
      {"token-from", "f", "", "read the authentication token from a file"},
      {"print-token", "", "", "prints the token in server mode"},
      {"disable-transport-wrapping", "", "", "disable wrapping the transport that removes CORS headers for example"},
      {"disable-middleware-auth", "", "", "disable authentication for the /internal/** API"},
      {"access-log", "", "", "log one record per public request (info level)"},
      {"tls-cert", "", "", "serve TLS on every listener with this certificate chain (PEM file, re-read on SIGHUP)"},
      {"tls-key", "", "", "the private key (PEM file) of --tls-cert, re-read on SIGHUP"},
      {"drain-timeout", "", "30s",
       "on SIGTERM or SIGINT, how long requests in flight may take to finish before the tunnels close"},
      {"match-host-without-port", "", "",
       "let a Host with a port (app.example:8000) use the route of the host without it when it has none of its own"},
      {"forwarded-headers", "", "", "set X-Forwarded-Host and X-Forwarded-Proto on every proxied request that lacks them"},
      {"request-head-timeout", "", "60s", "how long a public connection has to send a complete request head (0s: no limit)"},
      {"idle-timeout", "", "75s", "how long a kept-alive connection may wait for its next request (0s: no limit)"},
      {"max-header-fields", "", "100", "header fields a request may have; more are answered 431 (0: no limit)"},
      {"max-target-length", "", "8192", "bytes a request target may have; a longer one is answered 414 (0: no limit)"},
      {"max-message-size", "", "16777216",
       "largest tunnel websocket message in bytes; a larger one ends the tunnel with close code 1009 (0: no limit)"},
      {"max-idle-conns-per-upstream", "", "64", "idle keep-alive connections kept per upstream (0 keeps none)"},
      {"io-threads", "", ioThreads.c_str(), "io threads for public connections, besides the tunnel sessions' own (0: none, they share it)"},
      {"public-write-timeout", "", "60s",
       "close a public connection whose client has read nothing of its response for this long"},
      {"ping-interval", "", "5s", "how often the tunnel client pings the server to keep the tunnel alive"},
      {"read-deadline", "", "60s", "a tunnel whose far end sent no ping or pong for this long is closed"},
      {"stream-credit", "", "true",
       "flow control per tunnel stream when the other end has it too; --stream-credit=false keeps the whole "
       "tunnel waiting for its slowest reader"},
  };
  std::vector<std::string> declared;
  // CLI11 adds its own help option, which is left out along with options that have no long name.
  // The empty check comes first because front() on an empty list is undefined.
  for (const auto* opt : cmd.get_options()) {
    if (!opt->get_lnames().empty() && opt->get_lnames().front() != "help") declared.push_back(opt->get_lnames().front());
  }
  // Fatal on purpose: the loop indexes declared with the table's positions, so a shorter list
  // would be read past its end.
  ASSERT_EQ(declared.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(declared[i], c.name) << "declaration order";
    // Looked up by name, not by position, so that with two flags swapped the order check fails
    // while the shorthand, default and help are still compared for the right flag.
    const CLI::Option* opt = cmd.get_option(std::string("--") + c.name);
    std::string shorthand = opt->get_snames().empty() ? "" : opt->get_snames().front();
    EXPECT_EQ(shorthand, c.shorthand);
    EXPECT_EQ(opt->get_default_str(), c.def);
    EXPECT_EQ(opt->get_description(), c.help);
  }
}

// How flags and the environment combine into the server's settings.
TEST(ServerCommandSettings, FlagAndEnvironmentPrecedence) {
  // These three outlive the loop below, as the rows hold just their paths and the files are read
  // when each row is resolved.
  TempFile crlf("from-file\r\n");
  TempFile manyLf("from-file\n\n\n");
  TempFile inner("a\nb\n");
  struct Case {
    const char* name;
    std::string args;
    std::map<std::string, std::string> env;
    int port, controlPort;
    std::string token;
    bool tokenFromEnv;
  };
  // What counts for the control port is whether its flag was given, not its value: "--control-port
  // 8001" repeats the declared default and yields 8000 and 8001, while an empty command line
  // yields 8000 for both. A non-empty PORT sets both ports, even with both flags present, so "-p
  // 80 -c 8001" with PORT=9000 gives 9000 twice. For the token the order is a non-empty TOKEN,
  // then the file, then the flag, and the last column is true just where TOKEN supplied it.
  const std::vector<Case> cases = {
      {"defaults: one port", "", {}, 8000, 8000, "", false},
      {"control port given", "--control-port 8001", {}, 8000, 8001, "", false},
      {"control port equal to the data port", "-p 8000 -c 8000", {}, 8000, 8000, "", false},
      {"data port alone moves both", "--port 9100", {}, 9100, 9100, "", false},
      {"PORT overrides both flags", "-p 80 -c 8001", {{"PORT", "9000"}}, 9000, 9000, "", false},
      {"PORT not a number gives 0", "-p 80 -c 8001", {{"PORT", "abc"}}, 0, 0, "", false},
      {"PORT empty leaves the flags", "-p 80 -c 8001", {{"PORT", ""}}, 80, 8001, "", false},
      {"token flag", "-t flag-token", {}, 8000, 8000, "flag-token", false},
      {"TOKEN overrides the flag", "--token flag-token", {{"TOKEN", "env-token"}}, 8000, 8000, "env-token", true},
      {"empty TOKEN leaves the flag", "--token flag-token", {{"TOKEN", ""}}, 8000, 8000, "flag-token", false},
      {"token file keeps its carriage return", "-f " + crlf.Path(), {}, 8000, 8000, "from-file\r", false},
      {"token file loses every final line feed", "--token-from " + manyLf.Path(), {}, 8000, 8000, "from-file", false},
      {"token file keeps inner line feeds", "--token-from " + inner.Path(), {}, 8000, 8000, "a\nb", false},
      {"token file wins over the token flag", "-t flag -f " + manyLf.Path(), {}, 8000, 8000, "from-file", false},
      {"TOKEN wins over the token file", "-f " + crlf.Path(), {{"TOKEN", "env"}}, 8000, 8000, "env", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, err] = Resolve(c.args, c.env);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.controlPort, c.controlPort);
    EXPECT_EQ(s.token, c.token);
    EXPECT_EQ(s.tokenFromEnvironment, c.tokenFromEnv);
  }
}

// The middleware token comes from the environment here, with no flag for it in the table. The
// empty command line at the end shows that the switches are off and the token empty unless asked
// for.
TEST(ServerCommandSettings, AddressesSwitchesAndMiddlewareToken) {
  auto [s, err] = Resolve("--data-addr 10.0.0.1 --control-addr 127.0.0.1 --disable-transport-wrapping --disable-middleware-auth",
                          {{"TUNNELS_MIDDLEWARE_AUTH_TOKEN", "mw"}});
  ASSERT_FALSE(err);
  EXPECT_EQ(s.dataAddr, "10.0.0.1");
  EXPECT_EQ(s.controlAddr, "127.0.0.1");
  EXPECT_TRUE(s.disableWrapTransport);
  EXPECT_TRUE(s.disableMiddlewareAuth);
  EXPECT_EQ(s.middlewareToken, "mw");

  auto [idle, ierr] = Resolve("--max-idle-conns-per-upstream 8", {});
  ASSERT_FALSE(ierr);
  EXPECT_EQ(idle.maxIdlePerUpstream, 8u);

  auto [d, derr] = Resolve("", {});
  ASSERT_FALSE(derr);
  EXPECT_EQ(d.dataAddr, "0.0.0.0");
  EXPECT_EQ(d.controlAddr, "0.0.0.0");
  EXPECT_FALSE(d.disableWrapTransport);
  EXPECT_FALSE(d.disableMiddlewareAuth);
  EXPECT_EQ(d.middlewareToken, "");
  EXPECT_EQ(d.maxIdlePerUpstream, 64u);
}

TEST(ServerCommandSettings, ProductionFlags) {
  // The duration combines units: 1m30s is 60 + 30 = 90 seconds. The certificate and key paths are
  // expected back exactly as given.
  auto [s, err] = Resolve("--tls-cert /c.pem --tls-key /k.pem --drain-timeout 1m30s --match-host-without-port "
                          "--forwarded-headers", {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.tlsCert, "/c.pem");
  EXPECT_EQ(s.tlsKey, "/k.pem");
  EXPECT_EQ(s.drainTimeout, std::chrono::seconds(90));
  EXPECT_TRUE(s.matchHostWithoutPort);
  EXPECT_TRUE(s.forwardedHeaders);

  auto [d, derr] = Resolve("", {});
  ASSERT_FALSE(derr);
  EXPECT_EQ(d.tlsCert, "");
  EXPECT_EQ(d.drainTimeout, std::chrono::seconds(30));
  EXPECT_FALSE(d.matchHostWithoutPort);
  EXPECT_FALSE(d.forwardedHeaders);

  struct Case {
    const char* args;
    const char* error;
  };
  // Either half of the certificate pair alone is refused, with the same text whichever is missing,
  // while leaving out both is accepted above. A drain timeout that cannot be parsed and a negative
  // one also share one form of message, without the parser's detail that the idle timeout's error
  // carries.
  for (const Case& c : {Case{"--tls-cert /c.pem", "--tls-cert and --tls-key must be given together"},
                        Case{"--tls-key /k.pem", "--tls-cert and --tls-key must be given together"},
                        Case{"--drain-timeout soon", "invalid --drain-timeout: soon"},
                        Case{"--drain-timeout -5s", "invalid --drain-timeout: -5s"}}) {
    auto [bad, berr] = Resolve(c.args, {});
    EXPECT_EQ(berr.Text(), c.error) << c.args;
  }
}

TEST(ServerCommandSettings, ConnectionLimits) {
  auto [d, derr] = Resolve("", {});
  ASSERT_FALSE(derr);
  EXPECT_EQ(d.requestHeadTimeout, std::chrono::seconds(60));
  EXPECT_EQ(d.idleTimeout, std::chrono::seconds(75));
  EXPECT_EQ(d.maxHeaderFields, 100u);
  EXPECT_EQ(d.maxTargetLength, 8192u);
  // 16 shifted left by 20 is 16 * 1048576 = 16777216, the default the flag table shows as text.
  EXPECT_EQ(d.maxMessageSize, 16u << 20);
  auto [s, err] = Resolve(
      "--request-head-timeout 5 --idle-timeout 0 --max-header-fields 20 --max-target-length 100 --max-message-size 4096",
      {});
  ASSERT_FALSE(err);
  EXPECT_EQ(s.requestHeadTimeout, std::chrono::seconds(5));
  // Zero is accepted and arrives as a zero duration, which the flag's help defines as no limit; it
  // is not replaced by the 75 second default.
  EXPECT_EQ(s.idleTimeout, std::chrono::seconds(0));
  EXPECT_EQ(s.maxHeaderFields, 20u);
  EXPECT_EQ(s.maxTargetLength, 100u);
  EXPECT_EQ(s.maxMessageSize, 4096u);
}

// The two connection timeouts take durations like the other time flags, and a bare integer
// still counts seconds.
TEST(ServerCommandSettings, ConnectionTimeoutsTakeDurations) {
  using namespace std::chrono_literals;
  struct Case {
    std::string args;
    Clock::duration head, idle;
  };
  // Bare integers and durations with units meet in the same field: 120 becomes 120s, 500ms stays
  // below a second, and 0 and 0s are equal.
  const Case cases[] = {
      {"", 60s, 75s},
      {"--request-head-timeout 1m30s --idle-timeout 500ms", 90s, 500ms},
      {"--request-head-timeout 0s --idle-timeout 0", 0s, 0s},
      {"--request-head-timeout 15 --idle-timeout 120", 15s, 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto [s, err] = Resolve(c.args, {});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s.requestHeadTimeout, c.head);
    EXPECT_EQ(s.idleTimeout, c.idle);
  }
  // The bare form covers non-negative whole numbers. "-1" and "1.5" therefore go to the duration
  // parser, which misses a unit, whereas "-5s" parses well and is refused for its sign, hence the
  // shorter text without the parser's words.
  const std::pair<std::string, std::string> refused[] = {
      {"--idle-timeout soon", "invalid --idle-timeout: time: invalid duration \"soon\""},
      {"--idle-timeout -1", "invalid --idle-timeout: time: missing unit in duration \"-1\""},
      {"--request-head-timeout -5s", "invalid --request-head-timeout: -5s"},
      {"--request-head-timeout 1.5", "invalid --request-head-timeout: time: missing unit in duration \"1.5\""},
  };
  for (const auto& [args, text] : refused) {
    SCOPED_TRACE(args);
    auto [s, err] = Resolve(args, {});
    EXPECT_EQ(err.Text(), text);
  }
}

// The keep-alive, credit and public write settings: defaults unchanged, given values taken,
// and values that are no positive duration refused.
TEST(ServerCommandSettings, TunnelTimingAndCredit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string args;
    Clock::duration ping, deadline, publicWrite;
    bool credit;
  };
  // Each row after the first changes one group of flags and repeats the defaults for the rest, so
  // a flag that wrote to the wrong setting would show. 2m30s is 120 + 30 = 150 seconds.
  const Case cases[] = {
      {"defaults", "", 5s, 60s, 60s, true},
      {"keep-alive given", "--ping-interval 1s --read-deadline 15s", 1s, 15s, 60s, true},
      {"public write timeout given", "--public-write-timeout 2m30s", 5s, 60s, 150s, true},
      {"credit switched off", "--stream-credit=false", 5s, 60s, 60s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, err] = Resolve(c.args, {});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s.muxSettings.pingInterval, c.ping);
    EXPECT_EQ(s.muxSettings.deadline, c.deadline);
    EXPECT_EQ(s.publicWriteTimeout, c.publicWrite);
    EXPECT_EQ(s.muxSettings.streamCredit, c.credit);
  }
  // Two differences from the connection timeouts: a bare 10 is an error here, as these flags need
  // a unit, and zero is refused for the read deadline instead of meaning no limit.
  const std::pair<std::string, std::string> refused[] = {
      {"--ping-interval soon", "invalid --ping-interval: time: invalid duration \"soon\""},
      {"--read-deadline 0s", "--read-deadline must be positive"},
      {"--public-write-timeout 10", "invalid --public-write-timeout: time: missing unit in duration \"10\""},
  };
  for (const auto& [args, text] : refused) {
    SCOPED_TRACE(args);
    auto [s, err] = Resolve(args, {});
    EXPECT_EQ(err.Text(), text);
  }
}

TEST(ServerCommandSettings, UnreadableTokenFile) {
  // The expected text carries both the path and the system's reason, so the error must keep the
  // cause of the failed open.
  auto [s, err] = Resolve("--token-from /nonexistent/zephlin-token", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unable to load file: /nonexistent/zephlin-token: No such file or directory");
}

// Runs `zephlin server ...` in-process; the missing middleware token ends it.
void RunServerCommand(std::vector<std::string> args, const char* token) {
  // Variables set in the shell that runs the tests would change the outcome: a middleware token
  // would let the command go on past its fatal error, and TOKEN would replace the flag. This runs
  // in the death test's child, so the parent's environment stays as it was.
  unsetenv("TUNNELS_MIDDLEWARE_AUTH_TOKEN");
  unsetenv("TOKEN");
  unsetenv("PORT");
  if (token) setenv("TOKEN", token, 1);
  // The argument pointers refer into args, which is held by value and not resized before the call,
  // so they stay valid throughout Execute. The casts are needed because argv takes non-const
  // pointers.
  std::vector<char*> argv{const_cast<char*>("zephlin"), const_cast<char*>("server")};
  for (auto& a : args) argv.push_back(a.data());
  Execute("", "", static_cast<int>(argv.size()), argv.data());
  // Reached if Execute returns instead of ending the process. Status 0 then fails the tests, which
  // expect exit code 1.
  std::exit(0);
}

TEST(ServerCommandDeathTest, MissingMiddlewareTokenIsFatalAfterTheStartupRecords) {
  // In this style the child starts the test binary afresh and runs just this test, instead of
  // continuing from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunServerCommand({}, nullptr), ::testing::ExitedWithCode(1),
              "\"msg\":\"Welcome to zephlin!\".*\n.*\"msg\":\"HTTPS support - enabled\".*\n"
              ".*\"msg\":\"Starting server - version dev\".*\n"
              ".*\"level\":\"fatal\",\"msg\":\"Middleware auth is turned on, but the middleware token is not set - "
              "set the TUNNELS_MIDDLEWARE_AUTH_TOKEN VELMOR brelm variable\"");
}

TEST(ServerCommandDeathTest, TokenIsLoggedOnlyWithPrintToken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The token is quoted inside a JSON string, so its quotes are escaped in the output. After C++
  // and regex unescaping the pattern looks for \"tok123\" with the backslashes present.
  EXPECT_EXIT(RunServerCommand({"--print-token", "--token", "tok123"}, nullptr), ::testing::ExitedWithCode(1),
              "\"msg\":\"Server token: \\\\\"tok123\\\\\"\"");
  // Without the flag, or with an empty token, the three start-up records and the fatal one are
  // all there is.
  const char* fourRecords = "^([^\n]*\n){3}[^\n]*Middleware auth[^\n]*\n$";
  // The pattern is anchored at both ends and allows exactly four lines, so an extra record with
  // the token would break the match, whatever its wording.
  EXPECT_EXIT(RunServerCommand({"--token", "hidden-token"}, nullptr), ::testing::ExitedWithCode(1), fourRecords);
  EXPECT_EXIT(RunServerCommand({"--print-token"}, nullptr), ::testing::ExitedWithCode(1), fourRecords);
  // The printed token is the resolved one: it comes from TOKEN here, with no token flag given.
  EXPECT_EXIT(RunServerCommand({"--print-token"}, "from-env"), ::testing::ExitedWithCode(1),
              "Server token: \\\\\"from-env\\\\\"");
}

}  // namespace
}  // namespace zephlin::cli
