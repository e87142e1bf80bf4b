/*
 * Holds the process-wide settings, created on first use and returned by mutable reference.
 */
#include "mux/interfaces.hpp"

namespace zephlin::mux {

Settings& GetSettings() {
  static Settings s;
  return s;
}

}  // namespace zephlin::mux
