/*
 * Checks the progress record that belongs to one job: the setters fill the object and get() hands
 * back a snapshot to compare. Each test makes its own records, so no reset is needed between them.
 * A second record shows that neither counts nor cancel levels pass from one job to another.
 */
#include "export/engine/mcard_progress.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(McardProgress, CountersAndSnapshot) {
  mcard_job_progress job;
  EXPECT_EQ(job.get().state, MCARD_STATE_IDLE);
  job.state(MCARD_STATE_EXPORTING);
  job.cards(2);
  job.camera("1jfiegerukz3aTOO-LONG", 21, 1, 3);
  job.segments(4, 9);
  job.bytes(100, 1000);
  job.file_written();
  job.snapshot_written();
  // 400 characters are more than last_error holds: the text is expected to be cut, with its
  // terminator in the last byte.
  job.error(std::string(400, 'e').c_str());

  const mcard_progress p = job.get();
  EXPECT_EQ(p.state, MCARD_STATE_EXPORTING);
  EXPECT_EQ(p.cards_found, 2u);
  EXPECT_STREQ(p.serial, "1jfiegerukz3aTO");  // cut to the field
  EXPECT_EQ(p.cameras_done, 1u);
  EXPECT_EQ(p.cameras_total, 3u);
  EXPECT_EQ(p.segments_total, 9u);
  EXPECT_EQ(p.bytes_done, 100u);
  EXPECT_EQ(p.files_written, 1u);
  EXPECT_EQ(p.snapshots_written, 1u);
  EXPECT_EQ(std::string(p.last_error).size(), sizeof p.last_error - 1);
  // Another job's record is its own.
  EXPECT_EQ(mcard_job_progress().get().files_written, 0u);
}

TEST(McardProgress, CancelLevelsOnlyRiseAndStayWithTheirJob) {
  mcard_job_progress job, other;
  EXPECT_EQ(job.cancel_level(), MCARD_CANCEL_NONE);
  job.cancel(0);
  EXPECT_EQ(job.cancel_level(), MCARD_CANCEL_NONE);
  job.cancel(MCARD_CANCEL_AFTER_FILE);
  EXPECT_EQ(job.cancel_level(), MCARD_CANCEL_AFTER_FILE);
  // A level above the highest counts as MCARD_CANCEL_NOW, and the lower request after it changes
  // nothing.
  job.cancel(MCARD_CANCEL_NOW + 5);
  EXPECT_EQ(job.cancel_level(), MCARD_CANCEL_NOW);
  job.cancel(MCARD_CANCEL_AFTER_FILE);
  EXPECT_EQ(job.cancel_level(), MCARD_CANCEL_NOW);
  EXPECT_EQ(other.cancel_level(), MCARD_CANCEL_NONE);
}

// Counters bumped from several threads while others read add up.
TEST(McardProgress, ConcurrentCountersAddUp) {
  mcard_job_progress job;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&job] {
      for (int i = 0; i < 1000; ++i) job.file_written();
    });
  }
  // These results are dropped; the reads are only there to overlap the writers. The total, 4 times
  // 1000, is exact only after the joins.
  for (int i = 0; i < 100; ++i) job.get();
  for (auto &w : writers) w.join();
  EXPECT_EQ(job.get().files_written, 4000u);
}

}  // namespace
