#pragma once
// The fixed texts of the logger: its own messages, the names of the levels and the names of
// the members every entry carries.

#include <string_view>

namespace zephlin::log::texts {

// Log messages
inline constexpr std::string_view kCoroutineEnded = "coroutine ended by an exception";
inline constexpr std::string_view kUnknownException = "unknown exception";

// Level names (as written in entries and accepted in configuration)
inline constexpr std::string_view kPanic = "panic";
inline constexpr std::string_view kFatal = "fatal";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kWarn = "warn";  // accepted for Warning, never written
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kDebug = "debug";
inline constexpr std::string_view kTrace = "trace";
inline constexpr std::string_view kUnknownLevel = "unknown";

// Member and field names of an entry
inline constexpr std::string_view kLevelKey = "level";
inline constexpr std::string_view kMsgKey = "msg";
inline constexpr std::string_view kTimeKey = "time";
inline constexpr const char* kRenamedFieldPrefix = "fields.";  // a field named like a member
inline constexpr std::string_view kErrorKey = "error";
inline constexpr std::string_view kTaskKey = "task";

}  // namespace zephlin::log::texts
