// One H.264 key frame to a picture: a JPEG image, or raw planar YUV 4:2:0.
//
// The frame arrives as text in the system's 64-character encoding
// (corvex64, core/base64.h) of an Annex B byte stream: SPS, PPS, then the
// picture's NAL units, each behind a 4-byte start code 00 00 00 01.
//
// The first call loads libavcodec (through the snapshot module installed
// beside the program, media/mh264_jpg_module.h); where it cannot be loaded,
// every call fails as below.
//
// Thread safety: calls are serialised by one process-wide lock held for the
// whole call; any thread may call.
#ifndef MEDIA_MH264_JPG_H
#define MEDIA_MH264_JPG_H

#include <cstdint>

enum {
  MH264_JPG_TYPE_YUV = 0,   // planes Y, U, V, rows without padding
  MH264_JPG_TYPE_JPEG = 1,  // any non-zero type
};

// Decodes the frame in the in_len characters of `in` and writes the picture
// to out. *out_len is the capacity of out on entry and, on success only, the
// bytes produced. A raw picture of w x h needs w * h * 3 / 2 bytes and keeps
// the decoder's samples; a JPEG holds full-range BT.601 samples (as JPEG
// readers take them, whatever range and matrix the video used), at
// quantiser scale 3, or at a coarser one when that would not fit.
// Returns 0, or -1 on any failure (missing or non-positive argument, text or
// stream not decodable, a frame decoded with errors, fewer than three 4-byte
// start codes, picture not fitting out), with a message in the log.
int32_t mh264_jpg_decode(int32_t type, const char *in, int32_t in_len, uint8_t *out,
                         int32_t *out_len);

// A small JPEG of the key frame in the len bytes of stream (Annex B, as
// above, not as text): at most max_width wide, the height in proportion
// (both even), scaled with libswscale. *out_len as for mh264_jpg_decode.
// Returns 0, or -1 on any failure, with a message in the log.
int32_t mh264_jpg_thumbnail(const uint8_t *stream, int32_t len, int32_t max_width, uint8_t *out, int32_t *out_len);

#endif  // MEDIA_MH264_JPG_H
