// The clock a file shows as subtitles: one cue for each second of the
// camera's local time that its video shows, on the file's time line (ms),
// and none over a gap in the recording.
#ifndef EXPORT_MCARD_CLOCK_H
#define EXPORT_MCARD_CLOCK_H

#include <cstdint>
#include <vector>

// A pause between video frames longer than this is a gap: the clock shows
// nothing over it.
constexpr uint32_t MCARD_CLOCK_GAP_MS = 2000;

// From at on, the clock shows the second at time at (shows), or nothing.
struct mcard_cue {
  uint32_t at;
  bool shows;
};

struct mcard_clock {
  std::vector<mcard_cue> cues;
  uint32_t next = 0;   // where the next whole second begins
  uint32_t frame = 0;  // the last frame's time
  uint32_t step = 0;   // its distance from the frame before; 0 unknown
};

// Adds the cues that the video frame at frame_ms shows: the seconds begun
// since the last frame or, after a gap, an empty cue where the last frame
// ended and the frame's own second. time_base is the wall-clock ms of time
// 0: seconds are the wall clock's. Frames at or before the last are passed
// over.
void mcard_clock_frame(mcard_clock *c, uint32_t frame_ms, uint64_t time_base);

// Where the last frame ends as far as the clock shows it: a step on (a
// frame at 25 per second when unknown), not past its second.
uint32_t mcard_clock_end(const mcard_clock &c);

#endif  // EXPORT_MCARD_CLOCK_H
