// The dry run of an export job: the same card search, selection and plan,
// and the files the split and naming rules make of it.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "core/printf_ex.h"
#include "export/mcard.h"
#include "export/record/mcard_manifest.h"
#include "export/select/mcard_plan.h"
#include "export/record/mcard_record.h"
#include "export/engine/mcard_recording.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Whether name exists below the folder root (-1: no folder yet), whatever
// it is.
bool taken(int root, const std::string &name) {
  // Any error but ENOENT counts as taken, so an entry that cannot be opened as a regular file does
  // not have its name planned again. errno matters only when the open failed; after a successful
  // one the first half of the return already decides.
  if (root < 0) return false;
  const int fd = os_fs_open_regular(root, name.c_str());
  if (fd >= 0) os_fs_close(fd);
  return fd >= 0 || errno != ENOENT;
}

// Returns the outcome so that early exits can return the call directly. Later callers ignore the
// value and run on to the shared clean-up.
int fail(mcard_preview *p, const std::string &reason) {
  p->reason = reason;
  p->outcome = MCARD_OUTCOME_FAILED;
  PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export_preview() %s %s:%d\n", reason.c_str());
  return p->outcome;
}

}  // namespace

// Works in two halves. While the module exists, the card is planned and its listing built; after
// the module is destroyed, file names are worked out from the plans alone. The folder handle stays
// open through both, because each candidate name is checked against the folder.
int mcard_export_preview(const mcard_job &job, mcard_preview *preview) {
  *preview = mcard_preview{};
  const std::string path = job.folder.empty() ? "." : job.folder;
  // A folder that does not exist yet holds nothing: nothing is made here.
  const int root = os_fs_open_dir_path(path.c_str());
  // ENOENT goes on with root at -1: no record is opened, and taken() then reports every name as
  // free.
  if (root < 0 && errno != ENOENT)
    return fail(preview, "The export folder " + path + " cannot be opened: " + strerror(errno) + ".");
  mcard_record *record = nullptr;
  std::string why;
  // A folder that has no record yet is no failure either; a sync then has nothing to leave out.
  if (root >= 0 && mcard_record_open(root, false, &record, &why) != 0 && errno != ENOENT) {
    os_fs_close(root);
    return fail(preview, "The export folder's record of exported files, " + why + ".");
  }

  mcard_mod *mod = mcard_create();
  if (mod == nullptr) {
    mcard_record_close(record);
    if (root >= 0) os_fs_close(root);
    return fail(preview, "The card search failed: more than 8 cards, or out of memory; see the log.");
  }
  preview->cards_found = mod->mnode_cnt;
  preview->cards_note = mcard_card_notes(mod, true);
  mcard_selection sel = job.select;
  std::vector<mcard_camera_plan> plans;
  // Filled during the new-only step and kept out here because the snapshot look-up needs it after
  // the module is gone. Both uses depend on new_only and an open record.
  std::string card;
  // Asks about one card only, since mcard__plan_card() plans just the first.
  const std::string missing = mod->mnode_cnt != 0 ? mcard_cameras_missing(mod, sel, 1) : std::string();
  if (mod->mnode_cnt == 0) {
    preview->outcome = MCARD_OUTCOME_NO_CARD;
  } else if (!missing.empty()) {
    preview->camera_unknown = true;
    fail(preview, missing);
  } else {
    if (mcard__plan_card(mod, sel, &plans, true) != 0) {
      fail(preview, "A camera of the card could not be mounted; see the log.");
    } else if (job.new_only && record != nullptr &&
               mcard__plan_new_only(record, card = mcard_card_identity(mod->mnodes->stor_info), &sel, &plans,
                                    &why) != 0) {
      // Some plans may already be reduced and others not, so no files are named from them.
      plans.clear();
      fail(preview, "The export folder's record of exported files, " + why + ".");
    }
    if (preview->outcome == MCARD_OUTCOME_DONE) {
      const mcard_selection &asked = job.select;
      const bool filtered =
          job.new_only || !asked.cameras.empty() || asked.from_ms != 0 || asked.to_ms != UINT64_MAX;
      // Has to come before mcard_destroy(), as it reads the module's node.
      preview->listing.push_back(mcard_listing_card_of(mod->mnodes));
      for (const mcard_camera_plan &plan : plans) preview->listing.back().cameras.push_back(mcard_listing_camera_of(plan, filtered));
    }
  }
  mcard_destroy(mod);

  // Names given out in this run, for all cameras, snapshots and videos alike. Nothing is created
  // on disk, so taken() alone would let two planned files share a name.
  std::set<std::string> names;
  for (const mcard_camera_plan &plan : plans) {
    const std::vector<mcard_seg_ref> segs = mcard__plan_segments(plan);
    for (const mcard_seg_ref &seg : segs) {
      // Only a trigger with bit 0x08 set leads to a snapshot: 0x0A does, 0x04 does not.
      if ((seg.trigger & 0x08) == 0) continue;
      // The snapshot's picture starts its segment, near enough to plan by.
      if (job.clip && (seg.start_ms < sel.from_ms || seg.start_ms >= sel.to_ms)) continue;
      // A sync does not take a snapshot again that is recorded.
      if (job.new_only && record != nullptr &&
          mcard_record_has_segment(record, card, plan.serial, MCARD_KIND_SNAPSHOT, mcard_seg_key_of(seg), &why) == 1) {
        continue;
      }
      mcard_preview_file f;
      f.camera = plan.serial;
      f.start_ms = seg.start_ms;
      f.segments = 1;
      const time_t when = static_cast<time_t>(seg.start_ms / 1000);
      struct tm t {};
      localtime_r(&when, &t);
      const std::string day = plan.serial + "/snapshot/" + mcard_day_name(seg.start_ms) + "/";
      // The empty name forces a first pass with counter 0. If the names for 0 and 1 are in use,
      // the loop ends with the one for 2.
      for (int counter = 0; f.name.empty() || names.count(f.name) != 0 || taken(root, f.name); ++counter) {
        f.name = day + mcard_snapshot_name(t, counter);
      }
      names.insert(f.name);
      preview->snapshots.push_back(f);
    }
    // A clip is cut to the selected time range, and split_minutes plays no part in it.
    const std::vector<mcard_run> runs = job.clip ? mcard_clip_plan(segs, sel.from_ms, sel.to_ms)
                                                 : mcard_file_plan(segs, job.split_minutes);
    for (const mcard_run &run : runs) {
      mcard_preview_file f;
      f.camera = plan.serial;
      f.start_ms = run.start_ms;
      f.duration_ms = run.duration_ms;
      // Uses the rates learnt from the camera's first segment, which is why the planning above
      // asked for them.
      f.bytes = mcard_file_size_estimate(run, plan.rates);
      f.segments = static_cast<uint32_t>(run.count);
      const std::string day = plan.serial + "/video/" + mcard_day_name(run.start_ms) + "/";
      for (int counter = 0; f.name.empty() || names.count(f.name) != 0 || taken(root, f.name); ++counter) {
        f.name = day + mcard_video_name(run.start_ms, run.duration_ms, counter, job.clip);
      }
      names.insert(f.name);
      preview->files.push_back(f);
    }
  }
  mcard_record_close(record);
  if (root >= 0) os_fs_close(root);
  return preview->outcome;
}
