// AAC-LC encoder behind a small codec interface: the caller fills a
// maace_codec with maace_init and reaches the encoder only through its
// operations: create, then encode any number of times, then destroy.
//
// An encoder belongs to one thread at a time; different encoders may be
// used from different threads.
#ifndef MEDIA_MAACE_H
#define MEDIA_MAACE_H

#include <cstdint>

// The stream to encode.
struct maace_desc {
  uint32_t bit_rate;       // kbit/s
  uint32_t channels;       // 1 or 2
  uint32_t sample_rate;    // Hz
  uint32_t frame_samples;  // samples per channel fed to each encode call
  uint32_t adts;           // non-zero: each frame is preceded by an ADTS header
};

// Filled by create: the stream's AudioSpecificConfig. The bytes live inside
// the encoder and stay valid until it is destroyed.
struct maace_info {
  uint32_t config_len;
  const uint8_t *config;
};

// Input: len PCM bytes (16-bit signed little-endian, channels interleaved).
// Output: len is the capacity on entry and the encoded length on return.
struct maace_buf {
  uint32_t len;
  uint8_t *data;
};

// Opaque encoder, created by create and released by destroy.
struct maace_encoder;

struct maace_codec {
  char magic[4];       // "maec"
  uint32_t name_len;   // 5
  const char *name;    // "maace"
  // Returns a new encoder, or null when desc or info is missing, a field of
  // desc other than adts is 0, or the encoder cannot be set up.
  maace_encoder *(*create)(const maace_desc *desc, maace_info *info);
  // Returns 0, or -1 when encoder is not a live encoder.
  int32_t (*destroy)(maace_encoder *encoder);
  // Encodes one frame of PCM (frame_samples * channels * 2 bytes) into out,
  // which must hold one AAC frame (768 bytes per channel, plus 7 for ADTS).
  // Returns 0; -1 on a bad argument (also a destroyed encoder); -2 when the
  // encoder gave no frame (too little input, output too small, codec error).
  int32_t (*encode)(maace_encoder *encoder, maace_buf *in, maace_buf *out);
};

// Fills codec. Returns 0, or -1 when codec is missing.
int32_t maace_init(maace_codec *codec);

#endif  // MEDIA_MAACE_H
