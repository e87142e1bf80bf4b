#include "build_info.hpp"
#include <sys/resource.h>

#include "cli/root_command.hpp"

namespace {

// Every public connection and every upstream connection holds a descriptor; the soft limit that
// many systems start programs with (1024) would cap the server far below what the machine
// allows. Raised to the hard limit; a failure leaves the soft limit as it was.
void RaiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  RaiseOpenFilesLimit();
  return zephlin::cli::Main(ZEPHLIN_VERSION, ZEPHLIN_COMMIT, argc, argv);
}
