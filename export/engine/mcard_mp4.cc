// From on-card records to MP4 samples: tracks made from the first key frame
// and the first audio frame of a file, samples handed to the writer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/printf_ex.h"
#include "export/engine/mcard_recording.h"
#include "export/engine/mcard_time.h"
#include "media/aac_silence.h"
#include "media/audio_aac.h"
#include "media/maace.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

uint32_t read_be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The configuration an ADTS header describes (AudioSpecificConfig).
int aac_config_from_adts(mp4_aac *aac, const mcard_adts &adts) {
  uint8_t config[5];
  const int32_t n = mfmt_audio_aac_config_encode(config, sizeof config, static_cast<int32_t>(adts.object_type),
                                                 mfmt_aac_sample_frequency(adts.sr_idx),
                                                 static_cast<int32_t>(adts.channels));
  if (n <= 0) return -1;
  mp4_aac_data *node = mp4_aac_data_new(config, static_cast<uint32_t>(n));
  if (node == nullptr) return -1;
  mp4_aac_add(aac, node);
  return 0;
}

// Appends m to track, by reference when its bytes lie in the lent buffer;
// a failed write is counted in out's result.
int write_sample(mcard_tracks *t, mp4_track *track, mp4_sample *m, const mcard_sample &s, mcard_out *out) {
  const char *fmt = "mp4";
  const long sample_sz = static_cast<long>(s.size);
  const uintptr_t at = reinterpret_cast<uintptr_t>(m->data);
  const uintptr_t from = reinterpret_cast<uintptr_t>(t->lent);
  const bool lent = t->lent != nullptr && at >= from && at - from <= t->lent_len && m->len <= t->lent_len - (at - from);
  const int32_t rc = lent ? mp4_file_write_sample_ref(track, m) : mp4_file_write_sample(track, m);
  if (rc != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_data_save_mp4(video:%d, video_format:%s, sample_sz:%ld) failed when "
             "mp4_file_write_sample() with syserr[%s] %s:%d\n",
             s.video, fmt, sample_sz, rc > 0 ? strerror(rc) : "not an I/O error");
    if (rc > 0) {
      t->write_failed = true;
      mcard__out_failed(out, MCARD_FAIL_WRITE, rc, "");
      return -2;
    }
    return -1;
  }
  if (!t->have_origin) {
    t->have_origin = true;
    t->origin = m->time_stamp;
  }
  return 0;
}

// Makes the audio track's silent frame the first time one is needed.
// Returns false when there can be none (logged once).
bool have_silence(mcard_tracks *t) {
  if (!t->silence.empty()) return true;
  if (t->silence_failed) return false;
  const mp4_aac_data *cfg = t->aac.adts.list;
  const int32_t rate = cfg != nullptr ? mfmt_aac_sample_frequency(cfg->sr_idx) : 0;
  // The encoder makes AAC LC only; a frame of another kind would not
  // decode in the track's configuration.
  if (cfg == nullptr || cfg->object_type != 2 || rate <= 0 ||
      aac_silent_frame(static_cast<uint32_t>(rate), cfg->channels, &t->silence) != 0 || t->silence.size() <= 4) {
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_data_save_mp4() no silent frame for this audio: gaps stay %s:%d\n");
    t->silence.clear();
    t->silence_failed = true;
    return false;
  }
  return true;
}

// Silent frames before the audio frame s stamped next (ms on the file's
// time line): from the file's origin when it is the track's first, else
// from one frame after the last when the pause leaves room for more than a
// frame (camera stamps wander by a few ms). Each starts one frame after the
// one before, so none lasts longer than a frame.
int fill_silence(mcard_tracks *t, uint32_t next, const mcard_sample &s, mcard_out *out) {
  uint32_t base = 0;
  uint64_t k = 0;
  const mp4_aac_data *cfg = t->aac.adts.list;
  const int32_t rate = cfg != nullptr ? mfmt_aac_sample_frequency(cfg->sr_idx) : 0;
  if (rate <= 0) return 0;
  const uint64_t frame_x_rate = 1024ull * 1000;  // a frame's ms, times the rate
  if (!t->audio_written) {
    if (!t->have_origin || t->origin >= next) return 0;
    base = t->origin;
  } else {
    base = t->audio->last_time_stamp;
    if (next <= base || uint64_t{next - base} * 8 * static_cast<uint64_t>(rate) <= frame_x_rate * 9) return 0;
    k = 1;
  }
  if (!have_silence(t)) return 0;
  for (;; ++k) {
    const uint64_t at = base + k * frame_x_rate / static_cast<uint64_t>(rate);
    if (at >= next) return 0;
    mp4_sample f{static_cast<uint32_t>(t->silence.size()), t->silence.data(), 0, static_cast<uint32_t>(at)};
    const int rc = write_sample(t, t->audio, &f, s, out);
    if (rc != 0) return rc;
    t->audio_written = true;
  }
}

