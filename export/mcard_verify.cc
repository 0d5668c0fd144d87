/*
 * Compares the files recorded in an export folder's manifest with what is on the disk now. Each
 * listed file goes through a chain of tests that stops at the first failure, so it ends with one
 * state and one phrase. The results are tallied and kept in the report, while the return value
 * tells only whether the check could be made, not what it found.
 */
#include "export/mcard_verify.h"

#include <cerrno>
#include <cstring>

#include "core/printf_ex.h"
#include "export/mcard_manifest.h"
#include "export/mcard_playable.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

void check_file(int root, const std::string &folder, const mcard_manifest_file &f, mcard_verify_file *out) {
  uint64_t size = 0;
  std::string sha256;
  if (mcard_file_digest(root, f.name.c_str(), &size, &sha256) != 0) {
    // Taken before the string work below can change errno. Only ENOENT counts as missing; any
    // other error makes the file unreadable.
    const int err = errno;
    out->state = err == ENOENT ? MCARD_VERIFY_MISSING : MCARD_VERIFY_UNREADABLE;
    out->detail = err == ENOENT ? "missing" : std::string("cannot be read: ") + strerror(err);
    return;
  }
  if (size != f.size) {
    out->state = MCARD_VERIFY_CHANGED;
    out->detail = "size " + std::to_string(size) + " bytes, was " + std::to_string(f.size);
    return;
  }
  if (sha256 != f.sha256) {
    out->state = MCARD_VERIFY_CHANGED;
    out->detail = "content changed (SHA-256 differs)";
    return;
  }
  // Reached only when size and SHA-256 match, so a refusal here concerns the content as recorded,
  // not a later change.
  std::string why;
  if (mcard_mp4_playable(folder + "/" + f.name, size, &why) != 0) {
    out->state = MCARD_VERIFY_UNPLAYABLE;
    out->detail = "not playable: " + why;
  }
}

}  // namespace

int mcard_verify(const std::string &folder, mcard_verify_report *report) {
  *report = mcard_verify_report{};
  // An empty folder becomes "." because check_file joins folder and name with a slash: an empty
  // one and a.mp4 would give /a.mp4, at the file system's root.
  const std::string path = folder.empty() ? "." : folder;
  const int root = os_fs_open_dir_path(path.c_str());
  if (root < 0) {
    report->reason = "The folder " + path + " cannot be opened: " + strerror(errno) + ".";
    return -1;
  }
  mcard_manifest m;
  std::string why;
  int rc = mcard_manifest_read(root, &m, &why);
  if (rc != 0) {
    report->reason = "The folder's record of exported files, " + why + ".";
  } else if (m.cameras.empty()) {
    report->reason = "The folder " + path + " holds no record of exported files (" + MCARD_MANIFEST_DIR + "/" +
                     MCARD_MANIFEST_FILE + "); export into it first.";
    rc = -1;
  }
  for (const mcard_manifest_camera &c : m.cameras) {
    for (const mcard_manifest_file &f : c.files) {
      mcard_verify_file v;
      v.name = f.name;
      check_file(root, path, f, &v);
      if (v.state != MCARD_VERIFY_OK) {
        PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_verify(folder:%s) %s: %s %s:%d\n", path.c_str(),
                 f.name.c_str(), v.detail.c_str());
      }
      report->ok += v.state == MCARD_VERIFY_OK ? 1 : 0;
      report->missing += v.state == MCARD_VERIFY_MISSING ? 1 : 0;
      report->changed += v.state == MCARD_VERIFY_CHANGED ? 1 : 0;
      report->unplayable += v.state == MCARD_VERIFY_UNPLAYABLE ? 1 : 0;
      report->unreadable += v.state == MCARD_VERIFY_UNREADABLE ? 1 : 0;
      report->files.push_back(v);
    }
  }
  os_fs_close(root);
  return rc;
}
