/*
 * Runs small coroutines on an io_context with LogOnException as the completion handler and checks
 * which log record comes out. Each row carries its own spawn function, because coroutines with and
 * without a result have different types. JsonCapture has to be in place before the spawn and be
 * read after run() returns, since the record is written while the context runs.
 */
#include "log/log_on_exception.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace zephlin::log {
namespace {

namespace asio = boost::asio;

// Collects the records the logger writes as JSON lines; standard error again afterwards.
class JsonCapture {
 public:
  JsonCapture() {
    SetFormat(Format::Json);
    SetSink(
        [](std::string_view record, void* user) {
          // The sink is a plain function with a user pointer, so the object comes back through
          // that pointer and must stay at its address while installed. The view is copied into a
          // string to outlive the call.
          auto* self = static_cast<JsonCapture*>(user);
          std::lock_guard lock(self->mu_);
          self->records_.emplace_back(record);
        },
        this);
  }
  // Detaches the sink first, while the mutex and the vector it uses still exist.
  ~JsonCapture() {
    SetSink(nullptr, nullptr);
    SetFormat(Format::Text);
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

asio::awaitable<void> EndsNormally() { co_return; }
// The unreachable co_return makes this a coroutine. Without it the exception would leave the plain
// call, before co_spawn could pass it to the handler.
asio::awaitable<void> Throws() {
  throw std::runtime_error("boom");
  co_return;
}
asio::awaitable<void> ThrowsNoStdException() {
  throw 42;
  co_return;
}
asio::awaitable<int> ReturnsAValue() { co_return 7; }
asio::awaitable<int> ThrowsInsteadOfAValue() {
  throw std::logic_error("no value");
  co_return 0;
}

// Spawned coroutines with and without a result: only an escaping exception is logged, with the
// exception's text and the task's name; a normal ending, with or without a value, logs nothing.
TEST(LogOnException, LogsOnlyAnEscapingException) {
  struct Case {
    const char* task;
    void (*spawn)(asio::io_context&, const char* task);
    const char* error;  // null: no record
  };
  const Case cases[] = {
      {"normal end", [](asio::io_context& io, const char* t) { asio::co_spawn(io, EndsNormally(), LogOnException(t)); },
       nullptr},
      {"value", [](asio::io_context& io, const char* t) { asio::co_spawn(io, ReturnsAValue(), LogOnException(t)); },
       nullptr},
      {"ping loop", [](asio::io_context& io, const char* t) { asio::co_spawn(io, Throws(), LogOnException(t)); },
       "boom"},
      {"exception instead of a value",
       [](asio::io_context& io, const char* t) { asio::co_spawn(io, ThrowsInsteadOfAValue(), LogOnException(t)); },
       "no value"},
      {"not a std::exception",
       [](asio::io_context& io, const char* t) { asio::co_spawn(io, ThrowsNoStdException(), LogOnException(t)); },
       "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    JsonCapture cap;
    asio::io_context io;
    c.spawn(io, c.task);
    io.run();
    auto records = cap.Records();
    if (!c.error) {
      // The streamed front() is evaluated just when the check fails, so it never touches an empty
      // vector.
      EXPECT_TRUE(records.empty()) << records.front();
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    // JSON members are sorted by key, so error, level and msg open the record and can be matched
    // as a prefix; task comes later and is searched for.
    const std::string head = std::string("{\"error\":\"") + c.error +
                             "\",\"level\":\"error\",\"msg\":\"coroutine ended by an exception\",";
    const std::string task = std::string(",\"task\":\"") + c.task + "\",";
    EXPECT_EQ(records[0].rfind(head, 0), 0u) << records[0];
    EXPECT_NE(records[0].find(task), std::string::npos) << records[0];
  }
}

}  // namespace
}  // namespace zephlin::log
