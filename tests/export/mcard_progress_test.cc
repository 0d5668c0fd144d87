/*
 * Checks the progress record and cancel level that free functions keep for the whole process. No
 * object is passed, so what one test sets would still be there in the next; each test therefore
 * begins with mcard__progress_reset(). Values go in through the setters and come out in the struct
 * that mcard_progress_get() fills.
 */
#include "export/mcard_progress.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(McardProgress, ResetCountersAndSnapshot) {
  mcard__progress_reset();
  mcard__progress_state(MCARD_STATE_EXPORTING);
  mcard__progress_cards(2);
  // 21 is the length of the text passed, 13 for the serial and 8 for the tail; 15 characters of it
  // are kept.
  mcard__progress_camera("1jfiegerukz3aTOO-LONG", 21, 1, 3);
  mcard__progress_segments(4, 9);
  mcard__progress_bytes(100, 1000);
  mcard__progress_file_written();
  mcard__progress_snapshot_written();
  mcard__progress_recording_skipped();
  mcard__progress_error(std::string(400, 'e').c_str());

  mcard_progress p{};
  mcard_progress_get(&p);
  EXPECT_EQ(p.state, MCARD_STATE_EXPORTING);
  EXPECT_EQ(p.cards_found, 2u);
  EXPECT_STREQ(p.serial, "1jfiegerukz3aTO");  // cut to the field
  EXPECT_EQ(p.cameras_done, 1u);
  EXPECT_EQ(p.cameras_total, 3u);
  EXPECT_EQ(p.segments_total, 9u);
  EXPECT_EQ(p.bytes_done, 100u);
  EXPECT_EQ(p.files_written, 1u);
  EXPECT_EQ(p.snapshots_written, 1u);
  EXPECT_EQ(p.recordings_skipped, 1u);
  EXPECT_EQ(std::string(p.last_error).size(), sizeof p.last_error - 1);

  // Reset has to clear the state, the counts and the error text, or a new job would show those of
  // the last.
  mcard__progress_reset();
  mcard_progress_get(&p);
  EXPECT_EQ(p.state, MCARD_STATE_IDLE);
  EXPECT_EQ(p.files_written, 0u);
  EXPECT_STREQ(p.last_error, "");
}

TEST(McardProgress, CancelLevelsOnlyRise) {
  mcard__progress_reset();
  EXPECT_EQ(mcard_cancel_level(), MCARD_CANCEL_NONE);
  mcard_cancel_request(0);
  EXPECT_EQ(mcard_cancel_level(), MCARD_CANCEL_NONE);
  mcard_cancel_request(MCARD_CANCEL_AFTER_FILE);
  EXPECT_EQ(mcard_cancel_level(), MCARD_CANCEL_AFTER_FILE);
  mcard_cancel_request(MCARD_CANCEL_NOW + 5);
  EXPECT_EQ(mcard_cancel_level(), MCARD_CANCEL_NOW);
  mcard_cancel_request(MCARD_CANCEL_AFTER_FILE);
  EXPECT_EQ(mcard_cancel_level(), MCARD_CANCEL_NOW);
  // Requests cannot lower the level, as the lines above show; reset takes it back to none.
  mcard__progress_reset();
  EXPECT_EQ(mcard_cancel_level(), MCARD_CANCEL_NONE);
}

// Counters bumped from several threads while others read add up.
TEST(McardProgress, ConcurrentCountersAddUp) {
  mcard__progress_reset();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 1000; ++i) mcard__progress_file_written();
    });
  }
  mcard_progress p{};
  for (int i = 0; i < 100; ++i) mcard_progress_get(&p);
  for (auto &w : writers) w.join();
  // Read after the joins, when all 4 times 1000 increments are done; the earlier reads may see any
  // part of them.
  mcard_progress_get(&p);
  EXPECT_EQ(p.files_written, 4000u);
}

}  // namespace
