/*
 * Packs and unpacks the few bytes that tell a decoder an AAC stream's object type, sample rate and
 * channels. Encoding looks the rate up in a table and writes the short form, or spells the rate
 * out when the lookup fails; decoding reads either form bit by bit. The only state shared between
 * calls is the atomic lookup hint.
 */
#include "media/audio_aac.h"

#include <atomic>
#include <cstddef>

#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.mmedia_format.audio_aac");

namespace {

// The MPEG-4 Audio sampling frequency table. Configurations written here
// use indexes 0 to 11; 7350 Hz (index 12) goes the explicit way.
const int32_t k_sample_frequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
const int32_t k_frequency_count = 12;
const int32_t k_explicit_frequency = 15;

// The index found last, tried first: a stream asks for the same rate again
// and again. Only a hint, so a stale value just costs a full search.
std::atomic<int32_t> g_last_index{0};

int32_t frequency_index(int32_t sample_frequency) {
  int32_t hint = g_last_index.load(std::memory_order_relaxed);
  // The hint is compared with the table before use, so threads overwriting each other's value
  // cannot produce a wrong index. Relaxed order is enough, as no other data depends on it.
  if (hint >= 0 && hint < k_frequency_count && k_sample_frequencies[hint] == sample_frequency) {
    return hint;
  }
  for (int32_t i = 0; i < k_frequency_count; ++i) {
    if (k_sample_frequencies[i] == sample_frequency) {
      g_last_index.store(i, std::memory_order_relaxed);
      return i;
    }
  }
  return k_explicit_frequency;
}

// Reads big-endian bit fields; reading past the end sets overrun.
class bit_reader {
 public:
  bit_reader(const uint8_t *data, uint32_t len) : data_(data), len_(len) {}
  bool overrun() const { return overrun_; }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      // Tested for each bit, so a field that straddles the end fails too. pos_ then stays at the
      // end, and later reads fail as well.
      if (pos_ >= uint64_t{len_} * 8) {
        overrun_ = true;
        return 0;
      }
      v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    }
    return v;
  }

 private:
  const uint8_t *data_;
  uint32_t len_;
  uint64_t pos_ = 0;
  bool overrun_ = false;
};

}  // namespace

int32_t mfmt_aac_sample_frequency(uint32_t sr_idx) {
  // Bounded by the whole table, so index 12 decodes to 7350 although frequency_index never returns
  // it.
  return sr_idx < sizeof k_sample_frequencies / sizeof k_sample_frequencies[0] ? k_sample_frequencies[sr_idx] : 0;
}

int32_t mfmt_audio_aac_config_decode(const uint8_t *buf, uint32_t len, mfmt_aac_config *config) {
  if (buf == nullptr || config == nullptr) return -1;
  bit_reader r(buf, len);
  // Filled apart from *config and copied only when no read overran, so a failed call leaves the
  // caller's fields as they were.
  mfmt_aac_config c{};
  c.object_type = r.bits(5);
  // 31 is an escape: the type is then 32 plus the next six bits, and every later field sits six
  // bits further on.
  if (c.object_type == 31) c.object_type = 32 + r.bits(6);
  c.sr_idx = r.bits(4);
  c.frequency = c.sr_idx == static_cast<uint32_t>(k_explicit_frequency)
                    ? r.bits(24)
                    : static_cast<uint32_t>(mfmt_aac_sample_frequency(c.sr_idx));
  c.channels = r.bits(4);
  if (r.overrun()) return -1;
  *config = c;
  return 0;
}

int32_t mfmt_audio_aac_config_encode(uint8_t *buf, int32_t buf_len, int32_t object_type_index,
                                     int32_t sample_frequency, int32_t channels) {
  int32_t index = frequency_index(sample_frequency);
  if (buf == nullptr || buf_len < 2) {
    PX_STAMP(g_px, PX_ERR, "audio_aac",
             "[%s] err: mfmt_audio_aac_config_encode(buf[%p], object_type_index[%ld], "
             "sample_frequency[%ld], channels[%ld]) failed with invalid param. %s:%d\r\n",
             (void *)buf, (long)object_type_index, (long)sample_frequency, (long)channels);
    return -1;
  }
  if (index == k_explicit_frequency) {
    PX_STAMP(g_px, PX_WARN, "audio_aac",
             "[%s] warn: mfmt_audio_aac_config_encode(buf[%p], object_type_index[%ld], "
             "sample_frequency[%ld], channels[%ld]) not stand sample frequency. %s:%d\r\n",
             (void *)buf, (long)object_type_index, (long)sample_frequency, (long)channels);
  }
  if (index != k_explicit_frequency) {
    // The index straddles the bytes: its upper three bits end the first, its lowest opens the
    // second. AAC LC at 44100 Hz (index 4) in stereo gives (2 << 3) | 2 = 0x12, then 2 << 3 =
    // 0x10.
    buf[0] = static_cast<uint8_t>((object_type_index << 3) | (index >> 1));
    buf[1] = static_cast<uint8_t>(((index & 1) << 7) | ((channels & 15) << 3));
    return 2;
  }
  // Only a rate without a short form needs the longer buffer, so 2 bytes suffice for the others.
  // Nothing has been written yet when this fails.
  if (buf_len < 5) {
    PX_STAMP(g_px, PX_ERR, "audio_aac",
             "[%s] err: mfmt_audio_aac_config_encode(buf[%p], object_type_index[%ld], "
             "sample_frequency[%ld], channels[%ld]) buffer overflow, at least need 5 bytes buf. "
             "%s:%d\r\n",
             (void *)buf, (long)object_type_index, (long)sample_frequency, (long)channels);
    return -2;
  }
  // 5 bits object type, 4 bits index 15, 24 bits frequency, 4 bits
  // channels, then 3 zero bits of GASpecificConfig: 40 bits.
  const uint64_t fields = (uint64_t(object_type_index & 31) << 35) | (uint64_t{15} << 31) |
                          (uint64_t(sample_frequency & 0xFFFFFF) << 7) | (uint64_t(channels & 15) << 3);
  // Takes the 40 bits top byte first, with shifts from 32 down to 0. Object type 2 at 7350 Hz with
  // one channel gives 17 80 0E 5B 08 in hex.
  for (int i = 0; i < 5; ++i) buf[i] = static_cast<uint8_t>(fields >> (32 - 8 * i));
  return 5;
}
