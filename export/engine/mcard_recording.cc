#include "export/engine/mcard_recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/printf_ex.h"
#include "export/engine/mcard_progress.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Time stamps may stray this far outside their segment's start and end.
constexpr uint64_t kStampSlackMs = 5000;
constexpr char kFormat[] = "mp4";

void close_day(mcard_recording *rec) {
  if (rec->day >= 0) os_fs_close(rec->day);
  rec->day = -1;
}

// Removes the temporary; a failure is logged.
void remove_temp(mcard_recording *rec) {
  if (os_fs_remove(rec->out->temp, rec->temp_name.c_str(), false) != 0 && errno != ENOENT) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_file_destroy(filename:%s/%s) failed when DeleteFile(), err[%lu] %s:%d\n",
             rec->out->temp_name.c_str(), rec->temp_name.c_str(), static_cast<unsigned long>(errno));
  }
  rec->temp_name.clear();
}

// Opens the file for the record s (its day folder made as needed). Leaves
// no file open when that fails: records are then dropped until the next
// close.
void open_file(mcard_recording *rec, const mcard_sample &s) {
  rec->file_due = false;
  rec->bytes = 0;
  rec->duration = 0;
  rec->file_segs.clear();
  rec->last_key_ts = 0;
  rec->clip_end = 0;
  // A clip's file is named after what it presents.
  rec->file_start_ms = rec->clip ? std::max(rec->clip_from, rec->seg_from) : rec->seg_from;
  const time_t start = static_cast<time_t>(rec->file_start_ms / 1000);
  localtime_r(&start, &rec->start_tm);
  rec->time_base = s.time_stamp;
  rec->last_ts = s.time_stamp;

  close_day(rec);
  rec->day = mcard__out_day(rec->out, rec->serial.c_str(), "video", rec->start_tm, &rec->day_path);
  if (rec->day < 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_create() failed when dir_make(%s) %s:%d\n",
             rec->day_path.c_str());
    return;
  }
  char stem[32];
  snprintf(stem, sizeof stem, "cid%u_sid%ld", rec->owner_field, 0L);
  rec->temp_name = mcard__out_temp_name(rec->out, stem, kFormat);
  // The writer opens by name: the name goes through the folder of
  // temporaries itself, which only this user may enter.
  const std::string by_name = std::string(rec->out->temp_path) + "/" + rec->temp_name;
  rec->tracks.mp4 = mp4_file_create(by_name.c_str(), "wb", 2);
  if (rec->tracks.mp4 == nullptr) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_file_create(filename:%s/%s) failed when fopen() or mp4_file_create() %s:%d\n",
             rec->out->temp_name.c_str(), rec->temp_name.c_str());
    mcard__out_failed(rec->out, MCARD_FAIL_CREATE, err, rec->out->temp_name + "/" + rec->temp_name);
    remove_temp(rec);
    close_day(rec);
    return;
  }
  // Sample time stamps count from the time base: the header's "recorded
  // on" times follow from it.
  mp4_file_set_start_time(rec->tracks.mp4, rec->time_base);
  if (rec->clip) {
    // Records at or after clip_to never reach the file, so the window is
    // never empty; a range of weeks ends where the file's time line does.
    const uint64_t from = rec->file_start_ms > rec->time_base ? rec->file_start_ms - rec->time_base : 0;
    const uint64_t to = std::min<uint64_t>(rec->clip_to - rec->time_base, UINT32_MAX);
    mp4_file_set_window(rec->tracks.mp4, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
  }
  for (const mcard_run &run : rec->runs) {
    if (s.time_stamp + kStampSlackMs < run.start_ms || s.time_stamp > run.end_ms + kStampSlackMs) continue;
    // A reserve that cannot be set leaves the default one: the file is
    // only larger.
    // A clip's file ends at its range's end.
    const uint64_t end = rec->clip ? std::min(run.end_ms, rec->clip_to) : run.end_ms;
    mp4_file_reserve_head(rec->tracks.mp4, mcard_head_room(s.time_stamp, end, uint64_t{rec->split_minutes} * 60000,
                                                           run.bytes, rec->rates));
    break;
  }
}

