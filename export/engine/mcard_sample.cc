/*
 * Takes apart the byte layouts of a card's sample records: the record head, the 4-byte length
 * prefixes of video payloads and the ADTS header of audio. The record parser copies no payload, so
 * the caller's buffer must outlive the sample it fills. The Annex B conversion overwrites the
 * length prefixes, so whatever walks the payload by length, such as the IDR test, has to run
 * before it.
 */
#include "export/engine/mcard_sample.h"

#include <cstring>

#include "core/printf_ex.h"
#include "media/audio_aac.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

uint64_t read_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

int mcard_read_sample(uint8_t *data, int32_t len, mcard_sample *sample) {
  if (data == nullptr || sample == nullptr || len < static_cast<int32_t>(MCARD_SAMPLE_HEAD)) return -1;
  const uint32_t size = static_cast<uint32_t>(read_be(data + 4, 4));
  if (size >= MCARD_SAMPLE_MAX) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_read_sample(pdata:%p, len:%d, sample:%p)  un-expected error sample size[%d] %s:%d\r\n",
             static_cast<void *>(data), len, static_cast<void *>(sample), static_cast<int>(size));
    return -1;
  }
  // The head length is stored in 4-byte words: a byte of 5 means 20 bytes, and with a payload of
  // 1000 the record is 1020 bytes long.
  const uint32_t head = static_cast<uint32_t>(data[16]) * 4;
  if (head + size < MCARD_SAMPLE_HEAD) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_read_sample(pdata:%p, len:%d, sample:%p)  record shorter than its head[%d] %s:%d\r\n",
             static_cast<void *>(data), len, static_cast<void *>(sample), static_cast<int>(head + size));
    return -1;
  }
  sample->video = memcmp(data, "462h", 4) == 0 ? 1 : 0;
  sample->key_frame = data[15] & 1;
  sample->time_stamp = read_be(data + 8, 6);
  sample->sec = sample->time_stamp / 1000;
  sample->msec = static_cast<uint32_t>(sample->time_stamp % 1000);
  sample->size = size;
  sample->data = data + head;
  return static_cast<int>(head + size);
}

int mcard_avcc_to_annexb(uint8_t *data, int32_t len) {
  if (data == nullptr || len <= 0) return -1;
  // Positions are 64-bit so that a prefix as large as ffffffff moves past the end instead of
  // wrapping round.
  uint64_t pos = 0;
  const uint64_t end = static_cast<uint64_t>(len);
  while (pos + 4 <= end) {
    const uint64_t unit = read_be(data + pos, 4);
    data[pos] = 0;
    data[pos + 1] = 0;
    data[pos + 2] = 0;
    data[pos + 3] = 1;
    pos += 4 + unit;
  }
  return 0;
}

bool mcard_sample_is_idr_with_sets(const mcard_sample &s) {
  if (s.video == 0 || s.data == nullptr) return false;
  bool sps = false, pps = false, idr = false;
  for (uint64_t pos = 0; pos + 4 < s.size;) {
    const uint64_t unit = read_be(s.data + pos, 4);
    // A zero or overlong length ends the walk, and the units seen so far decide.
    if (unit == 0 || pos + 4 + unit > s.size) break;
    const int type = s.data[pos + 4] & 0x1f;
    sps = sps || type == 7;
    pps = pps || type == 8;
    idr = idr || type == 5;
    pos += 4 + unit;
  }
  return sps && pps && idr;
}

int mcard_adts_parse(const uint8_t *data, uint32_t len, mcard_adts *adts) {
  // The mask f6 skips the version and CRC bits, so both f1 and f9 pass.
  if (data == nullptr || len < 7 || data[0] != 0xff || (data[1] & 0xf6) != 0xf0) return 0;
  const uint32_t header = (data[1] & 1) != 0 ? 7 : 9;
  const uint32_t sr_idx = static_cast<uint32_t>(data[2] >> 2) & 15;
  if (len <= header || mfmt_aac_sample_frequency(sr_idx) == 0) return 0;
  adts->header_len = header;
  adts->object_type = static_cast<uint32_t>(data[2] >> 6) + 1;
  adts->sr_idx = sr_idx;
  adts->channels = (static_cast<uint32_t>(data[2] & 1) << 2) | static_cast<uint32_t>(data[3] >> 6);
  return 1;
}
