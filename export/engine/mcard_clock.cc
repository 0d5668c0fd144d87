/*
 * Turns video frame times, taken in ascending order, into clock cues, with the running state kept
 * in the caller's mcard_clock.
 */
#include "export/engine/mcard_clock.h"

uint32_t mcard_clock_end(const mcard_clock &c) {
  const uint32_t end = c.frame + (c.step != 0 ? c.step : 40);
  return end < c.next ? end : c.next;
}

void mcard_clock_frame(mcard_clock *c, uint32_t frame_ms, uint64_t time_base) {
  if (!c->cues.empty()) {
    if (frame_ms <= c->frame) return;
    if (frame_ms - c->frame <= MCARD_CLOCK_GAP_MS) {
      for (; c->next <= frame_ms; c->next += 1000) c->cues.push_back({c->next, true});
      c->step = frame_ms - c->frame;
      c->frame = frame_ms;
      return;
    }
    c->cues.push_back({mcard_clock_end(*c), false});
  }
  c->cues.push_back({frame_ms, true});
  c->step = 0;
  c->frame = frame_ms;
  // With time_base 10400 and frame_ms 0 this gives 11000 - 10400 = 600, the next whole second in
  // file time.
  c->next = static_cast<uint32_t>((time_base + frame_ms) / 1000 * 1000 + 1000 - time_base);
}
