// Codec descriptions for the MP4 sample entries: the MPEG-4
// AudioSpecificConfig of an AAC stream (ISO/IEC 14496-3) and the picture
// size carried in an H.264 sequence parameter set (ITU-T H.264 7.3.2.1).
//
// Thread safety: both functions may be called from any thread.
#ifndef MEDIA_AUDIO_AAC_H
#define MEDIA_AUDIO_AAC_H

#include <cstdint>

// Writes the AudioSpecificConfig of a stream with the given object type
// (2 = AAC LC), sample frequency (Hz) and channel count into buf.
// A frequency of the MPEG-4 table takes 2 bytes; any other gets the escape
// index 15, a warning, and its 24-bit value in bytes 2 to 4 (the channels
// stay in byte 1, where the readers of this config look for them).
// Returns the bytes written (2 or 5); -1 when buf is missing or buf_len is
// below 2; -2 when the explicit form does not fit (buf_len below 5).
int32_t mfmt_audio_aac_config_encode(uint8_t *buf, int32_t buf_len,
                                     int32_t object_type_index,
                                     int32_t sample_frequency,
                                     int32_t channels);

// Reads the picture size from one SPS NAL unit (first byte the NAL header,
// type 7; no start code, no length prefix): the luma frame size after
// cropping, as the standard derives it (7.4.2.1.1; for 4:2:0 frame-coded
// video 16 * macroblocks minus 2 * the cropping offsets).
// Returns 0 with *width and *height set; -1 when an argument is missing, the
// unit is not an SPS or is too short for its fields (outputs unchanged).
int32_t mfmt_video_h264_decode_sps(const uint8_t *data, uint32_t len,
                                   uint32_t *width, uint32_t *height);

#endif  // MEDIA_AUDIO_AAC_H
