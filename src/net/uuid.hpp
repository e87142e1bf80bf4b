#pragma once
// Random identifiers for requests and tunnel clients.

#include <array>
#include <string>
#include <string_view>

namespace zephlin {

// A fresh random version-4 UUID as 32 lowercase hex digits. Any thread.
std::string NewUuidHex();

// The same, in a fixed array (no allocation).
struct UuidHex {
  std::array<char, 32> digits;
  std::string_view View() const { return {digits.data(), digits.size()}; }
};
UuidHex NewUuidHexDigits();

}  // namespace zephlin
