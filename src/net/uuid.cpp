#include "net/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace zephlin {

std::string NewUuidHex() {
  // A generator per thread: boost's random_generator is not safe to share between threads.
  thread_local boost::uuids::random_generator gen;
  const boost::uuids::uuid id = gen();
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
