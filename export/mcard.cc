/*
 * Runs an export job from start to end: checks the target folders, searches for cards, plans the
 * selection, exports the first card's cameras one after another and reduces the counts to one
 * outcome. mcard_export drives it all, and mcard_tool enters it from a command line. The module
 * from mcard_create carries the shared state: mcard_export lends it pointers to its own selection
 * and output, which export_cameras and the calls below it read. For each camera the order is
 * mount, set the arguments, then save. Both outputs are closed before the result is judged, and
 * the module is destroyed after the last look at its cards.
 */
#include "export/mcard.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/printf_ex.h"
#include "export/engine/mcard_internal.h"
#include "export/record/mcard_manifest.h"
#include "export/engine/mcard_out.h"
#include "export/select/mcard_plan.h"
#include "export/engine/mcard_progress.h"
#include "platform/fs.h"
#include "platform/volume.h"

// PX_STAMP fills the leading [%s] and the closing %s:%d of a format itself; a call passes only the
// values in between.
PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// The export folder used when the tool is given no arguments at all.
const char *default_path() {
  // A variable that is set but empty counts as unset, here and for HOME, so the result is never an
  // empty string.
  const char *setting = getenv("MCARD_DEFAULT_PATH");
  if (setting != nullptr && *setting != '\0') return setting;
  const char *home = getenv("HOME");
  return home != nullptr && *home != '\0' ? home : ".";
}

// Copies at most cap - 1 characters and zeroes the rest, so dst is always terminated and keeps
// nothing of a longer earlier value. Longer text is cut without notice: with cap 8, "recordings"
// becomes "recordi". cap must be at least 1, or cap - 1 wraps around.
void copy_field(char *dst, size_t cap, const char *src) {
  const size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, cap - n);
}

// Exports one mounted camera; false when the job must end.
bool export_camera(mcard_mnode *mnode, const mcard_job &job) {
  // The camera is looked up by the module's target_sn, not by a parameter, so that has to name the
  // mounted camera by now.
  const mcard_sn_node *cam = mcard_sn_find(mnode, &mnode->mod->target_sn);
  if (cam == nullptr || cam->cls1.count == 0) return mcard_node(mnode) >= 0;  // nothing recorded
  mcard_job_args args = mcard__whole_camera(cam, job.folder);
  args.no_clock = job.clock ? 0 : 1;
  // 0 may be passed on here: mcard_job_args_set turns it into MCARD_SPLIT_MINUTES.
  args.split_min = job.split_minutes;
  if (mcard_job_args_set(mnode, &args) < 0) return false;
  if (mcard_data_save(mnode) < 0) {
    mnode->mod->out->progress->error("The export of a camera failed; see the log.");
    return false;
  }
  return mcard_node(mnode) >= 0;
}

}  // namespace

// Takes the first -path that has a value and ignores all other arguments. With arguments but no
// -path, args->path stays as the caller left it, which is empty when coming from mcard_tool. The
// result is 0 in each case, also for null args.
int mcard_args_parse(mcard_job_args *args, int argc, char **argv) {
  if (args == nullptr) return 0;
  bool found = false;
  // Stopping at i + 1 < argc keeps argv[i + 1] in range; a -path standing last has no value and is
  // passed over.
  for (int i = 1; i + 1 < argc && argv != nullptr && !found; ++i) {
    if (argv[i] != nullptr && strcmp(argv[i], "-path") == 0 && argv[i + 1] != nullptr) {
      copy_field(args->path, sizeof args->path, argv[i + 1]);
      found = true;
    }
  }
  // argc 1 means the program name alone; only then does the default folder apply.
  if (argc == 1) {
    copy_field(args->path, sizeof args->path, default_path());
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_args_parse(argc:%d) default path[%s]. %s:%d\r\n", argc,
             args->path);
  }
  return 0;
}

