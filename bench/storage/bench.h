// The two halves of the storage benchmark.
#ifndef BENCH_STORAGE_BENCH_H
#define BENCH_STORAGE_BENCH_H

#include <cstdint>
#include <string>

// Creates a sparse image of size_mib MiB, formats it with 64 MiB clusters
// and fills every data cluster with segments of 128 to 384 KiB. Returns 0.
int bench_make(const std::string &path, uint64_t size_mib);

// Lists and reads every segment of every cluster with a 3 MiB buffer and
// prints the figures. Returns 0.
int bench_read(const std::string &path);

double bench_now();

#endif  // BENCH_STORAGE_BENCH_H
