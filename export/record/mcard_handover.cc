/*
 * Builds the JSON and the HTML report of one export and puts each into the export folder under its
 * final name. mcard__handover_write has take collect the record's files of this card and this
 * export into a gather, keyed by camera serial. plan then orders each camera's files, corrects
 * their end times and derives the exported stretches. json_of and html_of only format that result,
 * so plan must have run for the cameras before them. Gaps are stored nowhere: both formatters read
 * them off as the time between neighbouring stretches.
 */
#include "export/record/mcard_handover.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "core/html_text.h"
#include "core/json_writer.h"
#include "export/engine/mcard_time.h"
#include "platform/fs.h"

namespace {

// Files recorded apart by no more than this belong to one stretch.
constexpr uint64_t kJoinMs = 2000;

// end_ms is at first the start plus the recorded length; plan moves it later by the pauses the
// file bridges, so it is the real end only after plan has run.
struct file_row {
  mcard_record_file f;
  uint64_t start_ms = 0;  // UTC
  uint64_t end_ms = 0;
};

// Within one camera stretches stay in order and never overlap: plan joins whatever lies within
// kJoinMs and cuts only strictly inside a stretch.
struct stretch {
  uint64_t from_ms;
  uint64_t to_ms;
};

struct camera_rows {
  std::vector<file_row> files;     // by start
  std::vector<stretch> stretches;  // of the videos, by start; gaps lie between
};

// The context take receives through mcard_record_each. h must be set before that call, since take
// reads the card and the start time from it. The map also fixes the order of cameras in both
// reports: by serial.
struct gather {
  const mcard_handover *h;
  std::map<std::string, camera_rows> cameras;
};

// Where the file starts: the local time its name begins with
// ("YYYY-MM-DD_HHMMSS"), read with the offset its first segment began with
// on the night the clocks read it twice; the segment's start when the name
// has none.
uint64_t start_of(const mcard_record_file &f) {
  const size_t slash = f.name.rfind('/');
  const std::string base = f.name.substr(slash == std::string::npos ? 0 : slash + 1);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // %n stores how many characters were consumed and does not count towards the 6. The full form
  // takes 10 + 1 + 6 = 17 characters, so "2024-3-5_150809" (15) is refused although all six
  // numbers were read.
  if (sscanf(base.c_str(), "%4d-%2d-%2d_%2d%2d%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 17) {
    return f.first_segment_ms;
  }
  char reading[40];
  snprintf(reading, sizeof reading, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  uint64_t ms = 0;
  // The bare local time is tried first; only when it is refused is the segment's offset appended,
  // for example "2024-10-27 02:30:00" with "+01:00".
  if (mcard_time_parse(reading, false, &ms) == 0) return ms;
  const std::string at = mcard_iso_time(f.first_segment_ms);
  // The last six characters are as wide as an offset such as "+01:00"; a shorter text yields no
  // offset rather than an out-of-range substr.
  const std::string offset = at.size() >= 6 ? at.substr(at.size() - 6) : "";
  return mcard_time_parse((reading + offset).c_str(), false, &ms) == 0 ? ms : f.first_segment_ms;
}

bool take(void *ctx, const mcard_record_file &f) {
  auto *g = static_cast<gather *>(ctx);
  // The negative check must come before the cast: as an unsigned number a negative time would be
  // huge and pass as later than the start of the export.
  if (f.card != g->h->card || f.written_ms < 0 || static_cast<uint64_t>(f.written_ms) < g->h->started_ms) return true;
  file_row row;
  row.f = f;
  row.start_ms = start_of(f);
  row.end_ms = row.start_ms + f.duration_ms;
  g->cameras[f.serial].files.push_back(std::move(row));
  return true;
}

// pauses is taken by value so that each call can sort a copy of its own. The list is not divided
// by camera, hence the tests on serial below.
void plan(camera_rows *c, const std::string &serial, std::vector<mcard_pause> pauses) {
  std::sort(c->files.begin(), c->files.end(),
            [](const file_row &a, const file_row &b) { return a.start_ms < b.start_ms; });
  std::sort(pauses.begin(), pauses.end(),
            [](const mcard_pause &a, const mcard_pause &b) { return a.from_ms < b.from_ms; });
  // A file's recorded length leaves out the pauses it bridges; it ends
  // that much later.
  for (file_row &r : c->files) {
    // Ascending order matters, because each pause moves the end the next one is tested against. A
    // video starting at 0 with 60000 ms recorded and pauses 50000 to 70000 and 75000 to 80000
    // first ends at 80000, which now takes in the second pause, and so finally ends at 85000.
    for (const mcard_pause &p : pauses) {
      if (r.f.kind == MCARD_KIND_VIDEO && p.serial == serial && p.from_ms >= r.start_ms && p.from_ms < r.end_ms) {
        r.end_ms += p.to_ms - p.from_ms;
      }
    }
  }
  for (const file_row &r : c->files) {
    if (r.f.kind != MCARD_KIND_VIDEO) continue;
    // Comparing with the last stretch alone is enough because the files are sorted by start. After
    // a stretch ending at 10000 a video starting at 12000 still joins it; one starting at 12001
    // opens a new stretch.
    if (!c->stretches.empty() && r.start_ms <= c->stretches.back().to_ms + kJoinMs) {
      // The maximum keeps the stretch from shrinking when a video lies wholly within an earlier
      // one.
      c->stretches.back().to_ms = std::max(c->stretches.back().to_ms, r.end_ms);
    } else {
      c->stretches.push_back({r.start_ms, r.end_ms});
    }
  }
  for (const mcard_pause &p : pauses) {
    // A pause of up to kJoinMs is no gap, just as between files. The addition on the right also
    // skips a pause whose end lies before its start, without an unsigned subtraction that would
    // wrap.
    if (p.serial != serial || p.to_ms <= p.from_ms + kJoinMs) continue;
    for (size_t i = 0; i < c->stretches.size(); ++i) {
      stretch &s = c->stretches[i];
      // A pause touching or crossing an edge is left alone, so neither half of a cut can be empty.
      // A stretch 0 to 85000 with a pause 50000 to 70000 becomes 0 to 50000 and 70000 to 85000.
      if (p.from_ms <= s.from_ms || p.to_ms >= s.to_ms) continue;
      // The tail is copied before the end of s is overwritten.
      const stretch after{p.to_ms, s.to_ms};
      s.to_ms = p.from_ms;
      // Inserting right behind the shortened half keeps the order by start, which the gaps depend
      // on. The insert may move the elements and leave s dangling, so the loop ends here.
      c->stretches.insert(c->stretches.begin() + static_cast<std::ptrdiff_t>(i) + 1, after);
      break;
    }
  }
}

// Whole seconds and three padded digits, so 61005 ms gives "61.005"; without the padding it would
// read "61.5". Integer arithmetic keeps the value exact, and json_of writes the text as a bare
// number.
std::string seconds_text(uint64_t ms) {
  char text[32];
  snprintf(text, sizeof text, "%llu.%03u", static_cast<unsigned long long>(ms / 1000), static_cast<unsigned>(ms % 1000));
  return text;
}

// The selection as asked, in words.
std::string cameras_asked(const mcard_job &job) {
  std::string text;
  for (const std::string &s : job.select.cameras) text += (text.empty() ? "" : ", ") + s;
  return text.empty() ? "all" : text;
}
std::string from_asked(const mcard_job &job) {
  // 0 stands for no lower bound and, in to_asked, UINT64_MAX for no upper one. Both give an empty
  // text, which the JSON keeps and the HTML replaces with words.
  return job.select.from_ms == 0 ? "" : mcard_iso_time(job.select.from_ms);
}
std::string to_asked(const mcard_job &job) {
  return job.select.to_ms == UINT64_MAX ? "" : mcard_iso_time(job.select.to_ms);
}

// The card's damage: what of it was not read, by kind.
std::vector<std::pair<const char *, uint64_t>> damage_of(const mcard_result &r) {
  // The names serve as JSON keys as well as HTML text, so renaming one changes the JSON format for
  // whoever reads it.
  return {{"clusters_skipped", r.clusters_skipped},       {"segments_unreadable", r.segments_unreadable},
          {"records_broken", r.records_broken},           {"bytes_lost", r.bytes_lost},
          {"clusters_repaired", r.clusters_repaired},     {"snapshots_failed", r.snapshots_failed}};
}

// A stretch of time in local time with its offset and in UTC.
void span_json(json_writer *w, uint64_t from_ms, uint64_t to_ms) {
  w->object().key("from_local").value(mcard_iso_time(from_ms)).key("to_local").value(mcard_iso_time(to_ms));
  w->key("from_utc").value(mcard_utc_time(from_ms)).key("to_utc").value(mcard_utc_time(to_ms)).end();
}

// Every object() and array() needs its own end() in reverse order; the numbers given to line()
// follow the nesting. Damage counts are written even when 0, unlike in the HTML.
std::string json_of(const gather &g, const mcard_job &job, const mcard_result &r) {
  const mcard_handover &h = *g.h;
  json_writer w(true);
  w.object();
  w.line(2).key("card").value(h.card).line(2).key("device").value(h.device).line(2).key("program").value(h.version);
  w.line(2).key("exported_utc").value(mcard_utc_time(h.finished_ms));
  w.line(2).key("exported_local").value(mcard_iso_time(h.finished_ms));
  w.line(2).key("selection").object().key("cameras").value(cameras_asked(job)).key("from").value(from_asked(job));
  w.key("to").value(to_asked(job)).key("new_only").value(job.new_only).key("clock").value(job.clock);
  w.key("clip").value(job.clip).end();
  w.line(2).key("damage").object();
  for (const auto &d : damage_of(r)) w.key(d.first).value(d.second);
  w.end().line(2).key("cameras").array();
  for (const auto &cam : g.cameras) {
    const std::vector<stretch> &stretches = cam.second.stretches;
    w.line(4).object().key("serial").value(cam.first).key("ranges").array();
    for (const stretch &s : stretches) span_json(&w, s.from_ms, s.to_ms);
    w.end().key("gaps").array();
    // Starting at 1 pairs each stretch with the one before it, so n stretches give n - 1 gaps, and
    // a camera with snapshots only gives empty arrays.
    for (size_t i = 1; i < stretches.size(); ++i) span_json(&w, stretches[i - 1].to_ms, stretches[i].from_ms);
    w.end().key("files").array();
    for (const file_row &f : cam.second.files) {
      w.line(6).object().key("name").value(f.f.name).key("kind").value(f.f.kind == MCARD_KIND_VIDEO ? "video" : "snapshot");
      w.key("size").value(f.f.size).key("duration_s").bare(seconds_text(f.f.duration_ms));
      w.key("start_local").value(mcard_iso_time(f.start_ms)).key("end_local").value(mcard_iso_time(f.end_ms));
      w.key("start_utc").value(mcard_utc_time(f.start_ms)).key("end_utc").value(mcard_utc_time(f.end_ms));
      w.key("digest_algorithm").value(f.f.digest_algorithm).key("digest").value(f.f.digest).end();
    }
    w.end().end();
  }
  return w.line(2).end().line(0).end().text() + "\n";
}

// Texts from the record, the card and the job go through html_escape before they reach the page;
// sizes and durations are plain digits and are appended as they are.
std::string html_of(const gather &g, const mcard_job &job, const mcard_result &r) {
  const mcard_handover &h = *g.h;
  auto e = html_escape;
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Export report</title>\n"
      "<style>\n@page { size: A4; margin: 12mm; }\nbody { font: 9pt sans-serif; }\n"
      "table { border-collapse: collapse; width: 100%; margin-bottom: 6mm; }\n"
      "th, td { border: 1px solid #888; padding: 1mm 1.5mm; text-align: left; vertical-align: top; }\n"
      "td.digest { font-family: monospace; word-break: break-all; }\nthead { display: table-header-group; }\n"
      "tr { break-inside: avoid; }\nh2 { break-after: avoid; }\n</style>\n</head>\n<body>\n<h1>Export report</h1>\n"
      "<table class=\"facts\">\n";
  // Escapes both arguments itself, so callers pass plain text; text escaped beforehand would show
  // its entities.
  auto fact = [&s, &e](const std::string &k, const std::string &v) {
    s += "<tr><th>" + e(k) + "</th><td>" + e(v) + "</td></tr>\n";
  };
  fact("Card", h.card);
  fact("Device", h.device);
  fact("Program", h.version);
  fact("Exported (UTC)", mcard_utc_time(h.finished_ms));
  fact("Exported (local)", mcard_iso_time(h.finished_ms));
  fact("Cameras asked", cameras_asked(job));
  fact("From", from_asked(job).empty() ? "the card's first recording" : from_asked(job));
  fact("To", to_asked(job).empty() ? "the card's last recording" : to_asked(job));
  if (job.new_only) fact("Only", "what the folder did not hold");
  if (job.clip) fact("Cut", "to exactly this range");
  std::string damage;
  for (const auto &d : damage_of(r)) {
    // Only counts other than 0 are named, so an empty text afterwards means there was no damage to
    // list.
    if (d.second != 0) damage += (damage.empty() ? "" : ", ") + std::string(d.first) + " " + std::to_string(d.second);
  }
  fact("Damage on the card", damage.empty() ? "none found" : damage);
  s += "</table>\n";
  for (const auto &cam : g.cameras) {
    s += "<h2>Camera " + e(cam.first) + "</h2>\n<p>Exported: ";
    for (size_t i = 0; i < cam.second.stretches.size(); ++i) {
      s += (i == 0 ? "" : "; ") + e(mcard_iso_time(cam.second.stretches[i].from_ms)) + " to " +
           e(mcard_iso_time(cam.second.stretches[i].to_ms));
    }
    s += ". Gaps: ";
    for (size_t i = 1; i < cam.second.stretches.size(); ++i) {
      s += (i == 1 ? "" : "; ") + e(mcard_iso_time(cam.second.stretches[i - 1].to_ms)) + " to " +
           e(mcard_iso_time(cam.second.stretches[i].from_ms));
    }
    s += cam.second.stretches.size() < 2 ? "none.</p>\n" : ".</p>\n";
    s += "<table>\n<thead><tr><th>File</th><th>Size (bytes)</th><th>Duration (s)</th><th>Start (local)</th>"
         "<th>End (local)</th><th>Start (UTC)</th><th>End (UTC)</th><th>Digest</th></tr></thead>\n<tbody>\n";
    for (const file_row &f : cam.second.files) {
      s += "<tr><td>" + e(f.f.name) + "</td><td>" + std::to_string(f.f.size) + "</td><td>" +
           seconds_text(f.f.duration_ms) + "</td><td>" + e(mcard_iso_time(f.start_ms)) + "</td><td>" +
           e(mcard_iso_time(f.end_ms)) + "</td><td>" + e(mcard_utc_time(f.start_ms)) + "</td><td>" +
           e(mcard_utc_time(f.end_ms)) + "</td><td class=\"digest\">" + e(f.f.digest_algorithm) + " " +
           e(f.f.digest) + "</td></tr>\n";
    }
    s += "</tbody>\n</table>\n";
  }
  s += "</body>\n</html>\n";
  return s;
}

// Writes text to name in root through a temporary of this process.
int put(int root, const char *name, const std::string &text, std::string *why) {
  // The process number keeps two processes writing to one folder from sharing a temporary. It lies
  // in the same folder as its target, which lets the rename replace the report in one step.
  const std::string temp = std::string(".") + name + "-" + std::to_string(os_process_id()) + ".tmp";
  const int fd = os_fs_create(root, temp.c_str(), 0644);
  if (fd < 0) {
    *why = temp + ": " + strerror(errno);
    return -1;
  }
  int rc = os_fs_write_all(fd, text.data(), text.size());
  // The data are synced before the rename, so that after a crash the final name does not stand for
  // a file whose contents never reached the disk.
  rc = rc == 0 ? os_fs_sync(fd) : rc;
  // Keeps the reason of a failed write or sync, which the close could overwrite.
  const int err = errno;
  // The close stands first in the condition so that it runs after a failed write too; its own
  // failure also keeps the file from being renamed.
  rc = os_fs_close(fd) != 0 && rc == 0 ? -1 : rc;
  if (rc == 0 && os_fs_rename(root, temp.c_str(), root, name, true) == 0) return 0;
  *why = std::string(name) + ": " + strerror(rc == 0 ? errno : err);
  // Removed only after the message is built, because the removal may change errno.
  os_fs_remove(root, temp.c_str(), false);
  return -1;
}

}  // namespace

// A failure while reading the record leaves both old reports in place. If only the HTML fails, the
// new JSON report already stands.
int mcard__handover_write(int root, mcard_record *record, const mcard_job &job, const mcard_result &result,
                          const mcard_handover &h, std::string *why) {
  gather g;
  g.h = &h;
  if (mcard_record_each(record, false, take, &g, why) != 0) return -1;
  for (auto &cam : g.cameras) plan(&cam.second, cam.first, h.pauses);
  if (put(root, MCARD_REPORT_JSON, json_of(g, job, result), why) != 0) return -1;
  return put(root, MCARD_REPORT_HTML, html_of(g, job, result), why);
}