// Builds the module in steps. calloc leaves the pointers null and the counts 0, so that
// mcard_destroy can take down a module that got only part of the way; each failure after the first
// allocation goes through it. A search that finds no card is still a success, with mnode_cnt 0.
mcard_mod *mcard_create() {
  auto *mod = static_cast<mcard_mod *>(calloc(1, sizeof(mcard_mod)));
  if (mod == nullptr) {
    PX_PRINT("Error, failed when calloc() %s(%d)_%s\n", "mcard", static_cast<int>(__LINE__), "mcard_create");
    return nullptr;
  }
  // The bounce buffer meets the alignment of raw volume I/O.
  mod->bounce = static_cast<uint8_t *>(os_volume_buffer_alloc(MCARD_BUF_SIZE));
  if (mod->bounce == nullptr) {
    PX_PRINT("Error, failed when calloc() %s(%d)_%s\n", "mcard", static_cast<int>(__LINE__), "mcard_create");
    mcard_destroy(mod);
    return nullptr;
  }
  // Aligned too, so that the card's bytes are read straight into it.
  mod->seg_buf = static_cast<uint8_t *>(os_volume_buffer_alloc(MCARD_BUF_SIZE));
  if (mod->seg_buf == nullptr) {
    PX_PRINT("failed when malloc() %s(%d)_%s\n", "mcard", static_cast<int>(__LINE__), "mcard_create");
    mcard_destroy(mod);
    return nullptr;
  }
  if (mcard_search_part(mod) < 0) {
    PX_PRINT("Error, failed when mcard_search_part() %s(%d)_%s\n", "mcard", static_cast<int>(__LINE__),
             "mcard_create");
    mcard_destroy(mod);
    return nullptr;
  }
  // One slot at least, so that an empty search still has its array.
  mod->sn_cnts = static_cast<uint32_t *>(calloc(mod->mnode_cnt != 0 ? mod->mnode_cnt : 1, sizeof(uint32_t)));
  if (mod->sn_cnts == nullptr) {
    PX_PRINT("failed when calloc()!\n");
    mcard_destroy(mod);
    return nullptr;
  }
  const mcard_mnode *mnode = mod->mnodes;
  // The cards form a ring without a null end, so the count ends the walk. sn_cnts[i] belongs to
  // the i-th card from the head; export_cameras relies on index 0 being the first.
  for (uint32_t i = 0; i < mod->mnode_cnt; ++i, mnode = mnode->next) mod->sn_cnts[i] = mnode->sn_cnt;
  return mod;
}

// Also takes a module that mcard_create could not finish. The selection and output the module
// points to are borrowed from mcard_export and are not freed here.
int mcard_destroy(mcard_mod *mod) {
  if (mod == nullptr) return -1;
  while (mcard_mnode *mnode = mod->mnodes) {
    // A node that is its own neighbour is the last one: clearing the head ends the loop. Otherwise
    // the neighbours are joined and the head moves on. Either way the node has left the ring
    // before it is released.
    if (mnode->next == mnode) {
      mod->mnodes = nullptr;
    } else {
      mnode->prev->next = mnode->next;
      mnode->next->prev = mnode->prev;
      mod->mnodes = mnode->next;
    }
    --mod->mnode_cnt;
    mcard__mnode_release(mnode);
  }
  os_volume_buffer_free(mod->seg_buf);
  mod->seg_buf = nullptr;
  mod->seg_len = 0;
  len_str_clear(&mod->target_sn);
  os_volume_buffer_free(mod->bounce);
  mcard__listing_close(mod);
  free(mod->sn_cnts);
  free(mod);
  return 0;
}

// Must run before mcard_data_save, which checks and uses the node's copy of the arguments. The
// strings are copied, so args need not outlive the call.
int mcard_job_args_set(mcard_mnode *mnode, const mcard_job_args *args) {
  if (mnode == nullptr || args == nullptr) return -1;
  mcard_job_args &dst = mnode->args;
  dst.cid_s = args->cid_s;
  dst.cid_e = args->cid_e;
  dst.sid_s = args->sid_s;
  dst.sid_e = args->sid_e;
  dst.split_min = args->split_min != 0 ? args->split_min : MCARD_SPLIT_MINUTES;
  dst.no_clock = args->no_clock;
  copy_field(dst.path, sizeof dst.path, args->path);
  copy_field(dst.fmt, sizeof dst.fmt, args->fmt);
  return 0;
}

int mcard_data_save(mcard_mnode *mnode) {
  // The format is compared over its first three characters, so a zeroed one is refused. The
  // strnlen tests refuse a field without a terminator; fields set through mcard_job_args_set
  // always have one.
  if (mnode == nullptr || strncmp(mnode->args.fmt, "mp4", 3) != 0 ||
      strnlen(mnode->args.path, sizeof mnode->args.path) >= sizeof mnode->args.path ||
      strnlen(mnode->args.fmt, sizeof mnode->args.fmt) >= sizeof mnode->args.fmt) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save(mnode:%p) error param %s:%d\r\n",
             static_cast<void *>(mnode));
    return -1;
  }
  return mcard__data_save(mnode);
}

