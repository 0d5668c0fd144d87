// One AAC frame of silence in a stream's own configuration, to fill a gap
// in an audio track with frames every decoder of that track takes.
#ifndef MEDIA_AAC_SILENCE_H
#define MEDIA_AAC_SILENCE_H

#include <cstdint>
#include <vector>

// Encodes 1024 samples of silence per channel as one raw AAC-LC frame (no
// ADTS header) for sample_rate Hz and channels (1 or 2) into *frame.
// Returns 0, or -1 when the encoder cannot make that configuration (logged).
int32_t aac_silent_frame(uint32_t sample_rate, uint32_t channels, std::vector<uint8_t> *frame);

#endif  // MEDIA_AAC_SILENCE_H
