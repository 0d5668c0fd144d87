// Internal to the export engine: what a camera's records hold per ms of
// time line, learnt from the records at the start of segments, and the
// header and file sizes planned from it.
#ifndef EXPORT_MCARD_RATES_H
#define EXPORT_MCARD_RATES_H

#include <cstdint>

#include "export/select/mcard_select.h"

struct mcard_rates {
  uint64_t video = 0;
  uint64_t video_keys = 0;
  uint64_t video_runs = 0;  // runs of equal durations
  uint64_t audio = 0;
  uint64_t audio_runs = 0;
  uint64_t ms = 0;
  uint64_t card_bytes = 0;   // the records' bytes on the card
  uint64_t media_bytes = 0;  // what of them an MP4 stores
  uint64_t audio_bytes = 0;  // of that, sound
  uint32_t audio_sr_idx = 0;    // the sound's configuration, from its first ADTS header
  uint32_t audio_channels = 0;  // 0: not known
  uint32_t silence_bytes = 0;   // one silent frame of it (mcard_rates_silence); 0: not known
};

// Learns from the records at the start of a segment's data (len bytes at
// data), up to the first broken record or a minute of them.
void mcard_rates_learn(mcard_rates *rates, uint8_t *data, uint32_t len);

// Makes one silent frame of the learnt sound, to size the pauses a file's
// sound is filled across; without one the camera's mean frame serves.
void mcard_rates_silence(mcard_rates *rates);

// The header room for a file that starts at start_ms of a run ending at
// end_ms (its data: run_bytes on the card), at most split_ms long: the
// header of its planned samples (before anything is learnt: 30 key frames
// a second and AAC frames of 1024 samples at 16 kHz, every duration its own
// run), with a margin.
uint64_t mcard_head_room(uint64_t start_ms, uint64_t end_ms, uint64_t split_ms, uint64_t run_bytes,
                         const mcard_rates &rates);

// The size of the file that a planned run (one file of the plan) makes: its
// media, the sound that fills its pauses, and its header room.
uint64_t mcard_file_size_estimate(const mcard_run &run, const mcard_rates &rates);

#endif  // EXPORT_MCARD_RATES_H
