#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "log/texts.hpp"
namespace zephlin::log {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<int> g_format{static_cast<int>(Format::Text)};
std::atomic<int> g_colour{-1};  // -1: decide by isatty
// Held for a whole write, so that records of different threads do not mix. It is not recursive: a
// sink, which WriteAll calls under it, must not log or call Flush.
std::mutex g_write_mu;
Sink g_sink = nullptr;
void* g_sink_user = nullptr;

const std::vector<Field>& NoFields() {
  static const std::vector<Field> none;
  return none;
}

// With SetBuffered(true), records of Info and below are gathered here and written together, at least every
// kFlushInterval (by the flusher thread), when the buffer holds kFlushBytes, before any more
// severe record (which is written at once), and before the process ends: at exit, on Fatal and
// Panic, and on a terminating signal whose action was the default. Guarded by g_write_mu.
constexpr auto kFlushInterval = std::chrono::milliseconds(50);
constexpr std::size_t kFlushBytes = 64 * 1024;
// A thread's line buffer keeps up to this much room between lines.
constexpr std::size_t kKeptLineCapacity = 4096;
struct Pending {
  std::string text;
  std::condition_variable cv;
};
// Never destroyed: the detached flusher may still wait on it while the process ends.
Pending& g_pendingState = *new Pending;
std::string& g_pending = g_pendingState.text;
std::condition_variable& g_pending_cv = g_pendingState.cv;
bool g_buffered = false;  // SetBuffered
bool g_direct = false;    // after exit began: every record is written at once
bool g_flusher_started = false;

// write(2) may take only part of the bytes or be interrupted by a signal, so the loop goes on with
// the rest. On other errors the remaining bytes are dropped without a report to the caller.
void WriteFd(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// With g_write_mu held.
void FlushLocked() {
  if (g_pending.empty()) return;
  WriteFd(g_pending);
  g_pending.clear();
}

// From here on nothing may wait in the buffer, as the flusher may not get another round before the
// process ends. g_direct makes later records, such as those of static destructors, go out at once.
void FlushAtExit() {
  std::lock_guard lock(g_write_mu);
  FlushLocked();
  g_direct = true;
}

// A terminating signal ends the process without exit handlers: the gathered records go out
// first (when no thread is inside the logger; write(2) is safe in a handler), then the signal
// takes its default action.
void FlushOnSignal(int sig) {
  if (g_write_mu.try_lock()) {
    FlushLocked();
    g_write_mu.unlock();
  }
  std::signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so the raised one stays pending and ends the
  // process once the handler returns, with the status of a death by that signal.
  std::raise(sig);
}

void InstallSignalFlush(int sig) {
  struct sigaction old {};
  // A signal the program already handles or ignores is left alone: SIGHUP ignored under nohup
  // stays ignored.
  if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = FlushOnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  ::sigaction(sig, &sa, nullptr);
}

// With g_write_mu held: the first gathered record starts the flusher.
void StartFlusherLocked() {
  if (g_flusher_started) return;
  g_flusher_started = true;
  // Exit handlers run in reverse order of registration, so those registered before the first
  // gathered record run after FlushAtExit, and what they log is written directly.
  std::atexit(FlushAtExit);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) InstallSignalFlush(sig);
  // Detached: it only ever sleeps or writes under the lock, and must not delay the end.
  std::thread([] {
    std::unique_lock lock(g_write_mu);
    for (;;) {
      // The first wait sleeps while there is nothing to write. The second holds the first record
      // back for up to 50 ms so that others can join it. Both release the mutex while waiting, so
      // other threads can log meanwhile.
      g_pending_cv.wait(lock, [] { return !g_pending.empty(); });
      g_pending_cv.wait_for(lock, kFlushInterval, [] { return g_pending.empty(); });
      FlushLocked();
    }
  }).detach();
}

void WriteAll(std::string_view s, Level level) {
  std::lock_guard lock(g_write_mu);
  if (g_sink) {
    g_sink(s, g_sink_user);
    return;
  }
  // Info is 4 and Warning is 3, so a warning takes this path: the gathered records go out first,
  // then the warning, which keeps the log in order.
  if (!g_buffered || g_direct || level < Level::Info) {
    FlushLocked();
    WriteFd(s);
    return;
  }
  StartFlusherLocked();
  const bool wasEmpty = g_pending.empty();
  g_pending.append(s);
  if (g_pending.size() >= kFlushBytes) {
    FlushLocked();
  } else if (wasEmpty) {
    // Only the step from empty to non-empty needs a wake-up: with text already gathered, the
    // flusher is in its timed wait, or about to be, and writes the later records too.
    g_pending_cv.notify_one();
  }
}

// Decodes one UTF-8 sequence at the front of s: its code point and length, or length 0 when
// the bytes are not valid UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The high bits of the first byte give the length: 0xc3 >> 5 is 6, so two bytes. A continuation
  // byte such as 0x80 fits no pattern and gives 0. s must not be empty.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || len > s.size()) return {0, 0};
  if (len == 1) return {b0, 1};
  char32_t cp = b0 & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return {0, 0};
    // Each further byte adds six bits. For c3 a9 the first byte leaves 0x03, and 0x03 << 6 | 0x29
    // gives 0xe9.
    cp = (cp << 6) | (b & 0x3f);
  }
  // The smallest code point each length may carry, indexed by len. The overlong form c0 80 decodes
  // to 0, below 0x80, and is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, len};
}

