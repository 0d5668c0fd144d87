/*
 * Decides whether a camera and a segment belong to an export, groups segments into recordings or
 * files, and builds file and folder names. All grouping goes through mcard_file_plan:
 * mcard_recordings runs it without a length limit, and mcard_clip_plan trims the runs that gives
 * to a time range. The plans do not filter, so whatever segments they are handed count as
 * selected, in the order given.
 */
#include "export/select/mcard_select.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

struct tm local_tm(uint64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

bool mcard_same_serial(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7f can be, hence the
    // casts.
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool mcard_select_camera(const mcard_selection &sel, const std::string &serial) {
  if (sel.cameras.empty()) return true;
  for (const std::string &c : sel.cameras) {
    if (mcard_same_serial(c, serial)) return true;
  }
  return false;
}

bool mcard_select_segment(const mcard_selection &sel, const std::string &serial, const mcard_seg_ref &seg) {
  // The range is half open: a segment that ends exactly at from_ms or starts exactly at to_ms
  // stays out.
  if (seg.end_ms <= sel.from_ms || seg.start_ms >= sel.to_ms) return false;
  const auto skip = sel.skip.find(serial);
  return skip == sel.skip.end() || skip->second.count(mcard_seg_key_of(seg)) == 0;
}

std::vector<mcard_run> mcard_recordings(const std::vector<mcard_seg_ref> &segs) {
  return mcard_file_plan(segs, UINT32_MAX);
}

std::vector<mcard_run> mcard_file_plan(const std::vector<mcard_seg_ref> &segs, uint32_t split_minutes) {
  const uint64_t split = split_minutes != 0 ? split_minutes : 30;
  // UINT32_MAX turns the length limit off. The UINT64_MAX kept for it is tested before each
  // addition below, as adding a start time to it would wrap.
  const uint64_t split_ms = split_minutes == UINT32_MAX ? UINT64_MAX : split * 60000;
  std::vector<mcard_run> runs;
  bool open = false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const mcard_seg_ref &s = segs[i];
    if (open && mcard_gap_splits(segs[i - 1].end_ms, s.start_ms)) open = false;
    // A file reaches its split length of played time inside a segment: the
    // export cuts at the key frame at or before that mark, the plan at the
    // mark itself.
    for (uint64_t from = s.start_ms; from < s.end_ms || from == s.start_ms;) {
      // A short gap can carry a file past its mark without a cut: in a file from 0 with its mark
      // at 1,800,000, one segment may end at 1,790,000 and the next start at 1,805,000. Closing
      // the file here keeps to - from below from wrapping.
      if (open && split_ms != UINT64_MAX && runs.back().start_ms + split_ms <= from) open = false;
      if (!open) {
        runs.push_back(mcard_run{i, 0, from, s.end_ms, 0, 0});
        open = true;
      }
      mcard_run &r = runs.back();
      const uint64_t mark = split_ms == UINT64_MAX ? UINT64_MAX : r.start_ms + split_ms;
      const uint64_t to = mark < s.end_ms ? mark : s.end_ms;
      // A cut segment counts in each file it reaches: split at 30 minutes, one from 0 to 4,000,000
      // ms gives files ending at 1,800,000, 3,600,000 and 4,000,000, all with the same first.
      ++r.count;
      r.end_ms = to;
      r.duration_ms += to - from;
      const uint64_t length = s.end_ms - s.start_ms;
      r.bytes += length != 0 ? s.data_len * (to - from) / length : s.data_len;
      if (r.duration_ms / 60000 >= split || to == mark) open = false;
      // A segment of zero length is counted once; without this break the loop condition would stay
      // true forever.
      if (to == from) break;
      from = to;
    }
  }
  return runs;
}

std::vector<mcard_run> mcard_clip_plan(const std::vector<mcard_seg_ref> &segs, uint64_t from_ms, uint64_t to_ms) {
  std::vector<mcard_run> clip;
  for (mcard_run r : mcard_recordings(segs)) {
    r.start_ms = std::max(r.start_ms, from_ms);
    r.end_ms = std::min(r.end_ms, to_ms);
    // Runs without overlap must go before the unsigned subtractions below, which would wrap.
    if (r.end_ms <= r.start_ms) continue;
    // Its data, as much as the part presented of what the run recorded.
    if (r.duration_ms != 0) r.bytes = r.bytes * std::min(r.end_ms - r.start_ms, r.duration_ms) / r.duration_ms;
    // Set last, because the byte share above needs the recorded time: 50 s recorded over a span of
    // 60 s, clipped to 25 s, keeps half the bytes.
    r.duration_ms = r.end_ms - r.start_ms;
    clip.push_back(r);
  }
  return clip;
}

std::string mcard_length_text(uint64_t duration_ms, bool exact) {
  char text[48];
  if (exact) {
    // Rounding comes before the split into minutes, so 59,600 ms becomes 60 seconds and reads
    // "1min", not "60sec".
    const uint64_t seconds = (duration_ms + 500) / 1000;
    const uint64_t minutes = seconds / 60;
    if (minutes == 0) {
      snprintf(text, sizeof text, "%llusec", static_cast<unsigned long long>(seconds));
    } else if (seconds % 60 == 0) {
      snprintf(text, sizeof text, "%llumin", static_cast<unsigned long long>(minutes));
    } else {
      snprintf(text, sizeof text, "%llumin%llusec", static_cast<unsigned long long>(minutes),
               static_cast<unsigned long long>(seconds % 60));
    }
    return text;
  }
  const uint64_t minutes = duration_ms / 60000;
  // Rounds down: 59,999 ms gives "59sec" and 119,999 ms gives "1min".
  snprintf(text, sizeof text, "%d%s", static_cast<int>(minutes != 0 ? minutes : duration_ms / 1000),
           minutes != 0 ? "min" : "sec");
  return text;
}

std::string mcard_video_name(uint64_t start_ms, uint64_t duration_ms, int counter, bool exact) {
  const struct tm t = local_tm(start_ms);
  char name[128];
  char count[16] = "";
  if (counter != 0) snprintf(count, sizeof count, "(%d)", counter);
  snprintf(name, sizeof name, "%04d-%02d-%02d_%02d%02d%02d_%s%s.mp4", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, mcard_length_text(duration_ms, exact).c_str(), count);
  return name;
}

std::string mcard_day_name(uint64_t start_ms) {
  const struct tm t = local_tm(start_ms);
  char name[48];
  snprintf(name, sizeof name, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return name;
}
