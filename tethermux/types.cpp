/*
 * Holds one settings object, created on first call and shared.
 */
#include "tethermux/types.hpp"

namespace zephlin::tethermux {

Settings& GetSettings() {
  static Settings s;
  return s;
}

}  // namespace zephlin::tethermux
