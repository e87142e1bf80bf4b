#pragma once
// LogCapture: the process's log records, as JSON lines, for tests that check what was logged.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace zephlin::testing {

// Collects the JSON log records of the process while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetFormat(log::Format::Json);
    log::SetSink(&LogCapture::Sink, this);
  }
  ~LogCapture() { log::SetSink(nullptr, nullptr); }

  // Waits until a record contains every one of the parts; returns it, or "" after maxWait.
  std::string WaitFor(const std::vector<std::string>& parts, std::chrono::steady_clock::duration maxWait) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, maxWait, [&] {
      for (auto& r : records_) {
        if (Matches(r, parts)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t Count(const std::vector<std::string>& parts) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& r : records_) n += Matches(r, parts) ? 1 : 0;
    return n;
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records that contain text.
  std::vector<std::string> With(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& r : records_) {
      if (r.find(text) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  bool Contains(std::string_view text) { return !With(text).empty(); }

 private:
  static bool Matches(const std::string& r, const std::vector<std::string>& parts) {
    for (auto& p : parts) {
      if (r.find(p) == std::string::npos) return false;
    }
    return true;
  }
  static void Sink(std::string_view record, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    {
      std::lock_guard lock(self->mu_);
      self->records_.emplace_back(record);
    }
    self->cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> records_;
};

}  // namespace zephlin::testing
