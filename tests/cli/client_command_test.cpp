/*
 * Checks how the client command turns upstream text, flags and environment variables into a run,
 * by calling its functions in-process and comparing returned errors and log records. Runs that
 * pass validation dial an address that refuses, so they end with an error and need no server. The
 * log sink and level belong to the whole process: TextLogs takes the sink while it lives and sets
 * the level back to Info afterwards. Two tests go through the program's entry instead and look at
 * its exit status and stderr.
 */
#include "cli/client_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "cli/root_command.hpp"
#include "log/log.hpp"
#include "support/refusing_port.hpp"
#include "support/http_harness.hpp"
#include "mux/endpoint.hpp"
#include "support/wait.hpp"

namespace zephlin::cli {
namespace {

using namespace std::chrono_literals;
using testing::kMaxWait;

TEST(ClientCommandTest, BuildUpstreamMap) {
  struct Case {
    const char* name;
    std::string text;
    tunnel_client::UpstreamMap want;
  };
  const Case cases[] = {
      {"lone address becomes the default", "127.0.0.1:3000", {{"", "http://127.0.0.1:3000"}}},
      {"lone URL kept", "https://127.0.0.1:3000", {{"", "https://127.0.0.1:3000"}}},
      {"domains mapped", "a.test=127.0.0.1:3000,b.test=https://127.0.0.1:6000",
       {{"a.test", "http://127.0.0.1:3000"}, {"b.test", "https://127.0.0.1:6000"}}},
      {"parts trimmed", " a.test = http://x:1 ", {{"a.test", "http://x:1"}}},
      {"further equals signs dropped", "a.test=http://x:1/?x=1", {{"a.test", "http://x:1/?x"}}},
      {"trailing comma gives the bare default", "a.test=x:1,", {{"a.test", "http://x:1"}, {"", "http://"}}},
      {"empty piece replaces an earlier default", "x:1,,a=y:2", {{"", "http://"}, {"a", "http://y:2"}}},
      {"later piece wins", "a=x:1,a=y:2", {{"a", "http://y:2"}}},
      {"scheme is compared case-sensitively", "HTTP://x:1", {{"", "http://HTTP://x:1"}}},
      {"empty domain with equals sign", "=x:1", {{"", "http://x:1"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildUpstreamMap(c.text), c.want) << c.name;
  }
}

// Collects the text log records while alive.
class TextLogs {
 public:
  // The sink is a plain function, so `this` travels as its user pointer.
  TextLogs() { log::SetSink(&TextLogs::Sink, this); }
  // Clearing the sink keeps later records from reaching a destroyed object. The level is reset
  // too, because a client run can change it for the whole process.
  ~TextLogs() {
    log::SetSink(nullptr, nullptr);
    log::SetLevel(log::Level::Info);
  }
  // Returns a copy made under the lock, so a caller can walk it while other threads still log.
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Index of the first record holding text after index from, or -1.
  int Find(const std::string& text, int from = 0) {
    // Works on one snapshot. The search includes `from` itself, so passing an earlier hit can find
    // the same record again.
    auto r = Records();
    for (int i = from; i < static_cast<int>(r.size()); ++i) {
      if (r[i].find(text) != std::string::npos) return i;
    }
    return -1;
  }

 private:
  static void Sink(std::string_view record, void* user) {
    auto* self = static_cast<TextLogs*>(user);
    // The view is copied into a string of its own, under the same lock that Records() takes.
    std::lock_guard lock(self->mu_);
    self->records_.emplace_back(record);
  }
  std::mutex mu_;
  std::vector<std::string> records_;
};

// An address where nothing listens, so a tunnel attempt fails at once.
// Refuses connections for the whole test binary's life.
std::string DeadAddress() {
  // Built on the first call and kept until the program ends, so the port stays reserved between
  // tests.
  static zephlin::testing::RefusingPort dead;
  return dead.Address();
}

// No pause after a failed tunnel attempt.
mux::Settings QuickRetry() {
  // Waits 10 ms instead of the default pause; the other settings keep their defaults.
  mux::Settings s;
  s.retryWait = 10ms;
  return s;
}

// Flags whose client does not pause after a failed tunnel attempt.
ClientFlags QuickFlags() {
  ClientFlags f;
  f.muxSettings = QuickRetry();
  return f;
}

// Each test gets a new fixture, and with it an empty record list.
class ClientCommandRun : public ::testing::Test {
 protected:
  TextLogs logs_;
};

// Cases can break more than one rule, and the error returned shows which check comes first:
// upstream, then the token file, then the presence of --url, then its prefix. The token case also
// lacks a url, yet the file error is the one reported.
TEST_F(ClientCommandRun, ValidationOrder) {
  struct Case {
    const char* name;
    ClientFlags flags;
    std::string want;
  };
  auto flags = [](std::string upstream, std::string url, std::string tokenFrom = "") {
    ClientFlags f = QuickFlags();
    f.upstream = std::move(upstream);
    f.url = std::move(url);
    f.tokenFrom = std::move(tokenFrom);
    return f;
  };
  const Case cases[] = {
      {"upstream first, even without url", flags("", ""), "upstream is missing in the client argument"},
      {"unreadable token file", flags("x:1", "", "/nonexistent/token"),
       "unable to load file: /nonexistent/token: No such file or directory"},
      {"url required", flags("x:1", ""), "--url is required"},
      {"bare address is no URL", flags("x:1", "127.0.0.1:8000"),
       "--url should be prefixed with ws:// (insecure) or wss:// (secure)"},
      {"scheme is case-sensitive", flags("x:1", "WSS://127.0.0.1:8000"),
       "--url should be prefixed with ws:// (insecure) or wss:// (secure)"},
      {"http is no websocket URL", flags("x:1", "http://127.0.0.1:8000"),
       "--url should be prefixed with ws:// (insecure) or wss:// (secure)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunClient(c.flags).Text(), c.want) << c.name;
  }
  // Every run above failed, yet the greeting is logged, so it comes before validation.
  EXPECT_NE(logs_.Find("level=info msg=\"Welcome to zephlin!\""), -1);
}

TEST_F(ClientCommandRun, TokenFromFileKeepsAllButTrailingLineFeeds) {
  auto path = std::filesystem::temp_directory_path() / ("zephlin-token-" + std::to_string(::getpid()));
  // Two line feeds end the file. Both are cut off, while the carriage return before them stays
  // part of the token.
  std::ofstream(path, std::ios::binary) << "se\"cret\r\n\n";
  ClientFlags f = QuickFlags();
  f.upstream = "x:1";
  f.tokenFrom = path.string();
  // Set along with the file to show that the file's content wins.
  f.token = "ignored";
  f.printToken = true;
  // The missing url ends the run, but only after the token has been read and printed.
  EXPECT_EQ(RunClient(f).Text(), "--url is required");
  std::filesystem::remove(path);
  // The token is quoted twice, once inside the message and once as the msg field. Its quote mark
  // becomes \" and then \\\", and the carriage return becomes \r and then \\r.
  EXPECT_NE(logs_.Find(R"(msg="Token: \"se\\\"cret\\r\"")"), -1) << logs_.Records().back();

  f.tokenFrom.clear();
  f.printToken = false;
  RunClient(f);
  EXPECT_EQ(logs_.Find("Token: \"ignored"), -1) << "the token is printed only when asked";
}

TEST_F(ClientCommandRun, StartUpLinesAndLogLevels) {
  struct Case {
    std::string given;
    std::string used;
    bool unrecognised;
  };
  for (const Case& c : {Case{"TRACE", "trace", false}, Case{"verbose", "info", true}, Case{"warn", "warning", false},
                        Case{"error", "error", false}}) {
    SCOPED_TRACE(c.given);
    // A collector for each case takes the sink over from the fixture's, so the searches below see
    // this run's records only.
    TextLogs logs;
    ClientFlags f = QuickFlags();
    f.upstream = "127.0.0.1:3000,a.test=127.0.0.1:4000";
    f.url = "wss://" + DeadAddress();
    f.logLevel = c.given;
    f.httpProxy = "http://p:1";
    Error err = RunClient(f);
    EXPECT_TRUE(err);
    int at = 0;
    for (std::string line : {"msg=\"Welcome to zephlin!\"", "msg=\"Using HTTP_PROXY: http://p:1\"",
                             "msg=\"Using HTTPS_PROXY: \"", "msg=\"Using NO_PROXY: \"",
                             "msg=\"Starting client - version dev\""}) {
      // Each search starts at the previous hit, so the lines have to appear in this order. The
      // upstream lines checked next must follow them too, but in either order.
      at = logs.Find(line, at);
      ASSERT_NE(at, -1) << line;
    }
    EXPECT_NE(logs.Find("msg=\"Upstream:  => http://127.0.0.1:3000\"", at), -1);
    EXPECT_NE(logs.Find("msg=\"Upstream: a.test => http://127.0.0.1:4000\"", at), -1);
    // Both sides are bools: the record has to be there exactly when the level name is unknown,
    // here only for "verbose", which falls back to info.
    EXPECT_EQ(logs.Find("msg=\"Unrecognised log level: " + c.given + "\"") != -1, c.unrecognised);
    // This info record is expected even when the level is error, so it has to be written before
    // the chosen level takes effect.
    EXPECT_NE(logs.Find("level=info msg=\"Using log level: " + c.used + "\""), -1);
    EXPECT_EQ(std::string(log::LevelName(log::GetLevel())), c.used);
    // Records below the chosen level are no longer written.
    EXPECT_EQ(logs.Find("msg=\"Client shutting down\"") != -1, c.used == "trace" || c.used == "info");
    log::SetLevel(log::Level::Info);
  }
}

TEST_F(ClientCommandRun, InsecureUrl) {
  ClientFlags f = QuickFlags();
  f.upstream = "x:1";
  f.url = "ws://" + DeadAddress();
  // Refused before anything is dialled: the box, then the reason as the error the entry prints.
  Error refused = RunClient(f);
  EXPECT_EQ(refused.Text(),
            "refusing to connect to a ws:// URL without --insecure: the tunnel would not be encrypted "
            "(use wss://, or pass --insecure on a trusted network)");
  EXPECT_NE(logs_.Find("[================================== Warning =================================="), -1);
  // No such record means that the run stopped before it tried to connect.
  EXPECT_EQ(logs_.Find("Connecting to proxy"), -1);
  f.insecure = true;
  // With the flag set, the same URL passes the check, and the error now comes from the dial to the
  // refusing port.
  EXPECT_TRUE(RunClient(f));
  EXPECT_NE(logs_.Find("level=warning msg=\"Warning: running in insecure mode, without encryption.\""), -1);
}

TEST(ClientCommandTest, ProxyDefaultsComeFromTheEnvironment) {
  struct Case {
    const char* upper;
    const char* lower;
    // A pointer to member lets one loop body check three different fields.
    std::string ClientFlags::*field;
  };
  for (const Case& c : {Case{"HTTP_PROXY", "http_proxy", &ClientFlags::httpProxy},
                        Case{"HTTPS_PROXY", "https_proxy", &ClientFlags::httpsProxy},
                        Case{"NO_PROXY", "no_proxy", &ClientFlags::noProxy}}) {
    SCOPED_TRACE(c.upper);
    ::setenv(c.upper, "upper", 1);
    ::setenv(c.lower, "lower", 1);
    // The upper-case name wins when both are set. Once it is empty it counts as unset and the
    // lower-case one is used; with neither, the default is empty.
    EXPECT_EQ(DefaultClientFlags().*c.field, "upper");
    ::setenv(c.upper, "", 1);
    EXPECT_EQ(DefaultClientFlags().*c.field, "lower");
    ::unsetenv(c.lower);
    EXPECT_EQ(DefaultClientFlags().*c.field, "");
    ::unsetenv(c.upper);
  }
}

TEST(ClientCommandTest, FlagsParse) {
  TextLogs logs;
  CLI::App root("test", "zephlin");
  Error result;
  // Parsing runs the command, and its error is stored through this pointer, so `result` is filled
  // once parse() returns.
  AddClientCommand(root, &result, QuickRetry());
  // The stray word "positional" must neither stop the parser nor hide the -t that follows it.
  std::vector<std::string> args = {"zephlin", "client", "-u", "127.0.0.1:3000", "-r", "wss://" + DeadAddress(),
                                   "--strict-forwarding=false", "-l", "debug", "positional", "-t", "tok"};
  // These pointers lead into the strings of `args`, which must not change until parsing is over.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  root.parse(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(result) << "the dial to a dead address fails";
  auto* client = root.get_subcommand("client");
  EXPECT_FALSE(client->get_option("--strict-forwarding")->as<bool>());
  EXPECT_EQ(client->get_option("--log-level")->as<std::string>(), "debug");
  EXPECT_EQ(client->get_option("--token")->as<std::string>(), "tok");
  EXPECT_NE(logs.Find("msg=\"Using log level: debug\""), -1);
}

// Runs the whole program entry with stderr redirected to a file; gives status and stderr.
std::pair<int, std::string> RunMain(std::vector<std::string> args) {
  // Comes before the pointers are collected, since inserting moves the strings.
  args.insert(args.begin(), "zephlin");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  auto path = std::filesystem::temp_directory_path() / ("zephlin-stderr-" + std::to_string(::getpid()));
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  // Keeps the real stderr so that it can be put back after Main; without it, later test output
  // would go to the file.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  int status = Main("", "", static_cast<int>(argv.size()), argv.data());
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return {status, text};
}

// The process entry runs the client with the program's settings: it waits out the pause after
// the refused attempt before it exits.
TEST(ClientCommandTest, RefusedHandshakeExitsWith41) {
  testing::IoPool pool;
  // Turns down each handshake, so the client gets an answer from a live server, unlike the runs
  // that find a refusing port.
  auto server = mux::Endpoint::New([](HttpRequest&) { return mux::AuthResult{"", false, {}}; },
                                       mux::DefaultErrorWriter);
  testing::HttpHarness harness(pool.Io(), [server](ResponseWriter& w, HttpRequest& r) { return server->ServeHTTP(w, r); });
  auto [status, err] = RunMain({"client", "--url", "ws://" + harness.Address(), "--upstream", "127.0.0.1:3000",
                                "--token", "wrong", "--insecure"});
  // A refused handshake has an exit status of its own; the parse error in the next test gives 1.
  EXPECT_EQ(status, 41);
  EXPECT_NE(err.find("Error:\nwebsocket: bad handshake\n"), std::string::npos) << err;
  // No TextLogs resets the level here, so the test does it.
  log::SetLevel(log::Level::Info);
}

TEST(ClientCommandTest, ParserErrorsAreReportedByTheEntryAlone) {
  auto [status, err] = RunMain({"client", "--bogus"});
  EXPECT_EQ(status, 1);
  // rfind with position 0 matches only at the very start, so nothing may be printed before the
  // entry's own report.
  EXPECT_EQ(err.rfind("Error:\n", 0), 0u) << err;
  EXPECT_EQ(err.find("Usage:"), std::string::npos) << err;
}

}  // namespace
}  // namespace zephlin::cli
