#pragma once
// Small helpers for configuration read from environment variables.

#include <chrono>
#include <string_view>
#include <utility>

#include "net/error.hpp"

namespace zephlin::env {

// Parses a duration such as "1s", "1.5s", "-2m30s" or "300ms": an optional sign, then one or
// more decimal numbers, each with an optional fraction and a unit (ns, us, µs, μs, ms, s, m,
// h); "0" alone needs no unit. On failure returns 0 and an error such as
// `time: invalid duration "x"`.
std::pair<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

// Reads the variable `name` (or `defaultValue` when it is unset or empty) as a duration.
std::pair<std::chrono::nanoseconds, Error> Duration(const char* name, std::string_view defaultValue);

// The value of the variable, or defaultValue when it is unset or empty.
std::string_view Get(const char* name, std::string_view defaultValue);

}  // namespace zephlin::env
