// The select room: what an export takes and in which files, decided from
// descriptors alone (this header), the plan of one mounted camera's
// segments (mcard_plan.h) and the one listing every caller shows
// (mcard_listing.h). It promises that the listing, the dry run and the
// export take the same segments into the same files. It may call core/,
// platform/ and storage/, the engine's public headers (mcard_engine.h to
// mount a camera; its time, serial, rates, feed and recording headers) and
// the record room for what a folder holds already; never the browse room.
//
// What of a card an export takes, and how its segments form recordings and
// files: the cameras, a time range, and the segments an export folder holds
// already. Everything here works on segment descriptors; nothing reads the
// card, so the same rules serve the listing, the plan of a dry run and the
// export itself.
#ifndef EXPORT_MCARD_SELECT_H
#define EXPORT_MCARD_SELECT_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "export/engine/mcard_time.h"

// A segment recorded on the card, as its listing gives it.
struct mcard_seg_ref {
  uint32_t cluster = 0;  // the cluster's number on the card
  uint32_t sid = 0;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  uint32_t data_len = 0;
  uint8_t trigger = 0;  // bit 0x08: it carries a snapshot
};

// What names one segment across runs: a cluster the camera wrote over gets
// new start times, so an old key never matches new recordings.
struct mcard_seg_key {
  uint32_t cluster;
  uint32_t sid;
  uint64_t start_ms;
  bool operator<(const mcard_seg_key &o) const {
    return std::tie(cluster, sid, start_ms) < std::tie(o.cluster, o.sid, o.start_ms);
  }
  bool operator==(const mcard_seg_key &o) const {
    return cluster == o.cluster && sid == o.sid && start_ms == o.start_ms;
  }
};

inline mcard_seg_key mcard_seg_key_of(const mcard_seg_ref &s) { return {s.cluster, s.sid, s.start_ms}; }

struct mcard_selection {
  std::vector<std::string> cameras;  // serials; empty: every camera
  uint64_t from_ms = 0;              // segments ending after this
  uint64_t to_ms = UINT64_MAX;       // and starting before this
  // Segments not to export again, by camera serial (the manifest's).
  std::map<std::string, std::set<mcard_seg_key>> skip;
};

// Whether two serials name one camera: letters match in either case.
bool mcard_same_serial(const std::string &a, const std::string &b);

// Whether the camera (13-character serial) is selected.
bool mcard_select_camera(const mcard_selection &sel, const std::string &serial);

// Whether the segment overlaps the time range and is not in the camera's
// skip-list. A segment is taken whole or not at all.
bool mcard_select_segment(const mcard_selection &sel, const std::string &serial, const mcard_seg_ref &seg);

// Longest gap inside one recording; a segment that starts before the
// previous one ended counts as a gap too (the difference wraps).
constexpr uint64_t MCARD_MAX_GAP_MS = 30000;
inline bool mcard_gap_splits(uint64_t prev_end_ms, uint64_t start_ms) {
  return start_ms - prev_end_ms > MCARD_MAX_GAP_MS;
}

// A run of segments, in the order given: a recording (continuous run) or a
// file the export would write.
struct mcard_run {
  size_t first = 0;  // index of its first segment
  size_t count = 0;
  uint64_t start_ms = 0;     // its first segment's start
  uint64_t end_ms = 0;       // its last segment's end
  uint64_t duration_ms = 0;  // sum of the segments' lengths
  uint64_t bytes = 0;        // sum of the segments' data
};

// The continuous runs of segs (export order): a new one after each gap.
std::vector<mcard_run> mcard_recordings(const std::vector<mcard_seg_ref> &segs);

// The files an export of segs writes when every segment reads well: a new
// file after each gap and once a file holds split_minutes (0: 30).
std::vector<mcard_run> mcard_file_plan(const std::vector<mcard_seg_ref> &segs, uint32_t split_minutes);

// The files of a clip of segs: the continuous runs (a new one after each
// gap, never split), trimmed to [from_ms, to_ms); duration_ms is what each
// presents, pauses inside included. Runs outside the range are left out.
// A gap is not kept inside one file as an empty edit between two media
// edits: common players then show what follows it early, late or never.
std::vector<mcard_run> mcard_clip_plan(const std::vector<mcard_seg_ref> &segs, uint64_t from_ms, uint64_t to_ms);

// A file's length as its name gives it: whole minutes, or seconds below a
// minute ("30min", "45sec"); exact: minutes and seconds, to the nearest
// second ("3min45sec", "3min", "45sec"), for a clip of asked length.
std::string mcard_length_text(uint64_t duration_ms, bool exact = false);

// The name of a video file whose first segment started at start_ms (local
// time) and that holds duration_ms: "2024-03-05_150809_30min.mp4", with
// "(counter)" before the extension when counter is not 0; exact as for
// mcard_length_text.
std::string mcard_video_name(uint64_t start_ms, uint64_t duration_ms, int counter, bool exact = false);

// The day folder of that file: "YYYY-MM-DD" in local time.
std::string mcard_day_name(uint64_t start_ms);

#endif  // EXPORT_MCARD_SELECT_H
