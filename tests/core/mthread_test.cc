/*
 * Covers starting a thread that nobody joins, the refusal of a null routine, and the millisecond
 * tick.
 */
#include "core/mthread.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct job {
  std::atomic<int> done{0};
  std::thread::id ran_on;
};

uint32_t run(void *data) {
  auto *j = static_cast<job *>(data);
  // The id is stored before done is set, and the test reads it only after seeing done as 1, so the
  // plain field needs no lock.
  j->ran_on = std::this_thread::get_id();
  j->done.store(1);
  return 7;
}

TEST(Mthread, StartsADetachedThread) {
  job j;
  EXPECT_NE(mthread_create(run, &j), 0u);
  // There is no handle to join, so the test polls for up to 5000 sleeps of 1 ms.
  for (int i = 0; i < 5000 && j.done.load() == 0; ++i) usleep(1000);
  ASSERT_EQ(j.done.load(), 1);
  EXPECT_NE(j.ran_on, std::this_thread::get_id());

  testing::internal::CaptureStdout();
  EXPECT_EQ(mthread_create(nullptr, &j), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "err:mthread_create(routine[-], data[-]"),
            std::string::npos);
}

TEST(Mthread, TickNeverGoesBack) {
  uint64_t last = time_tick_ms();
  const uint64_t first = last;
  for (int i = 0; i < 100000; ++i) {
    const uint64_t now = time_tick_ms();
    ASSERT_GE(now, last);
    last = now;
  }
  usleep(20 * 1000);
  EXPECT_GE(time_tick_ms(), first + 20);
}

}  // namespace