namespace {

// Why a folder cannot take the export, from os_fs_check_writable_dir.
std::string folder_problem(int err) {
  // Each text starts with a verb, because folder_refused puts it after "it" or after a path, as in
  // "it is not writable".
  switch (err) {
    case ENOTDIR:
      return "is a file, not a folder";
    case EACCES:
    case EPERM:
      return "is not writable";
    case EROFS:
      return "is on a read-only file system";
    case ENAMETOOLONG:
      return "is too long a name";
    default:
      return std::string("cannot be reached: ") + strerror(err);
  }
}

void set_reason(mcard_result *result, const std::string &text) { result->reason = text; }

// Adds up the counted failures of a result. A full disk is not among them; mcard_result_failed
// tests it separately. export_cameras also takes the difference of two such sums to find one
// camera's share.
uint32_t failures_of(const mcard_result &r) {
  return r.folders_failed + r.files_failed + r.writes_failed + r.renames_failed + r.manifest_failed +
         r.verify_failed + r.report_failed;
}

// Exports the cameras of the module's first card into out. Returns false
// when the job ended early on a failure.
bool export_cameras(mcard_mod *mod, const mcard_job &job, mcard_result *result) {
  // Needs at least one card: mcard_export returns before this point when the search found none.
  const mcard_mnode *first = mod->mnodes;
  const uint32_t on_card = mod->sn_cnts[0];
  uint32_t cameras = 0;
  for (uint32_t i = 0; i < on_card; ++i) {
    // Counted in a pass of its own, so that the progress total is known before the first camera is
    // mounted. Serials are taken by their fixed length, without relying on a terminator.
    cameras += mcard_select_camera(*mod->sel, std::string(first->sn_arr[i].sn, MCARD_SN_LEN)) ? 1 : 0;
  }
  result->cameras_total = cameras;
  mcard_job_progress &progress = *mod->out->progress;
  // The card's listing left out what it could not load; their recordings
  // are not exported.
  if (first->stor != nullptr) {
    result->clusters_skipped = first->stor->listing.skipped;
    progress.clusters_skipped(result->clusters_skipped);
    result->clusters_repaired = mcard__clusters_repaired(first);
  }
  uint32_t done = 0;
  for (uint32_t i = 0; i < on_card; ++i) {
    // Cancelling is no failure, hence true; mcard_export asks again later and sets the outcome.
    if (mcard__out_cancelled(mod->out)) return true;
    mcard_mount_param param{};
    memcpy(param.sn, first->sn_arr[i].sn, MCARD_SN_LEN);
    param.disk_sym = mod->disk_syms[0];
    if (!mcard_select_camera(*mod->sel, std::string(param.sn, MCARD_SN_LEN))) continue;
    progress.camera(param.sn, MCARD_SN_LEN, done, cameras);
    mcard_mnode *mnode = mcard_mount(mod, &param);
    if (mnode == nullptr) {
      set_reason(result, "A camera of the card could not be mounted; see the log.");
      progress.error(result->reason.c_str());
      return false;
    }
    mcard_camera_result *cam = nullptr;
    for (mcard_camera_result &c : result->cameras) {
      if (mcard_same_serial(c.serial, std::string(param.sn, MCARD_SN_LEN))) cam = &c;
    }
    // The counters in result run across all cameras, so this copy lets the camera's share be
    // worked out: 5 files written before and 8 after add 3 to it.
    const mcard_result before = *result;
    const bool exported = export_camera(mnode, job);
    if (cam != nullptr) {
      cam->started = true;
      cam->files_written += result->files_written - before.files_written;
      cam->snapshots_written += result->snapshots_written - before.snapshots_written;
      cam->failures += failures_of(*result) - failures_of(before);
      // A cancel that arrives after the last planned file still leaves the camera finished: with 4
      // planned, 4 written counts as finished and 3 does not.
      cam->finished = exported && (!mcard__out_cancelled(mod->out) || cam->files_written >= cam->files_planned);
    }
    if (!exported) {
      // A full disk replaces whatever reason was noted before; the general sentence is used only
      // where there is none yet.
      if (mcard__out_full(mod->out)) {
        set_reason(result, "The disk is full.");
      } else if (result->reason.empty()) {
        set_reason(result, "The export of a camera failed; see the log.");
      }
      return false;
    }
    result->cameras_done = ++done;
    progress.camera(param.sn, MCARD_SN_LEN, done, cameras);
  }
  return true;
}

// A removed card shows as a failed state, since progress has no outcome of its own; the default
// takes in the plain success.
int32_t progress_state(int32_t outcome) {
  switch (outcome) {
    case MCARD_OUTCOME_CANCELLED:
      return MCARD_STATE_CANCELLED;
    case MCARD_OUTCOME_FAILED:
    case MCARD_OUTCOME_CARD_REMOVED:
      return MCARD_STATE_FAILED;
    default:
      return MCARD_STATE_DONE;
  }
}

}  // namespace

