// The MPEG-4 AudioSpecificConfig of an AAC stream (ISO/IEC 14496-3), as
// the MP4 sample entry carries it.
//
// Thread safety: every function may be called from any thread.
#ifndef MEDIA_AUDIO_AAC_H
#define MEDIA_AUDIO_AAC_H

#include <cstdint>

// The sample frequency (Hz) of an MPEG-4 sampling-frequency index 0 to 12,
// or 0 for any other index.
int32_t mfmt_aac_sample_frequency(uint32_t sr_idx);

// Writes the AudioSpecificConfig of a stream with the given object type
// (2 = AAC LC), sample frequency (Hz) and channel count into buf.
// A frequency of indexes 0 to 11 takes 2 bytes; any other gets a warning
// and the explicit form (escape index 15, the 24-bit frequency, then the
// channels, as ISO/IEC 14496-3 orders them) in 5 bytes.
// Returns the bytes written (2 or 5); -1 when buf is missing or buf_len is
// below 2; -2 when the explicit form does not fit (buf_len below 5).
int32_t mfmt_audio_aac_config_encode(uint8_t *buf, int32_t buf_len,
                                     int32_t object_type_index,
                                     int32_t sample_frequency,
                                     int32_t channels);

// The fields of an AudioSpecificConfig.
struct mfmt_aac_config {
  uint32_t object_type;  // 2 = AAC LC
  uint32_t sr_idx;       // sampling-frequency index; 15: explicit frequency
  uint32_t frequency;    // Hz (0 for a reserved index)
  uint32_t channels;     // channel configuration
};

// Reads the fields at the start of an AudioSpecificConfig of len bytes.
// Returns 0, or -1 when an argument is missing or the fields do not fit.
int32_t mfmt_audio_aac_config_decode(const uint8_t *buf, uint32_t len, mfmt_aac_config *config);

#endif  // MEDIA_AUDIO_AAC_H
