/*
 * Tests the logger from its pure formatters up to its behaviour as a process ends. The Format*
 * tests pass a fixed time and compare text, while the Logger tests go through the global level,
 * format, colour and sink settings. Those settings are shared by the whole process, so a test that
 * changes them has to put them back; Capture does that in its destructor. The death tests change
 * them in a child process instead, and some read back a file to which the child's output was
 * redirected.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zephlin::log {
namespace {

// A fixed timestamp makes the formatter output exact, so whole lines can be compared.
constexpr std::string_view kTime = "2024/03/05 14:07:09";

// Collects whole records handed to the sink, restoring standard error on destruction.
class Capture {
 public:
  Capture() {
    // From here until destruction the logger holds a pointer to this object, and records may
    // arrive from other threads, hence the lock in the callback and in Records().
    SetSink(
        [](std::string_view record, void* user) {
          auto* self = static_cast<Capture*>(user);
          std::lock_guard lock(self->mu_);
          self->records_.emplace_back(record);
        },
        this);
  }
  // Resets level, format and colour as well as the sink, so a test may change them freely and the
  // next one still starts from text at Info.
  ~Capture() {
    SetSink(nullptr, nullptr);
    SetFormat(Format::Text);
    SetColour(std::nullopt);
    SetLevel(Level::Info);
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST(FormatJson, MembersSortedWithFixedOnesAmongFields) {
  // Given out of order on purpose. The fixed level, msg and time are sorted in with the fields,
  // and "msg" comes before "msgCount" because a prefix sorts first.
  std::vector<Field> fields{{"zeta", std::string("z")},
                            {"error", std::string("boom")},
                            {"msgCount", std::int64_t{3}},
                            {"abc", true}};
  EXPECT_EQ(FormatJson(Level::Warning, "hello", kTime, fields),
            "{\"abc\":true,\"error\":\"boom\",\"level\":\"warning\",\"msg\":\"hello\","
            "\"msgCount\":3,\"time\":\"2024/03/05 14:07:09\",\"zeta\":\"z\"}\n");
}

TEST(FormatJson, ValuesAndEscapes) {
  struct Case {
    const char* name;
    Value value;
    std::string json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"null", nullptr, "null"},
      {"integer", std::int64_t{-42}, "-42"},
      {"int64 extreme", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"float", 1.5, "1.5"},
      {"whole float", 3.0, "3"},
      {"NaN stays parseable", std::nan(""), "\"NaN\""},
      {"infinity stays parseable", -inf, "\"-Inf\""},
      {"false", false, "false"},
      {"html characters", std::string("<a href=\"x\">&</a>"),
       "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"controls", std::string("a\nb\tc\rd\x01\x1f"), "\"a\\nb\\tc\\rd\\u0001\\u001f\""},
      {"backslash", std::string("C:\\dir"), "\"C:\\\\dir\""},
      {"utf-8 kept", std::string("gr\xc3\xbc\xc3\x9f \xe2\x82\xac"), "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
      {"invalid utf-8 replaced", std::string("a\xff" "b\xc3"), "\"a\\ufffdb\\ufffd\""},
      {"overlong form replaced", std::string("\xc0\xaf"), "\"\\ufffd\\ufffd\""},
      {"line separator escaped", std::string("x\xe2\x80\xa8y"), "\"x\\u2028y\""},
  };
  for (const auto& c : cases) {
    // The key "v" sorts after "time", so the value under test is the last member and the text
    // before it is the same in all rows.
    std::string line = FormatJson(Level::Info, "m", kTime, {{"v", c.value}});
    EXPECT_EQ(line, "{\"level\":\"info\",\"msg\":\"m\",\"time\":\"2024/03/05 14:07:09\",\"v\":" + c.json + "}\n")
        << c.name;
  }
}

TEST(FormatJson, MessageIsEscapedLikeAnyString) {
  EXPECT_EQ(FormatJson(Level::Error, "a<b>\"c\"\n", kTime, {}),
            "{\"level\":\"error\",\"msg\":\"a\\u003cb\\u003e\\\"c\\\"\\n\",\"time\":\"2024/03/05 14:07:09\"}\n");
}

TEST(FormatJson, FieldsNamedLikeFixedMembersAreKeptApart) {
  // These keys would clash with the fixed members, so they get the prefix "fields." and are sorted
  // under the new name: "fields.time" lands before "level".
  std::vector<Field> fields{{"msg", std::string("mine")}, {"time", std::int64_t{1}}, {"level", std::string("x")}};
  EXPECT_EQ(FormatJson(Level::Info, "real", kTime, fields),
            "{\"fields.level\":\"x\",\"fields.msg\":\"mine\",\"fields.time\":1,\"level\":\"info\","
            "\"msg\":\"real\",\"time\":\"2024/03/05 14:07:09\"}\n");
}

TEST(FormatJson, LaterFieldOfTheSameKeyWins) {
  // A repeated key must give one JSON member, not two, and the value set last is the one written.
  auto e = Root().With("k", "first").With("k", "second");
  EXPECT_EQ(FormatJson(Level::Info, "m", kTime, e.Fields()),
            "{\"k\":\"second\",\"level\":\"info\",\"msg\":\"m\",\"time\":\"2024/03/05 14:07:09\"}\n");
}

TEST(FormatText, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A value stays bare if it is empty or made of letters, digits and - . _ / @ ^ +. A space, "=",
  // ":", quote, backslash, control character or non-ASCII byte brings quotes. A byte that is not
  // valid UTF-8 is written as \xff here, whereas FormatJson replaces it.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"0123456789", "0123456789"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"a:b", "\"a:b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"127.0.0.1:3000", "\"127.0.0.1:3000\""},
      {"http://x", "\"http://x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatText(Level::Info, "m", kTime, {{"v", c.value}}),
              "time=\"2024/03/05 14:07:09\" level=info msg=m v=" + c.written + "\n")
        << c.value;
  }
}

TEST(FormatText, FixedPairsFirstThenSortedFields) {
  std::vector<Field> fields{{"zeta", std::int64_t{7}},
                            {"error", std::string("dial tcp: refused")},
                            {"ok", false},
                            {"none", nullptr},
                            {"ratio", 0.25}};
  // Unlike in JSON, time, level and msg keep their place at the front and just the fields are
  // sorted. A null value leaves nothing after the "=", as in "none= ".
  EXPECT_EQ(FormatText(Level::Warning, "Upstream: example.com => http://127.0.0.1:3000", kTime, fields),
            "time=\"2024/03/05 14:07:09\" level=warning msg=\"Upstream: example.com => http://127.0.0.1:3000\" "
            "error=\"dial tcp: refused\" none= ok=false ratio=0.25 zeta=7\n");
}

TEST(FormatText, EveryLevelName) {
  const std::vector<std::pair<Level, std::string>> levels = {
      {Level::Panic, "panic"}, {Level::Fatal, "fatal"}, {Level::Error, "error"}, {Level::Warning, "warning"},
      {Level::Info, "info"},   {Level::Debug, "debug"}, {Level::Trace, "trace"}};
  for (const auto& [level, name] : levels) {
    EXPECT_EQ(FormatText(level, "m", kTime, {}), "time=\"2024/03/05 14:07:09\" level=" + name + " msg=m\n");
  }
}

TEST(FormatColour, LevelCutToFourCapitalsAndColoured) {
  // Checked in pieces, which leaves the spacing between message and fields open. The colour codes
  // wrap the level and the key, while the value follows the same quoting as plain text.
  std::string line = FormatColour(Level::Warning, "careful", kTime, {{"k", std::string("a b")}});
  EXPECT_TRUE(line.starts_with("\x1b[33mWARN\x1b[0m[2024/03/05 14:07:09] careful")) << line;
  EXPECT_NE(line.find("\x1b[33mk\x1b[0m=\"a b\""), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_TRUE(FormatColour(Level::Error, "x", kTime, {}).starts_with("\x1b[31mERRO\x1b[0m"));
  EXPECT_TRUE(FormatColour(Level::Info, "x", kTime, {}).starts_with("\x1b[36mINFO\x1b[0m"));
  EXPECT_TRUE(FormatColour(Level::Debug, "x", kTime, {}).starts_with("\x1b[37mDEBU\x1b[0m"));
}

TEST(Quote, EscapesLikeAGoQuotedString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"token", "\"token\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"ends in cr\r", "\"ends in cr\\r\""},
      {"\a\b\f\n\t\v", "\"\\a\\b\\f\\n\\t\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa9", "\"\\u2029\""},
      {"\xfe\xc3", "\"\\xfe\\xc3\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out) << in;
}

TEST(Levels, ParseWithoutRegardToCase) {
  // Case is ignored but nothing is trimmed, so "info " with its trailing space is no level. Both
  // "warn" and "warning" are accepted.
  const std::vector<std::pair<std::string, std::optional<Level>>> cases = {
      {"TRACE", Level::Trace}, {"Debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warning}, {"WARNING", Level::Warning}, {"error", Level::Error},
      {"fatal", Level::Fatal}, {"panic", Level::Panic}, {"verbose", std::nullopt},
      {"", std::nullopt}, {"info ", std::nullopt},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(ParseLevel(name), level) << name;
}

TEST(Logger, LevelFiltersRecords) {
  Capture cap;
  // Without colour the text has no escape codes between key and "=", so the searches below can
  // match "level=trace" directly.
  SetColour(false);
  Info("shown");
  Debug("hidden at info");
  SetLevel(Level::Trace);
  Trace("shown at trace");
  SetLevel(Level::Error);
  Warn("hidden at error");
  Root().With("n", 1).Error("shown at error");
  auto records = cap.Records();
  // Five calls are made and two fall below the level in force at that moment. The check also
  // guards the indexing that follows.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("msg=shown"), std::string::npos);
  EXPECT_NE(records[1].find("level=trace msg=\"shown at trace\""), std::string::npos);
  EXPECT_NE(records[2].find("level=error msg=\"shown at error\" n=1"), std::string::npos);
  EXPECT_FALSE(Enabled(Level::Warning));
  EXPECT_TRUE(Enabled(Level::Fatal));
}

TEST(Logger, JsonFormatCarriesLocalTimestampAndError) {
  Capture cap;
  SetFormat(Format::Json);
  // Wrap puts its text in front, so "boom" wrapped with "dial" is logged as "dial: boom". The
  // clock is real here, so a pattern checks the shape of the time.
  Root().WithError(Error::New("boom").Wrap("dial")).Info("x");
  auto records = cap.Records();
  ASSERT_EQ(records.size(), 1u);
  static const std::regex re(
      R"(\{"error":"dial: boom","level":"info","msg":"x","time":"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"\}\n)");
  EXPECT_TRUE(std::regex_match(records[0], re)) << records[0];
}

TEST(Logger, OptionalFieldIsNullWhenAbsent) {
  EXPECT_EQ(FormatJson(Level::Info, "m", kTime, Root().WithOpt("a", std::nullopt).WithOpt("b", "x").Fields()),
            "{\"a\":null,\"b\":\"x\",\"level\":\"info\",\"msg\":\"m\",\"time\":\"2024/03/05 14:07:09\"}\n");
}

// Many threads logging at once must produce whole lines on the real file descriptor, never
// pieces of two records in one line.
TEST(Logger, OneWritePerRecordUnderConcurrency) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/zephlin-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error so that it can be put back before the checks; their failure
  // messages would otherwise go into the file.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
  SetColour(false);
  SetFormat(Format::Json);

  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const std::string payload(3000, 'x');  // long enough that split writes would show
  {
    // The inner block ends by destroying the vector, and each jthread joins in its destructor. All
    // records are thus written before standard error is switched back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kRecords; ++i) Root().With("t", t).With("i", i).With("p", payload).Info("record");
      });
    }
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  SetFormat(Format::Text);
  SetColour(std::nullopt);

  std::string content;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  // fd shares its file offset with the duplicate that was written to, so without the rewind above
  // this loop would start at the end and read nothing.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);

  // Captures the record number first and the thread number second, following the sorted keys. The
  // thread is matched by one digit, so kThreads must not exceed 10.
  static const std::regex line_re(
      R"(\{"i":(\d+),"level":"info","msg":"record","p":"x{3000}","t":(\d),"time":"[0-9/: ]{19}"\})");
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated record";
    std::string line = content.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 200);
    // Stored as (thread, record), with the two captures swapped.
    seen.emplace(std::stoi(m[2]), std::stoi(m[1]));
    start = end + 1;
  }
  // 8 threads times 400 records give 3200 distinct pairs, so a lost record shows even when all the
  // lines present are well formed.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

TEST(LoggerDeathTest, FatalWritesTheRecordAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the settings it changes do not reach later tests.
  // The pattern is matched against what the child writes to standard error.
  EXPECT_EXIT(
      {
        SetColour(false);
        SetFormat(Format::Json);
        Root().With("port", 80).Fatal("listen tcp :80: bind: address already in use");
      },
      ::testing::ExitedWithCode(1),
      R"(\{"level":"fatal","msg":"listen tcp :80: bind: address already in use","port":80,"time":"[^"]+"\})");
}

TEST(LoggerDeathTest, FatalKeepsWhatWasPrintedToStandardOutput) {
  // Forked at the statement, so the child writes into the file made here.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Standard output is a file, so stdio buffers it; the line must survive the fatal exit.
  char path[] = "/tmp/zephlin-stdout-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EXIT(
      {
        ::dup2(fd, STDOUT_FILENO);
        std::fputs("Token read from environment variable.\n", stdout);
        Fatal("stop");
      },
      ::testing::ExitedWithCode(1), "stop");
  std::string content(256, '\0');
  // Reads from offset 0 explicitly: the forked child shares the offset of fd and has moved it by
  // writing.
  ssize_t n = ::pread(fd, content.data(), content.size(), 0);
  ::close(fd);
  ::unlink(path);
  // Must stop on -1 too, since the cast below would turn it into a huge size.
  ASSERT_GT(n, 0);
  content.resize(static_cast<size_t>(n));
  EXPECT_EQ(content, "Token read from environment variable.\n");
}


// Buffered records reach standard error however the process ends, and in order.
TEST(LoggerDeathTest, BufferedRecordsSurviveEveryWayOfEnding) {
  // Forked at the statement, so the child writes into the file made here.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    void (*end)();
    int exitCode;  // when it exits
    int signal;    // when a signal ends it
    const char* last;  // the record after the numbered ones, if any
  };
  // A nonzero signal selects the check by signal; otherwise exitCode is compared. Only the fatal
  // row adds a record of its own after the numbered ones.
  const Case cases[] = {
      {"exit", [] { std::exit(0); }, 0, 0, nullptr},
      {"fatal", [] { Fatal("the end"); }, 1, 0, "the end"},
      {"SIGTERM", [] { std::raise(SIGTERM); }, 0, SIGTERM, nullptr},
      {"SIGINT", [] { std::raise(SIGINT); }, 0, SIGINT, nullptr},
  };
  constexpr int kRecords = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/zephlin-log-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Runs in the child alone. Nothing flushes explicitly between the loop and c.end(), so records
    // still buffered have to be written by the way the process ends.
    auto child = [&] {
      ::dup2(fd, STDERR_FILENO);
      SetColour(false);
      SetBuffered(true);
      for (int i = 0; i < kRecords; ++i) Root().With("i", i).Info("record");
      c.end();
    };
    if (c.signal) {
      EXPECT_EXIT(child(), ::testing::KilledBySignal(c.signal), "");
    } else {
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(c.exitCode), "");
    }
    std::string content;
    char buf[65536];
    for (ssize_t n, off = 0; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) {
      content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    ::unlink(path);
    std::vector<std::string> lines;
    // Takes lines closed by a newline and ignores an unfinished tail, so a record cut off at the
    // end makes the count below fall short.
    for (size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(content.substr(start, end - start));
    }
    // 500 lines, or 501 for the fatal row. A shorter result stops here, before lines[i] could run
    // past the end.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords) + (c.last ? 1 : 0));
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_TRUE(lines[i].ends_with("i=" + std::to_string(i))) << lines[i];
    }
    if (c.last) {
      EXPECT_NE(lines.back().find(c.last), std::string::npos) << lines.back();
    }
  }
}

}  // namespace
}  // namespace zephlin::log
