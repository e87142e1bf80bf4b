#include "net/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace zephlin {

namespace {

// Random bytes from the system's source, fetched a page at a time per thread: an identifier
// costs no system call of its own (one getrandom serves 256) and its bytes are the kernel's
// cryptographic ones, as unpredictable as a fresh call would give.
class RandomPool {
 public:
  void Take(unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (used_ == bytes_.size()) Refill();
      out[i] = bytes_[used_++];
    }
  }

 private:
  void Refill() {
    std::size_t got = 0;
    while (got < bytes_.size()) {
      ssize_t r = ::getrandom(bytes_.data() + got, bytes_.size() - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < bytes_.size()) {
      // No getrandom (an old kernel): the standard library's source, which reads the device.
      std::random_device rd;
      for (; got < bytes_.size(); ++got) bytes_[got] = static_cast<unsigned char>(rd());
    }
    used_ = 0;
  }

  std::array<unsigned char, 4096> bytes_{};
  std::size_t used_ = bytes_.size();
};

}  // namespace

UuidHex NewUuidHexDigits() {
  thread_local RandomPool pool;
  std::array<unsigned char, 16> id{};
  pool.Take(id.data(), id.size());
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  UuidHex out;
  std::size_t i = 0;
  for (auto b : id) {
    out.digits[i++] = kHex[(b >> 4) & 0x0F];
    out.digits[i++] = kHex[b & 0x0F];
  }
  return out;
}

std::string NewUuidHex() { return std::string(NewUuidHexDigits().View()); }

}  // namespace zephlin
