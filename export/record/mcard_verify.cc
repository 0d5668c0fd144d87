/*
 * Checks the files of an export folder against its record, and lists the recorded digests without
 * touching the files. Both public calls go through each_recorded, which opens the folder and its
 * record for reading and feeds each row to a callback; a small struct passed as ctx carries the
 * caller's function and the report to fill. For verification each row leads to one file being
 * opened below the folder, read, compared and, if a video, tried for playability. A bad file
 * changes the counts, not the return value, which fails only when the folder or record cannot be
 * read.
 */
#include "export/record/mcard_verify.h"

#include <cerrno>
#include <cstring>

#include "core/printf_ex.h"
#include "core/text_printable.h"
#include "export/record/mcard_hash.h"
#include "export/record/mcard_playable.h"
#include "export/record/mcard_record.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Leaves out->state as it was when nothing is wrong, so the caller passes a fresh result. The
// checks run from cheap to specific and the first that fails gives the verdict.
void check_file(int root, const mcard_record_file &f, mcard_verify_file *out) {
  // Comes before any file is opened: a recorded name such as "../x" would otherwise lead out of
  // the folder.
  if (!mcard_name_below(f.name)) {
    out->state = MCARD_VERIFY_NOT_REGULAR;
    out->detail = "is not below the folder";
    return;
  }
  const int fd = os_fs_open_regular(root, f.name.c_str());
  if (fd < 0) {
    // Kept because building the texts below may change errno.
    const int err = errno;
    out->state = err == ENOENT                                            ? MCARD_VERIFY_MISSING
                 : err == ELOOP || err == ENOTDIR || err == ENODEV || err == EISDIR ? MCARD_VERIFY_NOT_REGULAR
                                                                           : MCARD_VERIFY_UNREADABLE;
    out->detail = err == ENOENT                   ? "missing"
                  : err == ELOOP || err == ENOTDIR ? "is a link"
                  : err == ENODEV || err == EISDIR ? "is not a regular file"
                                                   : std::string("cannot be read: ") + strerror(err);
    return;
  }
  uint64_t size = 0;
  std::string digest;
  const bool known = mcard_hash_known(f.digest_algorithm);
  int rc = 0;
  // Without a digest to compare, or with an algorithm this code cannot compute, reading the whole
  // content would prove nothing; the size alone is taken. Otherwise one pass over the file gives
  // both size and digest.
  if (f.digest.empty() || !known) {
    rc = os_fs_size(fd, &size);
  } else {
    rc = mcard_hash_fd(fd, f.digest_algorithm, &size, &digest);
  }
  const int err = errno;
  if (rc != 0) {
    out->state = MCARD_VERIFY_UNREADABLE;
    out->detail = std::string("cannot be read: ") + strerror(err);
  } else if (size != f.size) {
    // Tested before the digest, so a file that was cut short is reported with its two sizes and
    // not just as different content.
    out->state = MCARD_VERIFY_CHANGED;
    out->detail = "size " + std::to_string(size) + " bytes, was " + std::to_string(f.size);
  } else if (!f.digest.empty() && !known) {
    // Reached only when the size matches; a file of another size is reported as changed even if
    // its digest cannot be computed.
    out->state = MCARD_VERIFY_UNREADABLE;
    out->detail = "cannot be checked: its digest (" + f.digest_algorithm + ") is unknown to this version";
  } else if (!f.digest.empty() && digest != f.digest) {
    out->state = MCARD_VERIFY_CHANGED;
    out->detail = std::string("content changed (") +
                  (f.digest_algorithm == MCARD_DIGEST_SHA256 ? "SHA-256" : "XXH3-128") + " differs)";
  } else if (f.kind == MCARD_KIND_VIDEO) {
    // The reader opens by name: the name of the file just opened, whatever
    // is at its path now.
    char by_fd[64];
    std::string why;
    // by_fd names the open descriptor, so fd must stay open until the reader returns. Videos get
    // here with a matching or a pending digest: a file can be just as it was recorded and still
    // not play.
    if (os_fs_dir_path(fd, by_fd, sizeof by_fd) != 0 || mcard_mp4_playable(by_fd, size, &why) != 0) {
      out->state = MCARD_VERIFY_UNPLAYABLE;
      out->detail = "not playable: " + why;
    }
  }
  // A pending digest is no fault: the state stays OK and only the detail tells that the content
  // was not compared.
  if (out->state == MCARD_VERIFY_OK && f.digest.empty()) {
    out->detail = "its digest is not recorded yet (an export was stopped); size and playability checked";
  }
  os_fs_close(fd);
}

struct verifier {
  int root;
  std::string folder;
  mcard_verify_fn each;
  void *ctx;
  mcard_verify_report *report;
};

