/*
 * Supplies clocks, zone information, detached threads, file locks and shared-library loading on
 * top of POSIX and Linux calls. Most functions stand alone. The state kept between calls is the
 * one-time zone setup and the largest monotonic time handed out, both usable from several threads.
 */
#include "platform/os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

int64_t os_clock_utc_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int32_t os_zone_bias_minutes() {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  // `timezone` is seconds west of UTC for standard time, which is the bias.
  return static_cast<int32_t>(timezone / 60);
}

std::string os_zone_name() {
  const char *tz = getenv("TZ");
  if (tz != nullptr && *tz == ':') ++tz;
  if (tz != nullptr && *tz != '\0') return tz;
  // The system's zone: /etc/localtime links into the zone database.
  char target[4096];
  const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string link(target, static_cast<size_t>(n));
    const size_t at = link.find("zoneinfo/");
    // The 9 skips "zoneinfo/" itself, so /usr/share/zoneinfo/Europe/Paris yields Europe/Paris.
    if (at != std::string::npos) return link.substr(at + 9);
  }
  return "the local time zone";
}

uint64_t os_monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  static std::atomic<uint64_t> largest{0};
  uint64_t seen = largest.load(std::memory_order_relaxed);
  // Raises the shared maximum to now. A failed exchange reloads seen, so the loop ends once this
  // thread has stored its value or another has stored one at least as large; the larger is
  // returned, and time never steps back between threads.
  while (now > seen && !largest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return now > seen ? now : seen;
}

namespace {
struct thread_start {
  os_thread_routine routine;
  void *data;
};

void *thread_main(void *arg) {
  // The new thread owns the heap block; copying it first lets it be freed before a routine that
  // may run for long.
  thread_start start = *static_cast<thread_start *>(arg);
  delete static_cast<thread_start *>(arg);
  start.routine(start.data);
  return nullptr;
}
}  // namespace

uint64_t os_thread_start(os_thread_routine routine, void *data) {
  auto *start = new thread_start{routine, data};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid{};
  const int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took over the block, so it is freed here. pthread_create returns its error instead
    // of setting errno.
    delete start;
    errno = rc;
    return 0;
  }
  // pthread_t is an opaque handle; its value is unique among live threads
  // and never 0 for a started thread on Linux.
  return static_cast<uint64_t>(tid);
}

static int first_byte_lock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
  } while (rc != 0 && errno == EINTR && wait);
  return rc == 0 ? 0 : -1;
}

int os_file_lock(int fd, bool exclusive, bool wait) {
  return first_byte_lock(fd, exclusive ? F_WRLCK : F_RDLCK, wait);
}

int os_file_unlock(int fd) { return first_byte_lock(fd, F_UNLCK, false); }

// Tied to the open file description, not the process, so a second open of the same file conflicts
// even within one process. Fails at once if the lock is taken.
int os_file_lock_whole(int fd) { return flock(fd, LOCK_EX | LOCK_NB); }

std::string os_program_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

void *os_library_load(const std::string &path, std::string *error) {
  // Local: the object's symbols stay its own and cannot bind the program's.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && error != nullptr) {
    const char *why = dlerror();
    *error = why != nullptr ? why : "unknown";
  }
  return library;
}

void *os_library_symbol(void *library, const char *name) { return dlsym(library, name); }