// Printable ASCII that a JSON string holds as it is (the HTML-sensitive < > & are escaped too).
constexpr bool IsPlainJsonChar(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// JSON text that any parser accepts: bytes that are not UTF-8 become U+FFFD, and the two
// JavaScript line separators are escaped along with < > & (safe inside HTML).
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    // A run of characters that stand for themselves goes in at once.
    std::size_t plain = 0;
    while (plain < s.size() && IsPlainJsonChar(static_cast<unsigned char>(s[plain]))) ++plain;
    out.append(s.data(), plain);
    s.remove_prefix(plain);
    if (s.empty()) break;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      auto [cp, len] = DecodeUtf8(s);
      if (len == 0) {
        out += "\\ufffd";
        s.remove_prefix(1);
      } else {
        if (cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(0, len));
        }
        s.remove_prefix(len);
      }
      continue;
    }
    s.remove_prefix(1);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

void AppendJsonValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no literal for these; a string keeps the line parseable.
          if (std::isnan(x)) {
            out += "\"NaN\"";
          } else if (std::isinf(x)) {
            out += x > 0 ? "\"+Inf\"" : "\"-Inf\"";
          } else {
            out += fmt::format("{}", x);
          }
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

// An empty text needs no quotes and leaves nothing after the equals sign. A space or colon asks
// for quotes, so a time from LocalTimestamp is quoted.
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
          c == '+'))
      return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

// A field named like one of the fixed members is kept under "fields.<name>" instead of being
// dropped or doubling the member.
bool IsFixedKey(std::string_view key) {
  return key == texts::kLevelKey || key == texts::kMsgKey || key == texts::kTimeKey;
}

std::string_view MemberKey(const Field& f, std::string& storage) {
  if (IsFixedKey(f.key)) {
    storage = texts::kRenamedFieldPrefix + f.key;
    return storage;
  }
  return f.key;
}

// A stable sort for the handful of members of a line: std::stable_sort takes a temporary
// buffer from the heap on every call.
template <class It, class Less>
void SortFew(It first, It last, Less less) {
  for (It i = first; i != last; ++i) {
    for (It j = i; j != first && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
  }
}

// A line's fields, sorted by key; lines rarely carry more than a handful.
using SortedList = boost::container::small_vector<const Field*, 12>;

SortedList SortedFields(const std::vector<Field>& fields) {
  SortedList sorted;
  sorted.reserve(fields.size());
  // A later With of the same key replaces the earlier one.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    bool seen = std::any_of(sorted.begin(), sorted.end(),
                            [&](const Field* f) { return f->key == it->key; });
    if (!seen) sorted.push_back(&*it);
  }
  SortFew(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

bool UseColour() {
  int c = g_colour.load(std::memory_order_relaxed);
  if (c >= 0) return c == 1;
  static const bool tty = ::isatty(STDERR_FILENO) == 1;
  return tty;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return texts::kPanic;
    case Level::Fatal: return texts::kFatal;
    case Level::Error: return texts::kError;
    case Level::Warning: return texts::kWarning;
    case Level::Info: return texts::kInfo;
    case Level::Debug: return texts::kDebug;
    case Level::Trace: return texts::kTrace;
  }
  return texts::kUnknownLevel;
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == texts::kPanic) return Level::Panic;
  if (lower == texts::kFatal) return Level::Fatal;
  if (lower == texts::kError) return Level::Error;
  if (lower == texts::kWarn || lower == texts::kWarning) return Level::Warning;
  if (lower == texts::kInfo) return Level::Info;
  if (lower == texts::kDebug) return Level::Debug;
  if (lower == texts::kTrace) return Level::Trace;
  return std::nullopt;
}