bool verify_one(void *ctx, const mcard_record_file &f) {
  auto *v = static_cast<verifier *>(ctx);
  mcard_verify_file out;
  out.name = f.name;
  out.kind = f.kind;
  check_file(v->root, f, &out);
  mcard_verify_report *r = v->report;
  if (out.state != MCARD_VERIFY_OK) {
    // The name goes through text_printable because it comes from the record and may hold
    // characters that would upset a log line.
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_verify(folder:%s) %s: %s %s:%d\n", v->folder.c_str(),
             text_printable(f.name).c_str(), out.detail.c_str());
  }
  ++r->checked;
  // check_file ends in exactly one of these six states, so the six counts add up to checked.
  r->ok += out.state == MCARD_VERIFY_OK ? 1 : 0;
  r->missing += out.state == MCARD_VERIFY_MISSING ? 1 : 0;
  r->changed += out.state == MCARD_VERIFY_CHANGED ? 1 : 0;
  r->unplayable += out.state == MCARD_VERIFY_UNPLAYABLE ? 1 : 0;
  r->unreadable += out.state == MCARD_VERIFY_UNREADABLE ? 1 : 0;
  r->not_regular += out.state == MCARD_VERIFY_NOT_REGULAR ? 1 : 0;
  if (v->each != nullptr) v->each(v->ctx, out);
  // Goes on after a bad file, so one run reports them all.
  return true;
}

// A snapshot recorded as missing: listed, not checked.
bool list_missing(void *ctx, const mcard_record_file &f) {
  auto *v = static_cast<verifier *>(ctx);
  mcard_verify_file out;
  out.name = f.name;
  out.kind = f.kind;
  out.state = MCARD_VERIFY_NOT_MADE;
  out.detail = "could not be made: the card holds no picture to make it from";
  // Counted apart and not in checked, since there is no file to look at.
  ++v->report->not_made;
  if (v->each != nullptr) v->each(v->ctx, out);
  return true;
}

struct sums {
  const char *algorithm;
  mcard_sums_fn each;
  void *ctx;
  mcard_sums_report *report;
};

// Works from the record alone, and each file raises exactly one count, whether or not its digest
// is passed on.
bool sum_one(void *ctx, const mcard_record_file &f) {
  auto *s = static_cast<sums *>(ctx);
  mcard_sums_report *r = s->report;
  if (f.digest.empty()) {
    ++r->pending;
    return true;
  }
  if (!mcard_name_below(f.name) || !mcard_hash_known(f.digest_algorithm)) {
    ++r->other;
    return true;
  }
  // Unknown algorithms were sorted out above, so what is not XXH128 is counted as SHA-256.
  ++(f.digest_algorithm == MCARD_DIGEST_XXH128 ? r->xxh128 : r->sha256);
  // A null algorithm or a null function leaves the counting as the only result.
  if (s->each != nullptr && s->algorithm != nullptr && f.digest_algorithm == s->algorithm) {
    s->each(s->ctx, f.name, f.digest);
  }
  return true;
}

// Opens the record of folder and calls fn for every file in it; false
// with *reason set when that fails.
// missing, when given, is then called for every file recorded as missing.
bool each_recorded(const std::string &folder, mcard_record_fn fn, void *ctx, int *root_out, std::string *reason,
                   mcard_record_fn missing = nullptr) {
  const std::string path = folder.empty() ? "." : folder;
  const int root = os_fs_open_dir_path(path.c_str());
  if (root < 0) {
    *reason = "The folder " + path + " cannot be opened: " + strerror(errno) + ".";
    return false;
  }
  *root_out = root;
  mcard_record *record = nullptr;
  std::string why;
  int rc = mcard_record_open(root, false, &record, &why);
  // mcard_record_open sets ENOENT only when there is no record at all, which gets advice instead
  // of an error text; a damaged record arrives here with another errno.
  if (rc != 0 && errno == ENOENT) {
    *reason = "The folder " + path + " holds no record of exported files (" + MCARD_RECORD_DIR + "/" +
              MCARD_RECORD_FILE + "); export into it first.";
  } else if (rc != 0) {
    *reason = "The folder's record of exported files, " + why + ".";
  } else {
    rc = mcard_record_each(record, false, fn, ctx, &why);
    if (rc == 0 && missing != nullptr) rc = mcard_record_each_missing(record, missing, ctx, &why);
    if (rc != 0) *reason = "The folder's record of exported files, " + why + ".";
  }
  // record is still null when opening failed, which the close accepts.
  mcard_record_close(record);
  os_fs_close(root);
  return rc == 0;
}

}  // namespace

int mcard_verify(const std::string &folder, mcard_verify_fn each, void *ctx, mcard_verify_report *report) {
  *report = mcard_verify_report{};
  // The root is filled in before the first file is checked.
  verifier v{-1, folder.empty() ? "." : folder, each, ctx, report};
  // v.root is passed by address because the folder is opened inside each_recorded, while
  // verify_one needs its descriptor. 0 means the record was read to its end; whether the files are
  // good is told by the counts.
  return each_recorded(folder, verify_one, &v, &v.root, &report->reason, list_missing) ? 0 : -1;
}

int mcard_verify_sums(const std::string &folder, const char *algorithm, mcard_sums_fn each, void *ctx,
                      mcard_sums_report *report) {
  *report = mcard_sums_report{};
  sums s{algorithm, each, ctx, report};
  // Only there to receive the descriptor: sum_one opens no file.
  int root = -1;
  return each_recorded(folder, sum_one, &s, &root, &report->reason) ? 0 : -1;
}
