/*
 * Turns the results of a dry run, a folder check and a digest listing into text or JSON on the
 * given stream, and into an exit code. The preview is already complete when it arrives, so it is
 * only walked and totalled. The other two hand a callback and a small state struct to the verify
 * code, which calls back for single files while counts gather in a report. That report, read after
 * the run, supplies the closing lines and the exit code. Failure reasons go to stderr, apart from
 * the results.
 */
#include "tools/mcard/reports.h"

#include <cinttypes>
#include <ctime>

#include "core/json_writer.h"
#include "core/text_printable.h"
#include "export/select/mcard_listing.h"
#include "export/record/mcard_record.h"
#include "export/select/mcard_select.h"
#include "export/record/mcard_verify.h"

namespace {

// A start's JSON members: local time as text shows it, ms since 1970, and
// ISO 8601 with the offset.
void json_start(json_writer *w, uint64_t ms) {
  // Only adds members, so the caller must have an object open and must close it afterwards.
  w->key("start").value(mcard_local_time(ms)).key("start_ms").value(ms).key("start_iso").value(mcard_iso_time(ms));
}

// The names are part of the JSON output. The default takes in every state without a case, so a
// newly added state reads as "unreadable" until it gets its own.
const char *state_name(int32_t state) {
  switch (state) {
    case MCARD_VERIFY_OK:
      return "ok";
    case MCARD_VERIFY_MISSING:
      return "missing";
    case MCARD_VERIFY_CHANGED:
      return "changed";
    case MCARD_VERIFY_UNPLAYABLE:
      return "unplayable";
    case MCARD_VERIFY_NOT_REGULAR:
      return "not_regular";
    case MCARD_VERIFY_NOT_MADE:
      return "not_made";
    default:
      return "unreadable";
  }
}

}  // namespace

int mcard_print_preview(FILE *out, bool json, bool new_only, const mcard_preview &p, const std::string &folder,
                        const std::string &copy_folder) {
  // Leaves before anything is written: the caller sees only the code 3, without a message on
  // either stream.
  if (p.outcome == MCARD_OUTCOME_NO_CARD) return 3;
  if (p.outcome != MCARD_OUTCOME_DONE) {
    fprintf(stderr, "mcard: %s\n", p.reason.c_str());
    return 1;
  }
  uint64_t total = 0;
  json_writer w;
  // The outer object and the array both stay open across the loop; each file adds one closed
  // object to the array.
  if (json) w.object().key("files").array();
  for (size_t i = 0; i < p.files.size(); ++i) {
    const mcard_preview_file &f = p.files[i];
    total += f.bytes;
    if (json) {
      w.object().key("camera").value(f.camera).key("name").value(f.name);
      json_start(&w, f.start_ms);
      w.key("duration_ms").value(f.duration_ms).key("bytes").value(f.bytes).key("segments").value(f.segments).end();
    } else {
      fprintf(out, "%s  %s  about %.1f MB\n", text_printable(f.name).c_str(), mcard_length_text(f.duration_ms).c_str(),
              static_cast<double>(f.bytes) / 1e6);
    }
  }
  // This end closes "files" but not the outer object, so "snapshots" becomes its sibling.
  if (json) w.end().key("snapshots").array();
  for (size_t i = 0; i < p.snapshots.size(); ++i) {
    const mcard_preview_file &f = p.snapshots[i];
    if (json) {
      w.object().key("camera").value(f.camera).key("name").value(f.name);
      json_start(&w, f.start_ms);
      w.end();
    } else {
      fprintf(out, "%s  snapshot\n", text_printable(f.name).c_str());
    }
  }
  const std::string snapshots =
      std::to_string(p.snapshots.size()) + (p.snapshots.size() == 1 ? " snapshot" : " snapshots");
  if (json) {
    w.end().key("total_files").value(p.files.size()).key("total_snapshots").value(p.snapshots.size());
    w.key("total_bytes").value(total);
    if (!copy_folder.empty()) w.key("folder").value(folder).key("copy_folder").value(copy_folder);
    // The outer object is still open here, so whatever the listing writes must be members of it;
    // the end after it closes the object.
    mcard_listing_json(&w, p.listing);
    w.end().flush(out);
    fputc('\n', out);
    return 0;
  }
  // Finding nothing is still a success and falls through to return 0. Only the text form explains
  // why; JSON shows empty arrays.
  if (p.files.empty() && p.snapshots.empty()) {
    fputs(new_only ? "Nothing to export: nothing new on the card since the last export into this folder.\n"
                   : "Nothing to export: no recording of the chosen cameras overlaps the time range.\n",
          out);
  } else {
    // Megabytes are decimal here: a total of 1500000 bytes prints as "about 1.5 MB".
    fprintf(out, "%zu file%s, %s, about %.1f MB (estimated from the card); nothing was written.\n", p.files.size(),
            p.files.size() == 1 ? "" : "s", snapshots.c_str(), static_cast<double>(total) / 1e6);
  }
  if (!copy_folder.empty()) {
    fprintf(out, "Each would be written into %s and copied into %s.\n", text_printable(folder).c_str(),
            text_printable(copy_folder).c_str());
  }
  return 0;
}

