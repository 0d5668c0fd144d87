/*
 * Makes one silent AAC frame by running a temporary encoder over zeroed PCM until it gives output.
 * The encoder is created for the requested rate and channel count, tried a few times and destroyed
 * within the same call.
 */
#include "media/aac_silence.h"

#include "core/printf_ex.h"
#include "media/maace.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.maace.silence");

namespace {
constexpr uint32_t kFrameSamples = 1024;
constexpr uint32_t kMaxFrameBytesPerChannel = 768;
// The encoder may hold its first frames back; zeros in, zeros out, so any
// frame it gives is the one wanted.
constexpr int kAttempts = 4;
}  // namespace

int32_t aac_silent_frame(uint32_t sample_rate, uint32_t channels, std::vector<uint8_t> *frame) {
  maace_codec codec{};
  if (frame == nullptr || channels == 0 || channels > 2 || maace_init(&codec) != 0) {
    PX_STAMP(g_px, PX_ERR, "aac", "[%s] err: aac_silent_frame(rate:%u, channels:%u) bad argument %s:%d\n",
             sample_rate, channels);
    return -1;
  }
  maace_desc desc{32 * channels, channels, sample_rate, kFrameSamples, 0};
  maace_info info{};
  maace_encoder *encoder = codec.create(&desc, &info);
  if (encoder == nullptr) {
    PX_STAMP(g_px, PX_ERR, "aac", "[%s] err: aac_silent_frame(rate:%u, channels:%u) failed when create() %s:%d\n",
             sample_rate, channels);
    return -1;
  }
  // Two bytes a sample: 1024 samples in stereo take 4096 bytes.
  std::vector<uint8_t> pcm(size_t{kFrameSamples} * channels * 2, 0);
  std::vector<uint8_t> out(size_t{kMaxFrameBytesPerChannel} * channels);
  int32_t rc = -1;
  for (int i = 0; i < kAttempts && rc != 0; ++i) {
    maace_buf in{static_cast<uint32_t>(pcm.size()), pcm.data()};
    // len goes in as the room in out and is read back as the frame's size, so it is set anew for
    // each attempt.
    maace_buf res{static_cast<uint32_t>(out.size()), out.data()};
    if (codec.encode(encoder, &in, &res) == 0 && res.len > 0) {
      frame->assign(out.begin(), out.begin() + res.len);
      rc = 0;
    }
  }
  // Reached on success and failure alike; a return between create and this call would leak the
  // encoder.
  codec.destroy(encoder);
  if (rc != 0) {
    PX_STAMP(g_px, PX_ERR, "aac", "[%s] err: aac_silent_frame(rate:%u, channels:%u) the encoder gave no frame %s:%d\n",
             sample_rate, channels);
  }
  return rc;
}
