// Whether an exported MP4 file can still be played, judged by the MP4
// reader of media/: its header parses, it has a track a player can
// decode, every track has samples, and the samples its tables place lie
// inside the file. A file cut short or overwritten in its header fails.
#ifndef EXPORT_MCARD_PLAYABLE_H
#define EXPORT_MCARD_PLAYABLE_H

#include <cstdint>
#include <string>

// Checks the file at path whose size is size bytes. Returns 0, or -1 with
// the reason (one phrase) in *why.
int mcard_mp4_playable(const std::string &path, uint64_t size, std::string *why);

#endif  // EXPORT_MCARD_PLAYABLE_H
