#pragma once
// The memory the process holds, for tests that bound its growth.

#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
#define ZEPHLIN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEPHLIN_TEST_ASAN 1
#endif
#endif
#ifdef ZEPHLIN_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace zephlin::test {

// Whether growth over many rounds says anything: under AddressSanitizer every allocation's stack
// is kept for good and blocks carry red zones, so a bound fit for the release build does not hold
// (LeakSanitizer checks those builds for what was never freed instead).
#ifdef ZEPHLIN_TEST_ASAN
inline constexpr bool kRssGrowthMeaningful = false;
#else
inline constexpr bool kRssGrowthMeaningful = true;
#endif

// Resident bytes. AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB before
// reusing them, which would count every buffer freed meanwhile; it is emptied first.
inline std::size_t RssBytes() {
#ifdef ZEPHLIN_TEST_ASAN
  __sanitizer_purge_allocator();
#endif
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace zephlin::test