// Made for the text formats, not for JSON: a byte that is not UTF-8 stays visible as \xff, where
// AppendJsonString would replace it, and \a, \v and \x are not JSON escapes.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      auto [cp, len] = DecodeUtf8(s);
      if (len == 0) {
        out += fmt::format("\\x{:02x}", c);
        s.remove_prefix(1);
      } else {
        // C1 controls and the Unicode line/paragraph separators are not printable.
        if (cp < 0xa0 || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(0, len));
        }
        s.remove_prefix(len);
      }
      continue;
    }
    s.remove_prefix(1);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string LocalTimestamp() { return std::string(CachedTimestamp()); }

// The timestamp of this second, made once per second and thread.
std::string_view CachedTimestamp() {
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    last = now;
  }
  return {buf, len};
}

std::string FormatJson(Level l, std::string_view msg, std::string_view time,
                       const std::vector<Field>& fields) {
  std::string out;
  AppendJson(out, l, msg, time, fields);
  return out;
}

void AppendJson(std::string& out, Level l, std::string_view msg, std::string_view time,
                const std::vector<Field>& fields) {
  struct Member {
    std::string_view key;
    const Value* value;
    std::string_view text;
  };
  auto sorted = SortedFields(fields);
  // Fields named like the fixed members are renamed; a line rarely has one.
  std::vector<std::string> renamed;
  if (std::any_of(sorted.begin(), sorted.end(), [](const Field* f) { return IsFixedKey(f->key); })) {
    renamed.resize(sorted.size());
  }
  boost::container::small_vector<Member, 16> members;
  members.reserve(sorted.size() + 3);
  for (size_t i = 0; i < sorted.size(); ++i) {
    std::string_view key = sorted[i]->key;
    if (!renamed.empty()) key = MemberKey(*sorted[i], renamed[i]);
    members.push_back({key, &sorted[i]->value, {}});
  }
  members.push_back({texts::kLevelKey, nullptr, LevelName(l)});
  members.push_back({texts::kMsgKey, nullptr, msg});
  members.push_back({texts::kTimeKey, nullptr, time});
  SortFew(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  out.reserve(out.size() + 64 + msg.size() + 32 * members.size());
  out.push_back('{');
  bool first = true;
  for (auto& m : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, m.key);
    out.push_back(':');
    if (m.value) {
      AppendJsonValue(out, *m.value);
    } else {
      AppendJsonString(out, m.text);
    }
  }
  out += "}\n";
}

std::string FormatText(Level l, std::string_view msg, std::string_view time,
                       const std::vector<Field>& fields) {
  std::string out;
  out.reserve(64 + msg.size());
  out += "time=";
  AppendTextValue(out, time);
  out += " level=";
  out += LevelName(l);
  out += " msg=";
  AppendTextValue(out, msg);
  for (auto* f : SortedFields(fields)) {
    std::string storage;
    out.push_back(' ');
    out += MemberKey(*f, storage);
    out.push_back('=');
    AppendTextValue(out, ValueText(f->value));
  }
  out.push_back('\n');
  return out;
}

std::string FormatColour(Level l, std::string_view msg, std::string_view time,
                         const std::vector<Field>& fields) {
  int colour = 36;
  switch (l) {
    case Level::Debug:
    case Level::Trace: colour = 37; break;
    case Level::Warning: colour = 33; break;
    case Level::Error:
    case Level::Fatal:
    case Level::Panic: colour = 31; break;
    default: break;
  }
  // Cut to four letters so that what follows lines up: warning shows as WARN, error as ERRO.
  std::string name(LevelName(l).substr(0, 4));
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The message is padded to 44 columns, and a longer one is not cut. The fixed members have no
  // keys in this form, so a field called msg needs no renaming.
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44}", colour, name, time, msg);
  for (auto* f : SortedFields(fields)) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, f->key);
    AppendTextValue(out, ValueText(f->value));
  }
  out.push_back('\n');
  return out;
}

