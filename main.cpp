#include "cmd/zephlin.hpp"

int main(int argc, char** argv) {
  return zephlin::cmd::Main(ZEPHLIN_VERSION, ZEPHLIN_COMMIT, argc, argv);
}
