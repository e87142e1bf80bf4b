#include "build_info.hpp"
#include <malloc.h>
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

// glibc hands the free top of a thread's heap back to the system once it passes 128 KiB at
// first, and grows the heap again at the next burst: read buffers of 32 and 64 KiB taken and
// freed by dozens of requests at a time made it do both every few requests (a system call and
// fresh pages each time). The top now stays up to 4 MiB, the heap grows 512 KiB at a time, and
// blocks up to 1 MiB come from the heap, as glibc's own threshold would settle at after the
// first large block; larger ones are mapped and unmapped whole.
void TuneMalloc() {
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_TOP_PAD, 512 << 10);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  TuneMalloc();
  RaiseOpenFilesLimit();
  return zephlin::cli::Main(ZEPHLIN_VERSION, ZEPHLIN_COMMIT, argc, argv);
}
