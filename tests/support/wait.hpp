#pragma once
// How long a test waits for what it expects, and polling for state that has no signal of its own.
// Header-only and free of the project's libraries, so every test (the multiplexer's included) can
// use it without linking a layer above its own.

#include <algorithm>
#include <chrono>
#include <thread>

namespace zephlin::testing {

// The longest any single wait in the tests may take. Waits end as soon as what they wait for
// happens, so this only bounds how long a broken test hangs before it fails.
inline constexpr auto kMaxWait = std::chrono::seconds(20);

// Polls cond until it holds or maxWait passes, for state that changes without anything the test
// could await (a count that drops after an answer was written). True when cond held. The first
// polls follow each other closely and the pauses grow to a few milliseconds, so a condition that
// is nearly there costs no fixed delay and a slow one does not spin.
template <class Cond>
bool Eventually(Cond&& cond, std::chrono::steady_clock::duration maxWait = kMaxWait) {
  const auto deadline = std::chrono::steady_clock::now() + maxWait;
  auto pause = std::chrono::microseconds(100);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zephlin::testing
