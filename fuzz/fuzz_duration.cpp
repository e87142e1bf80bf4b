// The duration parser that reads timeouts from flags and the environment: any text either
// parses or yields zero with an error naming it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "env/env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [d, err] = zephlin::env::ParseDuration(text);
  if (err) {
    if (d.count() != 0 || err.Text().empty()) std::abort();
    return 0;
  }
  // A parsed duration with a leading minus is never positive, and without one never negative.
  if (!text.empty() && text[0] == '-' && d.count() > 0) std::abort();
  if ((text.empty() || (text[0] != '-')) && d.count() < 0) std::abort();
  return 0;
}
