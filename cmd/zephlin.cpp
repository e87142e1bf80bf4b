/*
 * Supplies a command entry point that ignores its arguments and returns 0.
 */
#include "cmd/zephlin.hpp"

namespace zephlin::cmd {
int Main(const std::string&, const std::string&, int, char**) { return 0; }
}  // namespace zephlin::cmd
