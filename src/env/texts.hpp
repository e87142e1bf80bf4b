#pragma once
// The fixed texts of the environment helpers: the duration parse errors. Each is joined to the
// quoted input with `+`, so they are C strings.

namespace zephlin::env::texts {

// Error texts
inline constexpr const char* kInvalidDuration = "time: invalid duration ";
inline constexpr const char* kMissingUnit = "time: missing unit in duration ";
inline constexpr const char* kUnknownUnit = "time: unknown unit ";
inline constexpr const char* kInDuration = " in duration ";

}  // namespace zephlin::env::texts