namespace {

// Prints each checked file as verify finds it.
struct verify_printer {
  FILE *out;
  bool json;
  // One writer serves both the callback and mcard_print_verify, because it carries the nesting:
  // the callback's objects land in the array opened before the check began.
  json_writer w;
};

// ctx must be the verify_printer given to mcard_verify. JSON gets an object for each file passed
// in, while text stays quiet about files in the OK state.
void print_checked(void *ctx, const mcard_verify_file &f) {
  auto *p = static_cast<verify_printer *>(ctx);
  if (p->json) {
    p->w.object().key("name").value(f.name).key("kind").value(f.kind == MCARD_KIND_SNAPSHOT ? "snapshot" : "video");
    p->w.key("state").value(state_name(f.state)).key("detail").value(f.detail).end();
    // Flushing per file lets a reader follow a long check instead of waiting for its end.
    p->w.flush(p->out);
  } else if (f.state != MCARD_VERIFY_OK) {
    fprintf(p->out, "%s: %s\n", text_printable(f.name).c_str(), f.detail.c_str());
  }
}

}  // namespace

int mcard_print_verify(FILE *out, bool json, const std::string &folder) {
  verify_printer printer{out, json, json_writer()};
  json_writer &w = printer.w;
  if (json) w.object().key("files").array().flush(out);
  mcard_verify_report r;
  // A failure is not returned at once: in JSON the array and object are still open and have to be
  // closed first, so that the output stays parseable even with an "error" member.
  const int rc = mcard_verify(folder, print_checked, &printer, &r);
  if (json) {
    w.end().key("ok").value(r.ok).key("missing").value(r.missing).key("changed").value(r.changed);
    w.key("unplayable").value(r.unplayable).key("unreadable").value(r.unreadable).key("not_regular").value(r.not_regular);
    w.key("not_made").value(r.not_made);
    if (rc != 0) w.key("error").value(r.reason);
    w.end().flush(out);
    fputc('\n', out);
  }
  if (rc != 0) {
    fprintf(stderr, "mcard: %s\n", r.reason.c_str());
    return 1;
  }
  if (!json) {
    fprintf(out, "Checked %u file%s: %u as exported, %u missing, %u changed, %u not playable, %u unreadable",
            r.checked, r.checked == 1 ? "" : "s", r.ok, r.missing, r.changed, r.unplayable, r.unreadable);
    if (r.not_regular != 0) {
      fprintf(out, ", %u %s", r.not_regular, r.not_regular == 1 ? "link or not a regular file" : "links or not regular files");
    }
    fputs(".\n", out);
    if (r.not_made != 0) {
      fprintf(out, "%u snapshot%s could not be made from the card when exported.\n", r.not_made,
              r.not_made == 1 ? "" : "s");
    }
  }
  // Any file in another state leaves ok short of checked: 4 of 5 gives 1. With nothing to check, 0
  // equals 0 and the result is success.
  return r.ok == r.checked ? 0 : 1;
}