std::string mcard_card_path(char disk_sym) {
  char path[4096] = "";
  // Without a device path the drive letter stands in, so 'E' gives "E:".
  if (os_volume_drive_path(disk_sym, path, sizeof path) != 0) snprintf(path, sizeof path, "%c:", disk_sym);
  return path;
}

// Gives one line for each note of the search, each ended by a newline, and with exporting a last
// line naming the cards left out. A null module gives an empty text.
std::string mcard_card_notes(const mcard_mod *mod, bool exporting) {
  std::string text;
  if (mod == nullptr) return text;
  for (uint32_t i = 0; i < mod->note_cnt; ++i) {
    const mcard_card_note &n = mod->notes[i];
    std::string why;
    switch (n.kind) {
      case MCARD_NOTE_OPEN:
        // For this kind err holds an errno value.
        if (n.err == ENOENT) {
          why = "not found";
        } else if (n.err == EACCES || n.err == EPERM) {
          why = "permission denied (the desktop client reads cards through the desktop's disk service; here, run as root)";
        } else if (n.err == EISDIR) {
          why = "is a directory, not a card";
        } else {
          why = std::string("cannot be opened: ") + strerror(n.err);
        }
        break;
      case MCARD_NOTE_TOO_SMALL:
        why = "not a camera card (too small)";
        break;
      case MCARD_NOTE_NOT_CAMERA:
        why = "not a camera card";
        break;
      case MCARD_NOTE_SCANNED:
        why = "the card's header is damaged; recordings were found by scanning (the card is not written to)";
        break;
      case MCARD_NOTE_PARTIAL:
        why = "the card ends before its store does; read as far as it goes (the card is not written to)";
        break;
      default:
        // Here err is the number of cameras found, not an errno value.
        why = "holds " + std::to_string(n.err) + " cameras, at most " + std::to_string(MCARD_MAX_SERIALS) +
              " are exported";
        break;
    }
    text += mcard_card_path(n.disk_sym) + ": " + why + ".\n";
  }
  if (exporting && mod->mnode_cnt > 1) {
    std::string others;
    // The ring's head is the card being exported, so the list of others starts at its neighbour
    // and at index 1.
    const mcard_mnode *m = mod->mnodes->next;
    for (uint32_t i = 1; i < mod->mnode_cnt; ++i, m = m->next) others += (i > 1 ? ", " : "") + mcard_card_path(m->disk_sym);
    text += "Only the first card (" + mcard_card_path(mod->mnodes->disk_sym) + ") is exported; not exported: " + others + ".\n";
  }
  return text;
}

// A failure in the second folder fails the whole job. mcard_export stores that folder's result in
// copy, and as it has no copy of its own, the recursion ends there.
int mcard_result_failed(const mcard_result *r) {
  for (const mcard_result &c : r->copy) {
    if (mcard_result_failed(&c) != 0) return 1;
  }
  return failures_of(*r) != 0 || r->disk_full != 0 ? 1 : 0;
}

