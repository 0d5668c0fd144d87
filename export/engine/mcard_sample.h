// Internal to the export engine: the camera's on-card sample records, and
// the framing of what they carry (length-prefixed NAL units, ADTS headers).
#ifndef EXPORT_MCARD_SAMPLE_H
#define EXPORT_MCARD_SAMPLE_H

#include <cstdint>

// Records at or above this payload size are broken.
constexpr uint32_t MCARD_SAMPLE_MAX = 524288;
// The fixed part of a record: tag, size, time stamp, flags, header length.
constexpr uint32_t MCARD_SAMPLE_HEAD = 20;

// One parsed sample record; data points into the segment.
struct mcard_sample {
  int32_t video;        // media tag '4' '6' '2' 'h'
  int32_t key_frame;    // bit 0 of byte 15
  uint64_t time_stamp;  // ms since 1970 UTC
  uint64_t sec;         // time_stamp / 1000
  uint32_t msec;        // time_stamp % 1000
  uint32_t size;        // payload bytes
  uint8_t *data;        // payload
};

// Parses the record at data (len bytes available). Returns its total length
// (header length * 4 + payload size), or -1 when fewer than 20 bytes are
// left, the payload size is 524288 or more, or the record is shorter than
// its 20-byte head (such a record would never advance a walk). Whether the
// record fits in len is the caller's test.
int mcard_read_sample(uint8_t *data, int32_t len, mcard_sample *sample);

// Replaces each 4-byte length prefix with the start code 00 00 00 01, in
// place, until a prefix would not fit. Returns 0, or -1 when data or len is
// missing.
int mcard_avcc_to_annexb(uint8_t *data, int32_t len);

// Whether a video record's payload is an IDR picture that carries its
// SPS and PPS: a picture a decoder can start from.
bool mcard_sample_is_idr_with_sets(const mcard_sample &s);

// The ADTS header at the start of an AAC frame, when there is one.
struct mcard_adts {
  uint32_t header_len;    // 7, or 9 with a CRC
  uint32_t object_type;   // profile + 1 (2 = AAC LC)
  uint32_t sr_idx;        // sampling-frequency index
  uint32_t channels;      // channel configuration
};

// Returns 1 and fills *adts when data begins with an ADTS header (sync word,
// layer 0, a known sampling frequency, a header length that leaves a
// payload), else 0.
int mcard_adts_parse(const uint8_t *data, uint32_t len, mcard_adts *adts);

#endif  // EXPORT_MCARD_SAMPLE_H
