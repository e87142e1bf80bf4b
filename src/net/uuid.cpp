#include "net/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

#include <openssl/rand.h>

namespace zephlin {

namespace {

// 16 random bytes from OpenSSL's generator: a DRBG per thread, seeded from the system's source
// once and reseeded by OpenSSL on its own schedule, so an identifier costs no system call and
// stays unpredictable. Should OpenSSL fail (it does not once seeded), the system's source
// serves directly.
std::array<unsigned char, 16> RandomBytes() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (std::size_t i = 0; i < b.size(); i += 4) {
      const std::uint32_t v = rd();
      for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  }
  return b;
}

}  // namespace

std::string NewUuidHex() {
  auto id = RandomBytes();
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : id) {
    out.push_back(kHex[(b >> 4) & 0x0F]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace zephlin
