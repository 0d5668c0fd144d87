/*
 * Exercises the operating-system layer inside the running test process: time zone bias and name,
 * the monotonic clock, detached threads, file locks and shared libraries. The zone tests change TZ
 * for the whole process and end by unsetting it, so a value set beforehand is not restored. The
 * lock test forks, because it checks that the lock keeps out another process.
 */
#include "platform/os.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

TEST(Os, ZoneBiasFollowsStandardTime) {
  // POSIX TZ offsets count hours west of Greenwich, so "UTC-8" lies eight hours east and gives
  // -480, while "EST5EDT" gives 5 * 60 = 300.
  setenv("TZ", "UTC-8", 1);
  tzset();
  EXPECT_EQ(os_zone_bias_minutes(), -480);
  setenv("TZ", "EST5EDT", 1);
  tzset();
  EXPECT_EQ(os_zone_bias_minutes(), 300);  // standard time, even in summer
  unsetenv("TZ");
  tzset();
}

// The zone's name as people know it, from TZ (its ':' form too).
TEST(Os, ZoneNameFollowsTz) {
  for (const char *tz : {"America/New_York", ":America/New_York"}) {
    setenv("TZ", tz, 1);
    EXPECT_EQ(os_zone_name(), "America/New_York") << tz;
  }
  unsetenv("TZ");
  EXPECT_FALSE(os_zone_name().empty());
}

TEST(Os, MonotonicNeverGoesBack) {
  uint64_t last = os_monotonic_ms();
  for (int i = 0; i < 10000; ++i) {
    const uint64_t now = os_monotonic_ms();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(Os, DetachedThreadRuns) {
  // Static, because nothing joins the thread: it may still store after the wait below has given up
  // at about one second.
  static std::atomic<int> ran{0};
  const uint64_t id = os_thread_start([](void *p) -> uint32_t {
    static_cast<std::atomic<int> *>(p)->store(1);
    return 0;
  }, &ran);
  EXPECT_NE(id, 0u);
  for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(ran.load(), 1);
}

TEST(Os, FirstByteLockExcludesOtherProcesses) {
  char path[] = "/tmp/os_lock_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  ASSERT_EQ(os_file_lock(fd, true, true), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Opened anew, since the inherited descriptor shares the parent's open file description.
    const int cfd = open(path, O_RDWR);
    // Held by the parent: a non-waiting attempt fails at once.
    _exit(os_file_lock(cfd, true, false) == -1 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(os_file_unlock(fd), 0);
  close(fd);
  unlink(path);
}

TEST(Os, ProgramDirAndLibraries) {
  const std::string dir = os_program_dir();
  // Holds only when the running test binary is named platform_tests.
  EXPECT_EQ(0, access((dir + "/platform_tests").c_str(), X_OK)) << dir;

  std::string why;
  EXPECT_EQ(nullptr, os_library_load(dir + "/no-such-module.so", &why));
  EXPECT_NE(std::string::npos, why.find("no-such-module.so")) << why;

  why.clear();
  void *libm = os_library_load("libm.so.6", &why);
  ASSERT_NE(nullptr, libm) << why;
  EXPECT_NE(nullptr, os_library_symbol(libm, "cos"));
  EXPECT_EQ(nullptr, os_library_symbol(libm, "no_such_symbol"));
}
