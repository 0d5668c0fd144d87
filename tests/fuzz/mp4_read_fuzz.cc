// Arbitrary bytes as an MP4 file: the reader parses the box tree and fetches
// the codec configuration. Any input must be refused or read without a
// fault, and everything released.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/mp4_lib.h"

namespace {
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The log goes to stdout: keep it formatted (its arguments are part of
  // what is checked) but out of the way.
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, 1);
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_path = std::string(dir) + "/fuzz_mp4_read." + std::to_string(getpid()) + ".mp4";
  atexit([] { remove(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *fp = fopen(g_path.c_str(), "wb");
  if (fp == nullptr) abort();
  if (size != 0 && fwrite(data, 1, size, fp) != size) abort();
  fclose(fp);
  mp4_file *f = mp4_file_create(g_path.c_str(), "rb", 2);
  if (f != nullptr && mp4_file_destroy(f) != 0) abort();
  return 0;
}
