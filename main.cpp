#include "build_info.hpp"
#include "cli/root_command.hpp"

int main(int argc, char** argv) {
  return zephlin::cli::Main(ZEPHLIN_VERSION, ZEPHLIN_COMMIT, argc, argv);
}
