// Appending to the sample tables: one million small samples through the
// writer, and the same number of bare table appends. Prints the mean time
// per sample over each decade; flat figures mean amortised constant time.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/mp4_lib.h"
#include "media/mp4_tree.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ns_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
}

void print_decades(const char *what, const std::vector<double> &at) {
  // at[k]: elapsed ns after 10^(k+4) samples.
  double prev_ns = 0;
  unsigned long prev_n = 0;
  for (size_t k = 0; k < at.size(); ++k) {
    unsigned long n = 10000;
    for (size_t j = 0; j < k; ++j) n *= 10;
    printf("%-8s samples %8lu: %7.1f ns/sample overall, %7.1f ns/sample in (%lu, %lu]\n", what, n, at[k] / n,
           (at[k] - prev_ns) / static_cast<double>(n - prev_n), prev_n, n);
    prev_ns = at[k];
    prev_n = n;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string path = dir + "/bench_mp4_tables." + std::to_string(getpid()) + ".mp4";
  const uint32_t total = 1000000;

  // Through the writer: an audio track of 8-byte frames, 64 ms apart.
  mp4_file *f = mp4_file_create(path.c_str(), "wb", 2);
  const uint8_t config[2] = {0x14, 0x08};
  mp4_aac aac{};
  mp4_aac_add(&aac, mp4_aac_data_new(config, 2));
  mp4_track *t = f != nullptr ? mp4_file_create_track(f, nullptr, &aac, "aac", 3) : nullptr;
  mp4_aac_clear(&aac);
  if (t == nullptr) {
    fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  uint8_t frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<double> at;
  const auto t0 = clock_type::now();
  for (uint32_t i = 1; i <= total; ++i) {
    mp4_sample s{sizeof frame, frame, 0, 64 * i};
    if (mp4_file_write_sample(t, &s) != 0) return 1;
    if (i == 10000 || i == 100000 || i == 1000000) at.push_back(ns_since(t0));
  }
  print_decades("writer", at);
  const auto d0 = clock_type::now();
  const int32_t ret = mp4_file_destroy(f);
  printf("writer   header of %u samples (relocated): %.1f ms, result %d\n", total, ns_since(d0) / 1e6, ret);
  remove(path.c_str());

  // Bare appends to "stsz", "stco" and "stts".
  mp4_box *stsz = nullptr;
  mp4_box *stco = nullptr;
  mp4_box *stts = nullptr;
  if (new_box(&stsz, nullptr, "stsz", 1) != 0 || new_box(&stco, nullptr, "stco", 1) != 0 ||
      new_box(&stts, nullptr, "stts", 1) != 0)
    return 1;
  at.clear();
  const auto b0 = clock_type::now();
  for (uint32_t i = 1; i <= total; ++i) {
    if (set_stsz_box(stsz, 8) != 0 || set_stco_box(stco, 4194304 + 8 * i) != 0 || set_stts_box(stts, 1, 64) != 0)
      return 1;
    if (i == 10000 || i == 100000 || i == 1000000) at.push_back(ns_since(b0));
  }
  print_decades("tables", at);
  mp4_box_free(stsz);
  mp4_box_free(stco);
  mp4_box_free(stts);
  return ret == 0 ? 0 : 1;
}
