#pragma once
// The process-wide structured logger: leveled records with named fields, written to standard
// error one whole record per write, or several whole records per write when buffered
// (SetBuffered). Server mode formats records as JSON lines, client mode as
// key=value text lines (coloured when standard error is a terminal).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/error.hpp"

namespace zephlin::log {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level l);
// Parses a level name without regard to case ("warn" and "warning" both give Warning).
std::optional<Level> ParseLevel(std::string_view name);

enum class Format { Json, Text };

// A field value: null (written as null in JSON, empty in text), text, integer, float, bool.
using Value = std::variant<std::nullptr_t, std::string, std::int64_t, double, bool>;
struct Field {
  std::string key;
  Value value;
};

// A logger entry with fields; cheap to copy and safe to share. With* return a new entry.
class Entry {
 public:
  Entry() = default;
  //
  // On a temporary (a chain such as Root().With(a, x).With(b, y)) the fields are added to the
  // temporary's own list when nothing else shares it, instead of copying the list each time.
  template <class V>
  Entry With(std::string key, V&& value) const& {
    return WithValue(std::move(key), ToValue(std::forward<V>(value)));
  }
  template <class V>
  Entry With(std::string key, V&& value) && {
    return std::move(*this).WithValue(std::move(key), ToValue(std::forward<V>(value)));
  }
  // An optional text: written as null when absent.
  Entry WithOpt(std::string key, const std::optional<std::string>& value) const&;
  Entry WithOpt(std::string key, const std::optional<std::string>& value) &&;
  Entry WithValue(std::string key, Value value) const&;
  Entry WithValue(std::string key, Value value) &&;
  // The field "error" with the error's text.
  Entry WithError(const Error& err) const&;
  Entry WithError(const Error& err) &&;

  void Log(Level level, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::Trace, msg); }
  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Warn(std::string_view msg) const { Log(Level::Warning, msg); }
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  // Writes the record, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg) const;
  [[noreturn]] void Panic(std::string_view msg) const;

  const std::vector<Field>& Fields() const;

 private:
  static Value ToValue(std::string value) { return Value(std::move(value)); }
  static Value ToValue(std::string_view value) { return Value(std::string(value)); }
  static Value ToValue(const char* value) { return Value(std::string(value)); }
  static Value ToValue(std::int64_t value) { return Value(value); }
  static Value ToValue(int value) { return Value(std::int64_t{value}); }
  static Value ToValue(double value) { return Value(value); }
  static Value ToValue(bool value) { return Value(value); }

  std::shared_ptr<const std::vector<Field>> fields_;
};

// The root entry of the process-wide logger (no fields).
inline Entry Root() { return Entry(); }
inline void Trace(std::string_view m) { Root().Trace(m); }
inline void Debug(std::string_view m) { Root().Debug(m); }
inline void Info(std::string_view m) { Root().Info(m); }
inline void Warn(std::string_view m) { Root().Warn(m); }
inline void Error(std::string_view m) { Root().Error(m); }
[[noreturn]] inline void Fatal(std::string_view m) { Root().Fatal(m); }

void SetLevel(Level l);
Level GetLevel();
// True when records of this level are written (one relaxed atomic load).
bool Enabled(Level l);
void SetFormat(Format f);
// Forces or forbids the coloured terminal form of the text format (default: when stderr is a tty).
void SetColour(std::optional<bool> colour);

// Off by default: each record is one write to standard error. On (the server and client
// commands), records of level Info and below are gathered and written together, at least every
// 50 ms, before any more severe record, and before the process ends (exit, Fatal, Panic, and
// SIGTERM, SIGINT or SIGHUP while their action is the default). Any thread.
void SetBuffered(bool on);
// Writes the gathered records now. Any thread.
void Flush();

// Where records go; standard error unless a test redirects them. The sink receives one whole
// record (ending in a line feed) per call.
using Sink = void (*)(std::string_view record, void* user);
void SetSink(Sink sink, void* user);

// Formatting, exposed for tests. `time` is the already formatted local time.
std::string FormatJson(Level l, std::string_view msg, std::string_view time, const std::vector<Field>& fields);
// FormatJson's line appended to out.
void AppendJson(std::string& out, Level l, std::string_view msg, std::string_view time,
                const std::vector<Field>& fields);
std::string FormatText(Level l, std::string_view msg, std::string_view time, const std::vector<Field>& fields);
std::string FormatColour(Level l, std::string_view msg, std::string_view time, const std::vector<Field>& fields);
// Local time as "YYYY/MM/DD HH:MM:SS".
std::string LocalTimestamp();
// The same, valid until this thread's next call.
std::string_view CachedTimestamp();
// A text as a double-quoted string with backslash escapes (quotes, backslashes, non-printables).
std::string Quote(std::string_view s);

}  // namespace zephlin::log