namespace {

// "" when files can be made below the folder (named as label says); else
// the sentence that refuses it.
std::string folder_refused(const std::string &label, const std::string &path) {
  std::string judged;
  if (os_fs_check_writable_dir(path.c_str(), &judged) == 0) return "";
  // Saved at once, because building the strings below may change errno.
  const int err = errno;
  const std::string folder = path.empty() ? "." : path;
  // judged is the path the check failed on, which may be a parent. If /media/x/new is wanted and
  // /media/x is read-only, the sentence ends "cannot be made: /media/x is on a read-only file
  // system."
  return judged == folder ? label + " " + folder + " cannot be used: it " + folder_problem(err) + "."
                          : label + " " + folder + " cannot be made: " + judged + " " + folder_problem(err) + ".";
}

// The job refused before the card is read: reason, log and progress.
int refuse(const mcard_job &job, mcard_job_progress &progress, mcard_result *result, const std::string &reason) {
  // Set first, as the log line and the progress message below read it back from result. Nothing
  // has been opened at this stage, so there is nothing to release.
  set_reason(result, reason);
  PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(folder:%s) %s %s:%d\n", job.folder.c_str(),
           result->reason.c_str());
  result->outcome = MCARD_OUTCOME_FAILED;
  progress.error(result->reason.c_str());
  progress.state(MCARD_STATE_FAILED);
  return result->outcome;
}

}  // namespace

