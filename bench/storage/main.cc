// storage_bench make IMAGE MIB | storage_bench read IMAGE
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bench/storage/bench.h"

// Seconds on the monotonic clock, which setting the wall clock does not move; only differences
// between two calls mean anything.
double bench_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The argument count must match exactly; a size that is no number becomes 0.
  if (mode == "make" && argc == 4) return bench_make(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "read" && argc == 3) return bench_read(argv[2]);
  fprintf(stderr, "usage: storage_bench make IMAGE MIB | storage_bench read IMAGE\n");
  return 2;
}