// Gives the finished temporary its final name in the day folder; the next
// free counter when the name is taken.
void move_into_place(mcard_recording *rec, uint64_t duration) {
  const uint64_t start_ms = rec->file_start_ms;
  if (rec->clip) {
    const uint64_t end = std::max(rec->clip_end, std::min(rec->clip_to, rec->last_ts));
    duration = end > start_ms ? end - start_ms : 0;
  }
  mcard_set_file_time(rec->out, rec->temp_name, rec->last_ts);
  std::string final_name = mcard_video_name(start_ms, duration, 0, rec->clip);
  int rc = os_fs_rename(rec->out->temp, rec->temp_name.c_str(), rec->day, final_name.c_str(), false);
  for (int counter = 1; rc != 0 && errno == EEXIST && counter < 100000; ++counter) {
    final_name = mcard_video_name(start_ms, duration, counter, rec->clip);
    rc = os_fs_rename(rec->out->temp, rec->temp_name.c_str(), rec->day, final_name.c_str(), false);
  }
  if (rc != 0) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_file_destroy(filename:%s/%s) failed when rename(), new filename[%s/%s] %s:%d\n",
             rec->out->temp_name.c_str(), rec->temp_name.c_str(), rec->day_path.c_str(), final_name.c_str());
    mcard__out_failed(rec->out, MCARD_FAIL_RENAME, err,
                      rec->serial + "/video/" + mcard_day_name(start_ms) + "/" + final_name);
    remove_temp(rec);
    return;
  }
  ++rec->out->result->files_written;
  rec->out->progress->file_written();
  rec->temp_name.clear();
  // A clip holds its segments in part: recorded without them, a later
  // new-only export still takes them whole.
  const std::vector<mcard_seg_key> segs = rec->clip ? std::vector<mcard_seg_key>() : rec->file_segs;
  mcard__out_record(rec->out, rec->serial, rec->day, mcard_day_name(start_ms), final_name, duration, segs);
  mcard_record_file f;
  f.serial = rec->serial;
  f.name = rec->serial + "/video/" + mcard_day_name(start_ms) + "/" + final_name;
  f.duration_ms = duration;
  f.segments = segs;
  mcard__out_copy(rec->out, rec->day, final_name, f, "video", rec->start_tm, rec->last_ts,
                  [&](int counter) { return mcard_video_name(start_ms, duration, counter, rec->clip); });
}

}  // namespace

bool mcard_rec_stamp_fits_segment(const mcard_recording *rec, uint64_t ts) {
  return ts + kStampSlackMs >= rec->seg.start_time && ts <= rec->seg.end_time + kStampSlackMs;
}

bool mcard_rec_stamp_fits(const mcard_recording *rec, uint64_t ts) {
  if (!mcard_rec_stamp_fits_segment(rec, ts)) return false;
  return rec->tracks.mp4 == nullptr || ts >= rec->time_base;
}

void mcard_rec_init(mcard_recording *rec, mcard_out *out, const std::string &serial, uint32_t split_minutes) {
  rec->out = out;
  rec->serial = serial;
  rec->split_minutes = split_minutes != 0 ? split_minutes : 30;
}

void mcard_rec_clip(mcard_recording *rec, uint64_t from_ms, uint64_t to_ms) {
  rec->clip = true;
  rec->clip_from = from_ms;
  rec->clip_to = to_ms;
  rec->split_minutes = MCARD_SPLIT_NEVER;
}

void mcard_rec_plan(mcard_recording *rec, const std::vector<mcard_seg_ref> &segs) {
  rec->runs = mcard_recordings(segs);
}

void mcard_rec_begin(mcard_recording *rec, const smss_seg_info &seg, uint32_t cluster, uint32_t owner_field,
                     int32_t cid, int32_t sid) {
  if (rec->have_prev && mcard_gap_splits(rec->prev_end, seg.start_time)) {
    mcard_rec_finish(rec);
    rec->held.clear();  // a clip's picture never decodes across a gap
  }
  // The report tells a pause the file bridges; it judges which count.
  if (rec->have_prev && rec->tracks.mp4 != nullptr && seg.start_time > rec->prev_end) {
    rec->out->pauses.push_back({rec->serial, rec->prev_end, seg.start_time});
  }
  rec->have_prev = true;
  rec->prev_end = seg.end_time;
  rec->seg = seg;
  rec->cluster = cluster;
  rec->owner_field = owner_field;
  rec->cid = cid;
  rec->sid = sid;
  rec->seg_written = false;
  rec->seg_from = seg.start_time;
  rec->split_in_seg = false;
  rec->stopped_at_split = false;
}