int mcard_export(const mcard_job &job, mcard_result *result) {
  *result = mcard_result{};
  mcard_out out;
  out.job = &job;
  // A job without a progress object reports to the output's own, so the code below needs no null
  // checks.
  mcard_job_progress &progress = job.progress != nullptr ? *job.progress : out.unwatched;
  progress.state(MCARD_STATE_SEARCHING);
  // A folder that cannot take the files is refused before the card is read.
  const std::string refused = folder_refused("The export folder", job.folder);
  if (!refused.empty()) return refuse(job, progress, result, refused);
  if (!job.copy_folder.empty()) {
    // Each folder's record would plan a different "new".
    if (job.new_only) return refuse(job, progress, result, "Only what is new cannot be exported into two folders at once.");
    const std::string copy_refused = folder_refused("The second export folder", job.copy_folder);
    if (!copy_refused.empty()) return refuse(job, progress, result, copy_refused);
  }
  mcard_mod *mod = mcard_create();
  if (mod == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(folder:%s) failed when mcard_create() %s:%d\n",
             job.folder.c_str());
    set_reason(result, "The card search failed: more than 8 cards, or out of memory; see the log.");
    result->outcome = MCARD_OUTCOME_FAILED;
    progress.error(result->reason.c_str());
    progress.state(MCARD_STATE_FAILED);
    return result->outcome;
  }
  result->cards_found = mod->mnode_cnt;
  result->cards_note = mcard_card_notes(mod, true);
  progress.cards(mod->mnode_cnt);
  // Has to return here: everything further down reads mod->mnodes, which is null without a card.
  // The state is done, and only the outcome tells that no card was there.
  if (mod->mnode_cnt == 0) {
    mcard_destroy(mod);
    result->outcome = MCARD_OUTCOME_NO_CARD;
    progress.state(MCARD_STATE_DONE);
    return result->outcome;
  }

  // Checked before either folder is opened, so a serial that is not on the card ends the job
  // without starting an export there.
  const std::string missing = mcard_cameras_missing(mod, job.select, 1);
  if (!missing.empty()) {
    result->camera_unknown = true;
    set_reason(result, missing);
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(folder:%s) %s %s:%d\n", job.folder.c_str(),
             result->reason.c_str());
    mcard_destroy(mod);
    result->outcome = MCARD_OUTCOME_FAILED;
    progress.error(result->reason.c_str());
    progress.state(MCARD_STATE_FAILED);
    return result->outcome;
  }

  // Stays false when opening or planning fails, which makes the outcome a failure even if no
  // counter was raised.
  bool ran = false;
  // A copy, because planning only what is new changes the selection and the job is const.
  mcard_selection sel = job.select;
  std::vector<mcard_camera_plan> plans;
  // The selection is planned only once the folder is this export's: an
  // export that ran meanwhile has recorded what it wrote.
  int opened = mcard__out_open(&out, job.folder, result);
  mcard_out copy;
  copy.job = &job;
  copy.first = &out;
  mcard_result copy_result{};
  if (opened == 0 && !job.copy_folder.empty()) {
    // The second folder is opened only after the first succeeded. opened then speaks for both: 0
    // ready, negative failed, positive cancelled while waiting.
    opened = mcard__out_open(&copy, job.copy_folder, &copy_result);
    // The caller looks for the reason in the main result, not in the copy's.
    if (opened != 0) set_reason(result, copy_result.reason);
    if (opened == 0) out.copy = &copy;
  }
  std::string why;
  if (opened < 0) {
    progress.error(result->reason.c_str());
  } else if (opened > 0) {
    ran = true;  // cancelled while waiting: nothing was written
  } else {
    out.card = mcard_card_identity(mod->mnodes->stor_info);
    char device[256];
    out.device = os_volume_drive_path(mod->mnodes->disk_sym, device, sizeof device) == 0 ? device : "";
    copy.card = out.card;
    copy.device = out.device;
    if (mcard__plan_card(mod, sel, &plans) != 0) {
      set_reason(result, "A camera of the card could not be mounted; see the log.");
      progress.error(result->reason.c_str());
    } else if (job.new_only && mcard__plan_new_only(out.record, out.card, &sel, &plans, &why) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(folder:%s) %s %s:%d\n", job.folder.c_str(), why.c_str());
      set_reason(result, "The export folder's record of exported files, " + why + ".");
      progress.error(result->reason.c_str());
    } else {
      // Gets the selection and plans to change, so it has to come before the totals below are
      // counted from them.
      if (job.new_only) result->files_adopted = mcard__out_adopt(&out, &sel, &plans);
      // The progress totals count what is selected.
      for (const mcard_camera_plan &p : plans) {
        result->segments_selected += p.segments;
        result->bytes_selected += p.bytes;
        mcard_camera_result cam;
        cam.serial = p.serial;
        const std::vector<mcard_seg_ref> segs = mcard__plan_segments(p);
        cam.files_planned = static_cast<uint32_t>(job.clip ? mcard_clip_plan(segs, sel.from_ms, sel.to_ms).size()
                                                           : mcard_file_plan(segs, MCARD_SPLIT_MINUTES).size());
        result->cameras.push_back(cam);
      }
      mod->planned = true;
      mod->planned_segments = result->segments_selected;
      mod->planned_bytes = result->bytes_selected;
      // Borrowed pointers to locals of this function; sel stays alive until the module is
      // destroyed below.
      mod->sel = &sel;
      mod->out = &out;
      progress.state(MCARD_STATE_EXPORTING);
      ran = export_cameras(mod, job, result);
      mod->out = nullptr;
    }
  }
  // Closing also saves snapshots still in work, whose failures count in the result, so it has to
  // come before the outcome is judged. It runs on each path that gets here, also for an output
  // that was never opened.
  mcard__out_close(&out);
  mcard__out_close(&copy);
  // Moved only after copy is closed, since until then the output still counts into copy_result.
  if (!job.copy_folder.empty()) result->copy.push_back(std::move(copy_result));
  progress.verified(result->files_verified, result->verify_failed);
  // This and the removal test read the card's node, which is gone after mcard_destroy.
  result->card_bytes_read = mod->mnodes->bytes_read;
  // Whatever else failed after it, a card that went away is the reason.
  const bool removed = mcard_card_removed(mod->mnodes);
  mcard_destroy(mod);

  // The order of the tests sets the precedence: removed card, failure, cancel, done. A cancelled
  // job with one failed file therefore ends as failed. Removal overwrites an earlier reason, while
  // a plain failure keeps the one already given.
  if (removed) {
    result->outcome = MCARD_OUTCOME_CARD_REMOVED;
    set_reason(result, std::string(MCARD_CARD_REMOVED_TEXT) + ".");
    progress.error(result->reason.c_str());
    progress.card_removed();
  } else if (!ran || mcard_result_failed(result) != 0) {
    result->outcome = MCARD_OUTCOME_FAILED;
    if (result->reason.empty()) set_reason(result, MCARD_FILES_FAILED_TEXT);
  } else if (mcard__out_cancelled(&out)) {
    result->outcome = MCARD_OUTCOME_CANCELLED;
  } else {
    result->outcome = MCARD_OUTCOME_DONE;
  }
  progress.state(progress_state(result->outcome));
  return result->outcome;
}

// Of these arguments mcard_args_parse reads only -path and its folder.
std::vector<std::string> mcard_tool_args(const std::string &folder) {
  return {"SD.exe", "-path", folder, "-cid_s", "0", "-cid_e", "0", "-sid_s", "0", "-sid_e", "0", "-fmt", "mp4"};
}

// Returns 0 whatever the export came to; the outcome reaches the caller through progress, and
// details through the log.
int mcard_tool(int argc, char **argv, mcard_job_progress *progress) {
  mcard_job_args args{};
  mcard_args_parse(&args, argc, argv);
  mcard_job job;
  job.folder = args.path;
  job.progress = progress;
  mcard_result result{};
  mcard_export(job, &result);
  return 0;
}