namespace {

struct sums_printer {
  FILE *out;
  bool sha256;        // sha256sum's escapes; xxh128sum reads names as they stand
  uint32_t left_out;  // names no line can hold
};

// "1 file is" or "3 files are".
std::string left_out(uint32_t n) { return std::to_string(n) + (n == 1 ? " file is" : " files are"); }

// Takes one of three ways: a name with a line break in the xxh128 group is counted and dropped, a
// name that needs no escape is printed plainly, and the rest are escaped for sha256sum.
void print_sum(void *ctx, const std::string &name, const std::string &digest) {
  auto *p = static_cast<sums_printer *>(ctx);
  const bool breaks = name.find_first_of("\n\r") != std::string::npos;
  if (!p->sha256 && breaks) {
    ++p->left_out;
    return;
  }
  if (!p->sha256 || (!breaks && name.find('\\') == std::string::npos)) {
    fprintf(p->out, "%s  %s\n", digest.c_str(), name.c_str());
    return;
  }
  std::string escaped;
  for (char c : name) {
    // The last branch is a std::string, which makes the whole expression one, so literals and
    // single characters append alike.
    escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  }
  // The leading backslash tells sha256sum that the name is escaped. A name a\b comes out as
  // \DIGEST, two spaces, then a\\b.
  fprintf(p->out, "\\%s  %s\n", digest.c_str(), escaped.c_str());
}

}  // namespace

int mcard_print_sums(FILE *out, const std::string &folder, const std::string &algorithm) {
  mcard_sums_report r;
  const bool both = algorithm.empty();
  // Without a chosen algorithm, a first pass with no callback only fills the report, whose group
  // counts decide which groups are printed and whether they need headings.
  if (both && mcard_verify_sums(folder, nullptr, nullptr, nullptr, &r) != 0) {
    fprintf(stderr, "mcard: %s\n", r.reason.c_str());
    return 1;
  }
  // Settled before the loop, since the later passes write into the same report.
  const bool headed = both && r.xxh128 != 0 && r.sha256 != 0;
  sums_printer printer{out, false, 0};
  for (const char *name : {MCARD_DIGEST_XXH128, MCARD_DIGEST_SHA256}) {
    if (!both && algorithm != name) continue;
    if (both && (name == MCARD_DIGEST_XXH128 ? r.xxh128 : r.sha256) == 0) continue;
    printer.sha256 = name == MCARD_DIGEST_SHA256;
    if (headed) fprintf(out, "# %ssum -c\n", name);
    if (mcard_verify_sums(folder, name, print_sum, &printer, &r) != 0) {
      fprintf(stderr, "mcard: %s\n", r.reason.c_str());
      return 1;
    }
  }
  // The notes about omissions go to stderr, so the lines on out can be piped straight into a
  // checker.
  if (r.pending != 0) {
    fprintf(stderr,
            "mcard: %s left out: %s not recorded yet (an export was stopped; the next export into %s records "
            "it).\n",
            left_out(r.pending).c_str(), r.pending == 1 ? "its digest is" : "their digests are",
            text_printable(folder).c_str());
  }
  if (r.other != 0) {
    fprintf(stderr, "mcard: %s left out: %s.\n", left_out(r.other).c_str(),
            r.other == 1 ? "its digest is unknown to this version or its name is not below the folder"
                         : "their digests are unknown to this version or their names are not below the folder");
  }
  if (printer.left_out != 0) {
    fprintf(stderr, "mcard: %s left out: %s a line break, which xxh128sum cannot read.\n",
            left_out(printer.left_out).c_str(), printer.left_out == 1 ? "its name holds" : "their names hold");
  }
  // One omission of any kind is enough for 1, although the other lines have been printed and
  // remain usable.
  return r.pending + r.other + printer.left_out == 0 ? 0 : 1;
}