namespace {

// Whether the key frame stamped ts is where the open file ends: the split
// length of played time reached, or the next key frame due after it.
bool split_at(const mcard_recording *rec, uint64_t ts) {
  if (rec->tracks.mp4 == nullptr || rec->last_key_ts == 0 || ts <= rec->time_base) return false;
  const uint64_t played = ts - rec->time_base;
  const uint64_t split = uint64_t{rec->split_minutes} * 60000;
  return played >= split || (rec->key_gap != 0 && played + rec->key_gap > split);
}

// An AAC frame lasts at most this long (1024 samples at 8000 Hz).
constexpr uint64_t kLongestAudioFrameMs = 128;

// Holds a record stamped before the clip's start when the clip may need
// it: pictures from the last key frame on, sound that may still play at
// the start.
void hold(mcard_recording *rec, const mcard_sample &s, bool key) {
  if (s.video != 0 && key) rec->held.clear();
  if (s.video != 0 ? rec->held.empty() && !key : s.time_stamp + kLongestAudioFrameMs <= rec->clip_from) return;
  std::vector<uint8_t> bytes(s.data, s.data + s.size);
  mcard_sample copy = s;
  rec->held.emplace_back(copy, std::move(bytes));
  rec->held.back().first.data = rec->held.back().second.data();
}

// Adds a record to the file; a held one was judged against its own
// segment when it came.
int add_record(mcard_recording *rec, const mcard_sample &s, bool key, bool held) {
  if (key && split_at(rec, s.time_stamp)) {
    // The segment's part up to the key frame stays in this file; the key
    // frame starts the next.
    rec->duration += s.time_stamp - rec->seg_from;
    mcard_rec_finish(rec);
    rec->seg_from = s.time_stamp;
    rec->seg_written = false;
    rec->split_in_seg = true;
    // A stop lets the file being written reach its end, and no further.
    rec->stopped_at_split = mcard__out_cancelled(rec->out);
  }
  if (rec->stopped_at_split) return 0;
  if (rec->split_in_seg && rec->tracks.mp4 != nullptr && s.time_stamp < rec->time_base &&
      mcard_rec_stamp_fits_segment(rec, s.time_stamp)) {
    // Stamped before the key frame that split the file, but stored after
    // it: the closed file cannot take it, and this one starts later.
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_rec_add(ts:%llu) record before the split at %llu left out %s:%d\n",
             static_cast<unsigned long long>(s.time_stamp), static_cast<unsigned long long>(rec->time_base));
    return 0;
  }
  if (held ? rec->tracks.mp4 != nullptr && s.time_stamp < rec->time_base : !mcard_rec_stamp_fits(rec, s.time_stamp)) {
    return -1;
  }
  if (rec->file_due) open_file(rec, s);
  if (!rec->seg_written) rec->seg_first_ts = s.time_stamp;
  rec->bytes += s.size;
  const int rc = mcard_data_save_mp4(&rec->tracks, s, rec->time_base, rec->out);
  if (rc != 0) return rc;
  if (rec->tracks.mp4 != nullptr) {
    if (key) {
      if (rec->last_key_ts != 0) rec->key_gap = s.time_stamp - rec->last_key_ts;
      rec->last_key_ts = s.time_stamp;
    }
    rec->last_ts = s.time_stamp;
    if (!rec->seg_written) rec->file_segs.push_back(mcard_seg_key{rec->cluster, rec->seg.sid, rec->seg.start_time});
    rec->seg_written = true;
  }
  return 0;
}

}  // namespace

int mcard_rec_add(mcard_recording *rec, const mcard_sample &s) {
  const bool key = s.video != 0 && s.key_frame != 0 && mcard_sample_is_idr_with_sets(s);
  if (rec->clip && !rec->clip_begun) {
    if (!mcard_rec_stamp_fits_segment(rec, s.time_stamp)) return -1;
    if (s.time_stamp < rec->clip_from) {
      hold(rec, s, key);
      return 0;
    }
    rec->clip_begun = true;
    std::vector<std::pair<mcard_sample, std::vector<uint8_t>>> held;
    held.swap(rec->held);
    for (const auto &h : held) {
      const mcard_sample &r = h.first;
      const int rc = add_record(rec, r, r.video != 0 && r.key_frame != 0 && mcard_sample_is_idr_with_sets(r), true);
      if (rc == -2) return rc;
    }
  }
  if (rec->clip && s.time_stamp >= rec->clip_to) return 0;
  return add_record(rec, s, key, false);
}