// Writes one sample of the clock track at ms on the file's time line: the
// text, or nothing shown when text is empty.
int write_clock(mcard_tracks *t, uint32_t at, const std::string &text, const mcard_sample &s, mcard_out *out) {
  std::vector<uint8_t> bytes(2 + text.size());
  bytes[0] = static_cast<uint8_t>(text.size() >> 8);
  bytes[1] = static_cast<uint8_t>(text.size());
  memcpy(bytes.data() + 2, text.data(), text.size());
  mp4_sample m{static_cast<uint32_t>(bytes.size()), bytes.data(), 1, at};
  return write_sample(t, t->text, &m, s, out);
}

}  // namespace

int mcard_clock_write(mcard_tracks *t, uint64_t time_base, mcard_out *out) {
  // After a failed write the file is not finished: nothing more is written.
  if (!t->clock || t->mp4 == nullptr || t->cues.cues.empty() || t->write_failed) return 0;
  // Made last, so that the video and audio tracks keep their numbers.
  t->text = mp4_file_create_track(t->mp4, nullptr, nullptr, "tx3g", 4);
  if (t->text == nullptr) {
    // The video stays whole without its clock.
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_clock_write() failed when mp4_file_create_track(tx3g) %s:%d\n");
    return 0;
  }
  t->text->check_nal = 0;
  const mcard_sample s{};
  // The track starts where the file is presented from (sound may start
  // before the picture; a window starts inside it), showing nothing until
  // the first picture and the second under way at a window's start: players
  // handle an edit list on a text track poorly. It ends with the window.
  const std::vector<mcard_cue> &cues = t->cues.cues;
  const bool window = t->mp4->window_to != 0;
  uint32_t start = cues.front().at;
  if (window) {
    start = t->mp4->window_from;
  } else if (t->audio != nullptr && t->audio_written && t->audio->first_time_stamp < start) {
    start = t->audio->first_time_stamp;
  }
  const uint32_t stop = window ? t->mp4->window_to : UINT32_MAX;
  size_t i = 0;
  while (i + 1 < cues.size() && cues[i + 1].at <= start) ++i;
  if (cues[i].at > start) {
    const int rc = write_clock(t, start, std::string(), s, out);
    if (rc != 0) return rc;
  }
  for (; i < cues.size() && cues[i].at < stop; ++i) {
    const mcard_cue &c = cues[i];
    const int rc = write_clock(t, std::max(c.at, start), c.shows ? mcard_clock_text(time_base + c.at) : std::string(),
                               s, out);
    if (rc != 0) return rc;
  }
  t->text->end_time_stamp = std::min(mcard_clock_end(t->cues), stop);
  return 0;
}

int mcard_read_sps_pps(mp4_h264 *h264, mp4_sample *sample) {
  if (h264 == nullptr || sample == nullptr || sample->key_frame == 0) return -1;
  const uint8_t *sps = nullptr;
  const uint8_t *pps = nullptr;
  uint32_t sps_len = 0;
  uint32_t pps_len = 0;
  uint64_t pos = 0;
  while (pos + 4 <= sample->len && (sps == nullptr || pps == nullptr)) {
    const uint32_t unit = read_be32(sample->data + pos);
    if (unit == 0 || pos + 4 + unit > sample->len) break;
    const uint8_t *nal = sample->data + pos + 4;
    const int type = nal[0] & 0x1f;
    if (type == 7 && sps == nullptr) {
      sps = nal;
      sps_len = unit;
    } else if (type == 8 && pps == nullptr) {
      pps = nal;
      pps_len = unit;
    }
    pos += 4 + static_cast<uint64_t>(unit);
  }
  if (sps == nullptr || pps == nullptr) return -1;
  mp4_h264_data *sps_node = mp4_h264_data_new(sps, sps_len);
  mp4_h264_data *pps_node = mp4_h264_data_new(pps, pps_len);
  if (sps_node == nullptr || pps_node == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_read_sps_pps(h264:%p, sample:%p)  failed when calloc() %s:%d\r\n",
             static_cast<void *>(h264), static_cast<void *>(sample));
    mp4_h264 scratch{};
    if (sps_node != nullptr) mp4_h264_add_sps(&scratch, sps_node);
    if (pps_node != nullptr) mp4_h264_add_pps(&scratch, pps_node);
    mp4_h264_clear(&scratch);
    return -1;
  }
  mp4_h264_add_sps(h264, sps_node);
  mp4_h264_add_pps(h264, pps_node);
  return 0;
}

