#include "export/engine/mcard_rates.h"

#include <algorithm>

#include "export/engine/mcard_sample.h"
#include "media/aac_silence.h"
#include "media/audio_aac.h"
#include "media/mp4_lib.h"

namespace {
// The time line of one kind of record as a scan meets it.
struct kind_line {
  uint64_t last = 0;
  uint64_t gap = 0;  // between the last two
  bool seen = false;
  // Counts the record stamped ts in *samples and a new run in *runs.
  void add(uint64_t ts, uint64_t *samples, uint64_t *runs) {
    const uint64_t d = seen ? ts - last : UINT64_MAX;
    if (d != gap) ++*runs;
    gap = d;
    last = ts;
    seen = true;
    ++*samples;
  }
};
}  // namespace

void mcard_rates_learn(mcard_rates *rates, uint8_t *data, uint32_t len) {
  mcard_rates seen;
  kind_line video;
  kind_line audio;
  uint64_t first = 0;
  uint64_t last = 0;
  for (uint32_t off = 0; len - off >= MCARD_SAMPLE_HEAD;) {
    // A broken record ends the count (the walk reports it).
    mcard_sample s{};
    const uint8_t *p = data + off;
    const uint32_t size = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
    if (size >= MCARD_SAMPLE_MAX || p[16] * 4u < MCARD_SAMPLE_HEAD) break;
    const int total = mcard_read_sample(data + off, static_cast<int32_t>(len - off), &s);
    if (total <= 0 || static_cast<uint32_t>(total) > len - off) break;
    if (seen.video + seen.audio == 0) first = s.time_stamp;
    kind_line &line = s.video != 0 ? video : audio;
    if (s.time_stamp < first || s.time_stamp > first + 60000 || (line.seen && s.time_stamp < line.last)) break;
    last = std::max(last, s.time_stamp);
    seen.card_bytes += static_cast<uint32_t>(total);
    seen.media_bytes += s.size;
    if (s.video != 0) {
      video.add(s.time_stamp, &seen.video, &seen.video_runs);
      if (s.key_frame != 0) ++seen.video_keys;
    } else {
      audio.add(s.time_stamp, &seen.audio, &seen.audio_runs);
      // The file keeps raw frames.
      mcard_adts adts{};
      const uint32_t framing = mcard_adts_parse(s.data, s.size, &adts) == 1 ? adts.header_len : 0;
      seen.media_bytes -= framing;
      seen.audio_bytes += s.size - framing;
      if (framing != 0 && seen.audio_channels == 0) {
        seen.audio_sr_idx = adts.sr_idx;
        seen.audio_channels = adts.channels;
      }
    }
    off += static_cast<uint32_t>(total);
  }
  // Too short a stretch says little.
  if (last < first + 1000) return;
  rates->video += seen.video;
  rates->video_keys += seen.video_keys;
  rates->video_runs += seen.video_runs;
  rates->audio += seen.audio;
  rates->audio_runs += seen.audio_runs;
  rates->ms += last - first;
  rates->card_bytes += seen.card_bytes;
  rates->media_bytes += seen.media_bytes;
  rates->audio_bytes += seen.audio_bytes;
  if (rates->audio_channels == 0) {
    rates->audio_sr_idx = seen.audio_sr_idx;
    rates->audio_channels = seen.audio_channels;
  }
}

uint64_t mcard_head_room(uint64_t start_ms, uint64_t end_ms, uint64_t split_ms, uint64_t run_bytes,
                         const mcard_rates &rates) {
  // The file may end a little past its last segment's end.
  const uint64_t span = std::min(end_ms > start_ms ? end_ms - start_ms : 0, split_ms) + 1000;
  mcard_rates r = rates;
  if (r.ms == 0) r = mcard_rates{30, 30, 30, 16, 16, 1024, 0, 0, 0, 0, 0, 0};
  const auto planned = [&](uint64_t count) {
    return static_cast<uint64_t>(static_cast<double>(span) * static_cast<double>(count) / static_cast<double>(r.ms)) + 1;
  };
  // Each segment and gap may start runs of its own: a few per minute.
  const uint64_t extra_runs = 8 + span / 10000;
  const mp4_track_plan tracks[] = {
      {planned(r.video), planned(r.video_keys), planned(r.video_runs) + extra_runs, 512},
      {planned(r.audio), 0, planned(r.audio_runs) + extra_runs, 128},
      // The clock's text track: a cue a second, an empty one per gap.
      {span / 1000 + 1, 0, extra_runs, 64},
  };
  // Near the size where chunk offsets turn 64-bit, they are planned so.
  const bool large = run_bytes > 4000000000ULL;
  const uint64_t head = mp4_head_size(tracks, sizeof tracks / sizeof tracks[0], large ? 1 : 0);
  return head + head / 64 + 2048;
}


uint64_t mcard_file_size_estimate(const mcard_run &run, const mcard_rates &rates) {
  const auto scaled = [](uint64_t v, uint64_t num, uint64_t den) {
    return static_cast<uint64_t>(static_cast<double>(v) * static_cast<double>(num) / static_cast<double>(den));
  };
  const uint64_t media = rates.card_bytes != 0 ? scaled(run.bytes, rates.media_bytes, rates.card_bytes) : run.bytes;
  // Pauses inside the file are filled with silent frames.
  const uint64_t span = run.end_ms > run.start_ms ? run.end_ms - run.start_ms : 0;
  const uint64_t pauses = span > run.duration_ms ? span - run.duration_ms : 0;
  const uint64_t frame_bytes = rates.silence_bytes != 0 ? rates.silence_bytes * rates.audio : rates.audio_bytes;
  const uint64_t silence = rates.ms != 0 ? scaled(pauses, frame_bytes, rates.ms) : 0;
  return media + silence + mcard_head_room(run.start_ms, run.end_ms, span, run.bytes, rates);
}

void mcard_rates_silence(mcard_rates *rates) {
  const int32_t rate = rates->audio_channels != 0 ? mfmt_aac_sample_frequency(rates->audio_sr_idx) : 0;
  std::vector<uint8_t> frame;
  if (rate > 0 && aac_silent_frame(static_cast<uint32_t>(rate), rates->audio_channels, &frame) == 0) {
    rates->silence_bytes = static_cast<uint32_t>(frame.size());
  }
}