Entry Entry::WithValue(std::string key, Value value) const& {
  const auto& fields = Fields();
  auto next = std::make_shared<std::vector<Field>>();
  // Room for the few fields a chain usually adds after this one.
  next->reserve(fields.size() + 4);
  next->insert(next->end(), fields.begin(), fields.end());
  next->push_back(Field{std::move(key), std::move(value)});
  Entry e;
  e.fields_ = std::move(next);
  return e;
}

Entry Entry::WithValue(std::string key, Value value) && {
  if (fields_ && fields_.use_count() == 1) {
    // Ours alone, and made as a non-const vector by the overload above.
    const_cast<std::vector<Field>&>(*fields_).push_back(Field{std::move(key), std::move(value)});
    return std::move(*this);
  }
  return static_cast<const Entry&>(*this).WithValue(std::move(key), std::move(value));
}

Entry Entry::WithOpt(std::string key, const std::optional<std::string>& value) const& {
  return WithValue(std::move(key), value ? Value(*value) : Value(nullptr));
}

Entry Entry::WithOpt(std::string key, const std::optional<std::string>& value) && {
  return std::move(*this).WithValue(std::move(key), value ? Value(*value) : Value(nullptr));
}

Entry Entry::WithError(const zephlin::Error& err) const& {
  return WithValue(std::string(texts::kErrorKey), Value(err.Text()));
}

Entry Entry::WithError(const zephlin::Error& err) && {
  return std::move(*this).WithValue(std::string(texts::kErrorKey), Value(err.Text()));
}

const std::vector<Field>& Entry::Fields() const { return fields_ ? *fields_ : NoFields(); }

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  const auto time = CachedTimestamp();
  if (static_cast<Format>(g_format.load(std::memory_order_relaxed)) == Format::Json) {
    // The line is made in this thread's buffer, which keeps its room from line to line.
    thread_local std::string line;
    line.clear();
    AppendJson(line, level, msg, time, Fields());
    WriteAll(line, level);
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
    return;
  }
  std::string record;
  if (UseColour()) {
    record = FormatColour(level, msg, time, Fields());
  } else {
    record = FormatText(level, msg, time, Fields());
  }
  WriteAll(record, level);
}

void Entry::Fatal(std::string_view msg) const {
  Log(Level::Fatal, msg);
  // Lines already printed to standard output must not be lost; no destructors run, other
  // threads may still be using what they would destroy.
  std::fflush(nullptr);
  ::_exit(1);
}

void Entry::Panic(std::string_view msg) const {
  Log(Level::Panic, msg);
  // abort runs no exit handlers and raises SIGABRT, for which no flush handler is installed here,
  // so whatever is still gathered has to go out now.
  Flush();
  std::abort();
}

void SetLevel(Level l) { g_level.store(static_cast<int>(l), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
// Smaller numbers are more severe. At level Info (4) a Warning (3) passes and Debug (5) does not.
bool Enabled(Level l) {
  return static_cast<int>(l) <= g_level.load(std::memory_order_relaxed);
}
void SetFormat(Format f) { g_format.store(static_cast<int>(f), std::memory_order_relaxed); }
void SetColour(std::optional<bool> colour) {
  g_colour.store(colour ? (*colour ? 1 : 0) : -1, std::memory_order_relaxed);
}
void SetBuffered(bool on) {
  std::lock_guard lock(g_write_mu);
  if (!on) FlushLocked();
  g_buffered = on;
}

void Flush() {
  std::lock_guard lock(g_write_mu);
  FlushLocked();
}

void SetSink(Sink sink, void* user) {
  std::lock_guard lock(g_write_mu);
  // Records gathered before the change still go to standard error. The sink and its user pointer
  // then change under one lock, so WriteAll cannot call a sink with another one's pointer.
  FlushLocked();
  g_sink = sink;
  g_sink_user = user;
}

}  // namespace zephlin::log
