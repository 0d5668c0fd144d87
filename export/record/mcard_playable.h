// Whether an exported MP4 file can still be played, judged by the MP4
// reader of media/: its header parses, it has a track a player can
// decode, every track has samples, and the samples its tables place lie
// inside the file. A file cut short or overwritten in its header fails.
#ifndef EXPORT_MCARD_PLAYABLE_H
#define EXPORT_MCARD_PLAYABLE_H

#include <cstdint>
#include <string>

// A file's own times, from its movie header.
struct mcard_mp4_times {
  uint64_t start_ms = 0;     // when its first sample was recorded, ms since 1970 UTC
  uint64_t duration_ms = 0;  // its length
};

// Checks the file at path whose size is size bytes; its times in *times
// when given. Returns 0, or -1 with the reason (one phrase) in *why.
int mcard_mp4_playable(const std::string &path, uint64_t size, std::string *why, mcard_mp4_times *times = nullptr);

#endif  // EXPORT_MCARD_PLAYABLE_H
