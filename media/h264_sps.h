// The picture size carried in an H.264 sequence parameter set (ITU-T H.264
// 7.3.2.1), for the MP4 sample entry and the snapshot buffers.
//
// Thread safety: may be called from any thread.
#ifndef MEDIA_H264_SPS_H
#define MEDIA_H264_SPS_H

#include <cstdint>

// Reads the picture size from one SPS NAL unit (first byte the NAL header,
// type 7; no start code, no length prefix): the luma frame size after
// cropping, as the standard derives it (7.4.2.1.1; for 4:2:0 frame-coded
// video 16 * macroblocks minus 2 * the cropping offsets).
// Returns 0 with *width and *height set; -1 when an argument is missing, the
// unit is not an SPS or is too short for its fields (outputs unchanged).
int32_t mfmt_video_h264_decode_sps(const uint8_t *data, uint32_t len,
                                   uint32_t *width, uint32_t *height);

#endif  // MEDIA_H264_SPS_H
