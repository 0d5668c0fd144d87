// The clock track's cues: one per wall-clock second the video shows, none
// over a gap, the last ending with the video.
#include "export/engine/mcard_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct clock_case {
  const char *name;
  uint64_t time_base;               // wall-clock ms of time 0
  std::vector<uint32_t> frames;     // video frame times
  std::vector<mcard_cue> want;
  uint32_t want_end;
};

std::vector<uint32_t> every(uint32_t from, uint32_t to, uint32_t step) {
  std::vector<uint32_t> v;
  for (uint32_t t = from; t < to; t += step) v.push_back(t);
  return v;
}

std::vector<uint32_t> joined(std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(McardClock, CuesFollowTheWallClockSeconds) {
  const clock_case cases[] = {
      {"starts on a second", 1709622488000, every(0, 2500, 100),
       {{0, true}, {1000, true}, {2000, true}}, 2500},
      // The first cue shows the second already begun; the next starts with
      // the wall clock's next second, not a second after the first frame.
      {"starts inside a second", 1709622488700, every(0, 1700, 100),
       {{0, true}, {300, true}, {1300, true}}, 1700},
      {"a gap shows nothing", 1709622488000, joined(every(0, 1500, 100), every(4200, 5000, 100)),
       {{0, true}, {1000, true}, {1500, false}, {4200, true}}, 5000},
      // A pause up to the gap's length goes on counting seconds.
      {"a short pause is no gap", 1709622488000, joined(every(0, 600, 200), every(2400, 2800, 200)),
       {{0, true}, {1000, true}, {2000, true}}, 2800},
      // A frame that ends past its second ends with it.
      {"ends with its second", 1709622488000, {0, 500, 990}, {{0, true}}, 1000},
      {"one frame", 1709622488000, {0}, {{0, true}}, 40},
      {"repeated stamps", 1709622488000, {0, 0, 1000, 900}, {{0, true}, {1000, true}}, 2000},
  };
  for (const clock_case &k : cases) {
    SCOPED_TRACE(k.name);
    mcard_clock c;
    for (uint32_t f : k.frames) mcard_clock_frame(&c, f, k.time_base);
    ASSERT_EQ(c.cues.size(), k.want.size());
    for (size_t i = 0; i < k.want.size(); ++i) {
      EXPECT_EQ(c.cues[i].at, k.want[i].at) << i;
      EXPECT_EQ(c.cues[i].shows, k.want[i].shows) << i;
    }
    EXPECT_EQ(mcard_clock_end(c), k.want_end);
  }
}

}  // namespace