void mcard_rec_lend(mcard_recording *rec, const uint8_t *data, uint32_t len) {
  rec->tracks.lent = data;
  rec->tracks.lent_len = len;
}

int mcard_rec_settle(mcard_recording *rec) {
  mcard_tracks &t = rec->tracks;
  t.lent = nullptr;
  t.lent_len = 0;
  // A write that failed before was counted when it happened.
  if (t.mp4 == nullptr || t.write_failed) return 0;
  const int32_t rc = mp4_file_flush(t.mp4);
  if (rc == 0) return 0;
  PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_rec_settle(filename:%s/%s) failed when mp4_file_flush() %s:%d\n",
           rec->out->temp_name.c_str(), rec->temp_name.c_str());
  t.write_failed = true;
  mcard__out_failed(rec->out, MCARD_FAIL_WRITE, rc > 0 ? rc : EIO, "");
  return -2;
}

void mcard_rec_end(mcard_recording *rec, bool complete) {
  if (rec->clip && rec->seg_written) {
    rec->clip_end = std::max(rec->clip_end, std::min(rec->clip_to, complete ? rec->seg.end_time : rec->last_ts));
  }
  if (complete) {
    if (rec->seg.end_time > rec->seg_from) rec->duration += rec->seg.end_time - rec->seg_from;
    if (rec->duration / 60000 >= rec->split_minutes) mcard_rec_finish(rec);
    return;
  }
  // What the segment gave the file counts in its length.
  if (rec->seg_written && rec->last_ts > rec->seg_first_ts) rec->duration += rec->last_ts - rec->seg_first_ts;
  mcard_rec_finish(rec);
}

bool mcard_rec_continues(const mcard_recording *rec, const smss_seg_info &seg) {
  return !rec->file_due && rec->tracks.mp4 != nullptr && rec->have_prev &&
         !mcard_gap_splits(rec->prev_end, seg.start_time);
}

void mcard_rec_abandon(mcard_recording *rec) {
  rec->bytes = 0;  // nothing worth keeping: the file is removed at close
  mcard_rec_finish(rec);
}

void mcard_rec_finish(mcard_recording *rec) {
  const uint64_t duration = rec->duration;
  rec->file_due = true;
  rec->duration = 0;

  mcard_tracks &t = rec->tracks;
  bool finished = true;
  if (t.mp4 != nullptr) {
    mcard_clock_write(&t, rec->time_base, rec->out);
    const int32_t rc = mp4_file_destroy(t.mp4);
    finished = rc == 0;
    // A write that failed before was counted when it happened.
    if (rc != 0 && !t.write_failed) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_file_destroy(filename:%s/%s) failed when mp4_file_destroy(). %s:%d\n",
               rec->out->temp_name.c_str(), rec->temp_name.c_str());
      mcard__out_failed(rec->out, MCARD_FAIL_WRITE, rc > 0 ? rc : EIO, rec->out->temp_name + "/" + rec->temp_name);
    }
    mp4_h264_clear(&t.h264);
    mp4_aac_clear(&t.aac);
    const mcard_tracks keep = t;
    t = mcard_tracks{};
    t.clock = keep.clock;
    t.lent = keep.lent;  // the next file may take records of the same buffer
    t.lent_len = keep.lent_len;
  }
  if (!rec->temp_name.empty()) {
    if (rec->bytes == 0 || !finished) {
      // A file without a finished header opens in no player: it goes too.
      if (!finished) {
        PX_STAMP(g_px, PX_WARN, "mcard",
                 "[%s] warn: mcard_file_destroy(filename:%s/%s) removed the file it could not finish. %s:%d\n",
                 rec->out->temp_name.c_str(), rec->temp_name.c_str());
      }
      remove_temp(rec);
    } else {
      move_into_place(rec, duration);
    }
  }
  close_day(rec);
}
