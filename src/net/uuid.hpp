#pragma once
// Random identifiers for requests and tunnel clients.

#include <string>

namespace zephlin {

// A fresh random version-4 UUID as 32 lowercase hex digits. Any thread.
std::string NewUuidHex();

}  // namespace zephlin