int mcard_aac_config(mp4_aac *aac) {
  maace_codec codec{};
  if (maace_init(&codec) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_aac_config(aac_cfg:%p) failed when maace_init() %s:%d\r\n",
             static_cast<void *>(aac));
    return -1;
  }
  maace_desc desc{16, 1, 16000, 1024, 1};
  maace_info info{};
  maace_encoder *encoder = codec.create(&desc, &info);
  if (encoder == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_aac_config(aac_cfg:%p) failed when maace_create() %s:%d\r\n",
             static_cast<void *>(aac));
    return -1;
  }
  // Only the configuration is wanted; the encoder goes at once instead of
  // staying for the life of the process.
  mp4_aac_data *node = mp4_aac_data_new(info.config, info.config_len);
  codec.destroy(encoder);
  if (node == nullptr) return -1;
  mp4_aac_add(aac, node);
  return 0;
}

int mcard_data_save_mp4(mcard_tracks *t, const mcard_sample &s, uint64_t time_base, mcard_out *out) {
  const char *fmt = "mp4";
  const long sample_sz = static_cast<long>(s.size);
  if (s.size == 0) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_data_save_mp4(video:%d, video_format:%s, sample_sz:%ld, fp:%p) error video format or "
             "sample size. %s:%d\r\n",
             s.video, fmt, sample_sz, static_cast<void *>(t->mp4));
    return -1;
  }
  if (t->mp4 == nullptr) return 0;  // no file: records are dropped

  mp4_sample &m = t->mp4s;
  m.len = s.size;
  m.data = s.data;
  m.key_frame = s.key_frame;
  m.time_stamp = static_cast<uint32_t>(s.time_stamp - time_base);
  mp4_track *track = nullptr;
  if (s.video != 0) {
    if (s.key_frame != 0 && t->video == nullptr) {
      if (mcard_read_sps_pps(&t->h264, &m) != 0) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard_data_save_mp4(video:%d, video_format:%s, sample_sz:%ld, fp:%p) failed when "
                 "mcard_read_sps_pps() %s:%d\r\n",
                 s.video, fmt, sample_sz, static_cast<void *>(t->mp4));
        return -1;
      }
      t->video = mp4_file_create_track(t->mp4, &t->h264, nullptr, "h264", 4);
      if (t->video == nullptr) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard_data_save_mp4(video:%d, video_format:%s, sample_sz:%ld, fp:%p) failed when "
                 "mp4_file_create_track() %s:%d\r\n",
                 s.video, fmt, sample_sz, static_cast<void *>(t->mp4));
        return -1;
      }
      t->video->check_nal = 1;
    }
    track = t->video;
  } else {
    // MP4 stores AAC frames without ADTS headers; a camera that frames its
    // audio that way also says in the header what the stream is.
    mcard_adts adts{};
    const int framed = mcard_adts_parse(s.data, s.size, &adts);
    if (t->audio == nullptr) {
      const int rc = framed != 0 ? aac_config_from_adts(&t->aac, adts) : mcard_aac_config(&t->aac);
      if (rc != 0) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard_data_save_mp4(video:%d, video_format:%s, sample_sz:%ld, fp:%p) failed when "
                 "mcard_aac_config() %s:%d\r\n",
                 s.video, fmt, sample_sz, static_cast<void *>(t->mp4));
        return -1;
      }
      t->audio = mp4_file_create_track(t->mp4, nullptr, &t->aac, "aac", 3);
      if (t->audio == nullptr) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard_data_save_mp4(video:%d, video_format:%s, sample_sz:%ld, fp:%p) failed when "
                 "mp4_file_create_track() %s:%d\r\n",
                 s.video, fmt, sample_sz, static_cast<void *>(t->mp4));
        return -1;
      }
      t->audio->check_nal = 0;
    }
    if (framed != 0) {
      m.data += adts.header_len;
      m.len -= adts.header_len;
    }
    track = t->audio;
  }
  if (track == nullptr) return 0;
  if (s.video == 0) {
    const int rc = fill_silence(t, m.time_stamp, s, out);
    if (rc != 0) return rc;
  }
  const int rc = write_sample(t, track, &m, s, out);
  if (rc == 0 && s.video == 0) t->audio_written = true;
  // The clock follows the frames the video track holds.
  if (rc == 0 && s.video != 0 && t->clock && track->wait_key_frame == 0) {
    mcard_clock_frame(&t->cues, m.time_stamp, time_base);
  }
  return rc;
}
