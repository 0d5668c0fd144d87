#include "export/select/mcard_select.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Runs the test body in a time zone with summer time.
class McardSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    saved_ = tz != nullptr ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

constexpr uint64_t kMin = 60000;
// 2024-03-05 00:00:00 UTC
constexpr uint64_t kDayUtc = 1709596800000ull;

TEST_F(McardSelect, TimesAreLocalAndADayAloneAsAnEndTakesTheWholeDay) {
  struct {
    const char *text;
    bool end;
    int rc;
    uint64_t ms;
  } const cases[] = {
      {"2024-03-05", false, 0, kDayUtc - 60 * kMin},  // CET is UTC+1
      {"2024-03-05", true, 0, kDayUtc + 23 * 60 * kMin},
      {"2024-03-05 15:08", false, 0, kDayUtc + (14 * 60 + 8) * kMin},
      {"2024-03-05 15:08:09", true, 0, kDayUtc + (14 * 60 + 8) * kMin + 9000},
      {"2024-03-05T15:08:09", false, 0, kDayUtc + (14 * 60 + 8) * kMin + 9000},
      {"2024-07-01 12:00", false, 0, 1719828000000ull},  // CEST, UTC+2
      {"2024-02-29", true, 0, 1709247600000ull},         // leap day: ends 1 March 00:00 CET
      {"2024-12-31", true, 0, 1735686000000ull},         // ends at the new year
      {"2023-02-29", false, -1, 0},
      {"2024-04-31", false, -1, 0},
      {"2024-13-01", false, -1, 0},
      {"2024-3-5", false, -1, 0},
      {"2024-03-05 24:00", false, -1, 0},
      {"2024-03-05 15:60", false, -1, 0},
      {"2024-03-05 15:08:60", false, -1, 0},
      {"2024-03-05 15", false, -1, 0},
      {"2024-03-05 15:08:09 ", false, -1, 0},
      {"2024-03-05  15:08", false, -1, 0},
      {"", false, -1, 0},
      {"yesterday", false, -1, 0},
      // Clocks forward on 2024-03-31 at 02:00 CET, back on 2024-10-27 at
      // 03:00 CEST: a skipped time is refused, a repeated one needs its
      // offset or UTC; a day is its first instant.
      {"2024-03-31 02:30", false, -1, 0},
      {"2024-03-31 03:00", false, 0, 1711846800000ull},
      {"2024-10-27 02:30", false, -1, 0},
      {"2024-10-27 02:30+02:00", false, 0, 1729989000000ull},
      {"2024-10-27T02:30+0100", false, 0, 1729992600000ull},
      {"2024-10-27T00:30Z", false, 0, 1729989000000ull},
      {"2024-10-27 02:30:00-14:00", true, 0, 1730046600000ull},
      {"2024-10-27 02:30+14:30", false, -1, 0},
      {"2024-10-27Z", false, -1, 0},
      {"2024-10-27 02:30Z ", false, -1, 0},
      {"2024-10-27", true, 0, 1730070000000ull},  // a day of 25 hours
      {"2024-03-31", true, 0, 1711922400000ull},  // and one of 23
  };
  for (const auto &c : cases) {
    uint64_t ms = 0;
    std::string why;
    EXPECT_EQ(mcard_time_parse(c.text, c.end, &ms, &why), c.rc) << c.text;
    EXPECT_EQ(why.empty(), c.rc == 0) << c.text << ": " << why;
    if (c.rc == 0) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

// Each fault has its own sentence, and the two clock changes say what
// happened and how to say which time is meant.
TEST_F(McardSelect, ARefusedTimeSaysWhy) {
  const std::string zone = "CET-1CEST,M3.5.0,M10.5.0/3";
  const std::pair<const char *, std::string> cases[] = {
      {"2024-02-30", "2024-02-30: February 2024 has 29 days."},
      {"2023-02-29 10:00", "2023-02-29: February 2023 has 28 days."},
      {"2024-13-01", "2024-13-01: there is no month 13."},
      {"2024-03-05 24:00", "'2024-03-05 24:00': there is no hour 24 (00 to 23)."},
      {"2024-03-05 15:60", "'2024-03-05 15:60': minutes and seconds run from 00 to 59."},
      {"5 March", "'5 March' is not a time such as '2024-03-05 14:00' (YYYY-MM-DD[ HH:MM[:SS]])."},
      {"2024-03-31 02:30", "2024-03-31 02:30 does not exist in " + zone + " (clocks went from 02:00 to 03:00)."},
      {"2024-10-27 02:30", "2024-10-27 02:30 occurs twice in " + zone +
                               ": give 2024-10-27 02:30+02:00 (the first) or 2024-10-27 02:30+01:00 (the second)."},
  };
  for (const auto &c : cases) {
    uint64_t ms = 0;
    std::string why;
    EXPECT_EQ(mcard_time_parse(c.first, false, &ms, &why), -1) << c.first;
    EXPECT_EQ(why, c.second);
  }
}

// A printed time carries its offset on the day the clocks go back, from
// its first instant to its last; the ISO form always does.
TEST_F(McardSelect, PrintedTimesAreOneInstant) {
  EXPECT_EQ(mcard_local_time(1729989000000ull), "2024-10-27 02:30:00+02:00");
  EXPECT_EQ(mcard_local_time(1729992600000ull), "2024-10-27 02:30:00+01:00");
  EXPECT_EQ(mcard_local_time(1729996200000ull), "2024-10-27 03:30:00+01:00");
  EXPECT_EQ(mcard_local_time(1729980000000ull), "2024-10-27 00:00:00+02:00");
  EXPECT_EQ(mcard_local_time(1730069999000ull), "2024-10-27 23:59:59+01:00");
  EXPECT_EQ(mcard_local_time(1730070000000ull), "2024-10-28 00:00:00");
  EXPECT_EQ(mcard_local_time(1729979999000ull), "2024-10-26 23:59:59");
  EXPECT_EQ(mcard_local_time(1711846800000ull), "2024-03-31 03:00:00");  // forward: nothing repeats
  EXPECT_EQ(mcard_local_time(kDayUtc), "2024-03-05 01:00:00");
  EXPECT_EQ(mcard_iso_time(kDayUtc), "2024-03-05T01:00:00+01:00");
  EXPECT_EQ(mcard_iso_time(1729992600000ull), "2024-10-27T02:30:00+01:00");
}

std::vector<mcard_seg_ref> segments(const std::vector<std::pair<uint64_t, uint64_t>> &times) {
  std::vector<mcard_seg_ref> out;
  for (size_t i = 0; i < times.size(); ++i) {
    out.push_back(mcard_seg_ref{7, static_cast<uint32_t>(i), times[i].first, times[i].second, 1000});
  }
  return out;
}

// Continuous segments of seg_min minutes each from start.
std::vector<std::pair<uint64_t, uint64_t>> run(uint64_t start, int count, uint64_t seg_min) {
  std::vector<std::pair<uint64_t, uint64_t>> t;
  for (int i = 0; i < count; ++i) t.push_back({start + i * seg_min * kMin, start + (i + 1) * seg_min * kMin});
  return t;
}

// Files: a gap of more than 30 seconds (or a segment starting before the
// previous end) starts a new file, and so does reaching 30 minutes;
// recordings only split at gaps.
TEST_F(McardSelect, FilesSplitAtGapsAndThirtyMinutesRecordingsAtGapsOnly) {
  const uint64_t t0 = kDayUtc;
  struct {
    const char *what;
    std::vector<std::pair<uint64_t, uint64_t>> times;
    std::vector<size_t> file_counts;  // segments per planned file
    std::vector<size_t> recording_counts;
  } const cases[] = {
      {"20 s gap", {{t0, t0 + 10 * kMin}, {t0 + 10 * kMin + 20000, t0 + 20 * kMin + 20000}}, {2}, {2}},
      {"31 s gap", {{t0, t0 + 10 * kMin}, {t0 + 10 * kMin + 31000, t0 + 20 * kMin + 31000}}, {1, 1}, {1, 1}},
      {"75 min", run(t0, 15, 5), {6, 6, 3}, {15}},
      {"starts before the previous end",
       {{t0, t0 + 10 * kMin}, {t0 + 10 * kMin - 5000, t0 + 12 * kMin}},
       {1, 1},
       {1, 1}},
      {"nothing", {}, {}, {}},
  };
  for (const auto &c : cases) {
    const std::vector<mcard_seg_ref> segs = segments(c.times);
    std::vector<size_t> files, recordings;
    size_t next = 0;
    for (const mcard_run &r : mcard_file_plan(segs, 0)) {
      EXPECT_EQ(r.first, next) << c.what;
      next = r.first + r.count;
      files.push_back(r.count);
      EXPECT_EQ(r.start_ms, segs[r.first].start_ms);
      EXPECT_EQ(r.end_ms, segs[r.first + r.count - 1].end_ms);
      EXPECT_EQ(r.bytes, r.count * 1000u);
    }
    for (const mcard_run &r : mcard_recordings(segs)) recordings.push_back(r.count);
    EXPECT_EQ(files, c.file_counts) << c.what;
    EXPECT_EQ(recordings, c.recording_counts) << c.what;
  }
  const std::vector<mcard_run> plan = mcard_file_plan(segments(run(t0, 15, 5)), 0);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[2].duration_ms, 15 * kMin);
}

TEST_F(McardSelect, ASegmentIsTakenWholeWhenItOverlapsAndIsNotDone) {
  const uint64_t t0 = kDayUtc;
  mcard_selection sel;
  sel.from_ms = t0 + 12 * kMin;
  sel.to_ms = t0 + 20 * kMin;
  sel.skip["1jfiegerukz3a"].insert(mcard_seg_key{7, 3, t0 + 15 * kMin});
  const std::vector<mcard_seg_ref> segs = segments(run(t0, 6, 5));  // 0..30 min in 5-min pieces
  std::vector<uint32_t> taken, taken_other;
  for (const mcard_seg_ref &s : segs) {
    if (mcard_select_segment(sel, "1jfiegerukz3a", s)) taken.push_back(s.sid);
    if (mcard_select_segment(sel, "1jfieaaaaaaaa", s)) taken_other.push_back(s.sid);
  }
  // 10-15 overlaps the start, 15-20 is done already, 20-25 starts at the end.
  EXPECT_EQ(taken, std::vector<uint32_t>({2}));
  EXPECT_EQ(taken_other, std::vector<uint32_t>({2, 3}));
  // A skip entry of a segment the camera recorded over (same place, other
  // time) does not hold back the new recording.
  mcard_seg_ref rewritten = segs[3];
  rewritten.start_ms += 1;
  EXPECT_TRUE(mcard_select_segment(sel, "1jfiegerukz3a", rewritten));

  EXPECT_TRUE(mcard_select_camera(mcard_selection{}, "1jfiegerukz3a"));
  sel.cameras = {"1jfieaaaaaaaa", "1jfiegerukz3a"};
  EXPECT_TRUE(mcard_select_camera(sel, "1jfiegerukz3a"));
  EXPECT_FALSE(mcard_select_camera(sel, "1jfiebbbbbbbb"));
}

TEST_F(McardSelect, NamesGiveTheLocalStartAndTheLength) {
  const uint64_t start = kDayUtc + (14 * 60 + 8) * kMin + 9000;  // 15:08:09 CET
  EXPECT_EQ(mcard_video_name(start, 30 * kMin, 0), "2024-03-05_150809_30min.mp4");
  EXPECT_EQ(mcard_video_name(start, 45000, 0), "2024-03-05_150809_45sec.mp4");
  EXPECT_EQ(mcard_video_name(start, 119999, 2), "2024-03-05_150809_1min(2).mp4");
  // A clip's exact length, to the nearest second.
  EXPECT_EQ(mcard_video_name(start, 3 * kMin + 44600, 0, true), "2024-03-05_150809_3min45sec.mp4");
  EXPECT_EQ(mcard_video_name(start, 119999, 1, true), "2024-03-05_150809_2min(1).mp4");
  EXPECT_EQ(mcard_video_name(start, 45000, 0, true), "2024-03-05_150809_45sec.mp4");
  EXPECT_EQ(mcard_day_name(kDayUtc - 30 * kMin), "2024-03-05");  // 23:30 UTC is 00:30 CET
}

}  // namespace
